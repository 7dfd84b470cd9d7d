#include "server.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/time.h>
#endif

namespace tq::bridge {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

constexpr int kMaxConnections = 64;
constexpr int kSocketTimeoutMs = 15000;
constexpr auto kKeepAliveEvery = std::chrono::seconds(15);

void SetTimeouts(tcp::socket& socket) {
#ifdef _WIN32
    const DWORD ms = kSocketTimeoutMs;
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms),
               sizeof ms);
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms),
               sizeof ms);
#else
    timeval tv{};
    tv.tv_sec = kSocketTimeoutMs / 1000;
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
#endif
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
}

bool WriteAll(tcp::socket& socket, const std::string& text) {
    boost::system::error_code ec;
    net::write(socket, net::buffer(text), ec);
    return !ec;
}

std::string Reason(int status) {
    return std::string(http::obsolete_reason(static_cast<http::status>(status)));
}

}  // namespace

struct Server::Impl {
    EventHub& events;
    net::io_context io;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::atomic<int> connections{0};

    explicit Impl(EventHub& e) : events(e) {}

    void SendEvents(tcp::socket& socket, const HttpResponse& head, int version) {
        std::string text = "HTTP/" + std::to_string(version / 10) + "." +
                           std::to_string(version % 10) + " 200 OK\r\n";
        for (const auto& [name, value] : head.headers) {
            text += name + ": " + value + "\r\n";
        }
        text += "Connection: close\r\n\r\n";
        const ReaderState st = events.State();
        const nlohmann::json state = {
            {"open", st.open && !st.lost},
            {"lost", st.lost},
            {"card", st.card},
            {"card_number", st.card ? nlohmann::json(st.number) : nlohmann::json(nullptr)}};
        text += "retry: 2000\n\nevent: state\ndata: " + state.dump() + "\n\n";
        if (!WriteAll(socket, text)) {
            return;
        }
        std::uint64_t after = st.lastId;
        while (!events.Closed()) {
            const Event e = events.WaitAfter(
                after, std::chrono::duration_cast<std::chrono::milliseconds>(kKeepAliveEvery));
            std::string chunk;
            if (e.type.empty()) {
                chunk = ": keep-alive\n\n";  // also finds a listener that went away
            } else {
                after = e.id;
                chunk = "id: " + std::to_string(e.id) + "\nevent: " + e.type + "\ndata: " + e.data +
                        "\n\n";
            }
            if (!WriteAll(socket, chunk)) {
                return;
            }
        }
    }

    void Serve(tcp::socket& socket, Api& api) {
        SetTimeouts(socket);
        beast::flat_buffer buffer;
        while (true) {
            http::request_parser<http::string_body> parser;
            parser.header_limit(8192);
            parser.body_limit(kBodyLimit);
            boost::system::error_code ec;
            http::read(socket, buffer, parser, ec);
            if (ec == http::error::body_limit) {
                HttpRequest tooLarge;
                tooLarge.method = "POST";
                tooLarge.body.assign(kBodyLimit + 1, ' ');
                const HttpResponse r = api.Handle(tooLarge);
                std::string text = "HTTP/1.1 413 " + Reason(413) + "\r\n";
                for (const auto& [name, value] : r.headers) {
                    text += name + ": " + value + "\r\n";
                }
                text += "Content-Length: " + std::to_string(r.body.size()) +
                        "\r\nConnection: close\r\n\r\n" + r.body;
                WriteAll(socket, text);
                return;
            }
            if (ec) {
                return;
            }
            const http::request<http::string_body>& in = parser.get();
            HttpRequest request;
            request.method = std::string(in.method_string());
            request.target = std::string(in.target());
            bool duplicate = false;
            for (const auto& field : in) {
                std::string name(field.name_string());
                if (!request.headers.emplace(name, std::string(field.value())).second) {
                    duplicate = true;
                }
            }
            request.body = in.body();
            request.peer = PeerUser::Own;
            HttpResponse response;
            if (duplicate) {
                // Two Hosts or two Origins would let the checks and the
                // browser disagree: refuse any repeated header.
                response.status = 400;
                response.body = R"({"error":"a header is repeated","error_zh":"请求头重复"})";
                response.Set("Content-Type", "application/json; charset=utf-8");
            } else {
                try {
                    response = api.Handle(request);
                } catch (const std::exception&) {
                    // A fault of the bridge must not end the service (the
                    // fuzzer, which calls Handle directly, still sees it).
                    response = HttpResponse{};
                    response.status = 500;
                    response.body = R"({"error":"internal error","error_zh":"内部错误"})";
                    response.Set("Content-Type", "application/json; charset=utf-8");
                }
            }
            if (response.eventStream) {
                SendEvents(socket, response, static_cast<int>(in.version()));
                return;
            }
            http::response<http::string_body> out{static_cast<http::status>(response.status),
                                                  in.version()};
            for (const auto& [name, value] : response.headers) {
                out.set(name, value);
            }
            out.body() = response.body;
            const bool keepAlive = in.keep_alive() && !duplicate;
            out.keep_alive(keepAlive);
            out.prepare_payload();
            http::write(socket, out, ec);
            if (ec || !keepAlive) {
                return;
            }
        }
    }
};

Server::Server(EventHub& events) : impl_(std::make_unique<Impl>(events)) {}
Server::~Server() = default;

std::string Server::Listen(const std::vector<std::string>& addresses, unsigned port,
                           unsigned& bound, std::vector<std::string>& notes) {
    bound = port;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        boost::system::error_code ec;
        const net::ip::address address = net::ip::make_address(addresses[i], ec);
        if (ec) {
            return "'" + addresses[i] + "' is not an IP address";
        }
        auto acceptor = std::make_unique<tcp::acceptor>(impl_->io);
        const tcp::endpoint endpoint(address, static_cast<unsigned short>(bound));
        acceptor->open(endpoint.protocol(), ec);
        if (!ec) {
            acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
            if (address.is_v6()) {
                acceptor->set_option(net::ip::v6_only(true), ec);
            }
            acceptor->bind(endpoint, ec);
        }
        if (!ec) {
            acceptor->listen(net::socket_base::max_listen_connections, ec);
        }
        if (ec) {
            const std::string why =
                addresses[i] + " port " + std::to_string(bound) + ": " + ec.message();
            if (i == 0) {
                return "cannot listen on " + why;
            }
            notes.push_back("not listening on " + why);
            continue;
        }
        bound = acceptor->local_endpoint().port();
        impl_->acceptors.push_back(std::move(acceptor));
    }
    return "";
}

void Server::Run(Api& api) {
    std::vector<std::thread> loops;
    for (auto& acceptor : impl_->acceptors) {
        loops.emplace_back([this, &api, a = acceptor.get()] {
            while (true) {
                tcp::socket socket(impl_->io);
                boost::system::error_code ec;
                a->accept(socket, ec);
                if (ec) {
                    if (!a->is_open()) {
                        return;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    continue;
                }
                if (impl_->connections.load() >= kMaxConnections) {
                    socket.close(ec);  // a flood must not starve the threads
                    continue;
                }
                ++impl_->connections;
                std::thread([this, &api, s = std::move(socket)]() mutable {
                    impl_->Serve(s, api);
                    boost::system::error_code ignored;
                    s.shutdown(tcp::socket::shutdown_both, ignored);
                    s.close(ignored);
                    --impl_->connections;
                }).detach();
            }
        });
    }
    for (std::thread& t : loops) {
        t.join();
    }
}

}  // namespace tq::bridge
