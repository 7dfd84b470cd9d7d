/*
 * Accepts connections on one thread per listener, checks each peer's slots and, on loopback, its
 * owner, then passes the socket to a pooled thread that reads requests, calls the Api and writes
 * answers. Reads and writes block, so deadlines come from one Watchdog thread, which shuts down a
 * descriptor that stayed armed too long and thereby fails the pending call. Listen comes before
 * Run, which blocks until Stop; ProbeOwner needs a listener, and WaitIdle lets begun answers
 * finish. An answer marked as an event stream trades its request slot for a stream slot and keeps
 * its thread until it ends.
 */
#include "server.h"

#include "slots.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#if TQ_BRIDGE_TLS
#include <boost/asio/ssl.hpp>
#endif

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#endif

namespace tq::bridge {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Per listener, so that one address cannot starve another; per peer below
// that, so that one client cannot take a listener's every slot. Event
// streams last, so they are counted apart.
constexpr int kRequestsPerListener = 48;
// Three peers holding 16 each fill the 48; a fourth is then refused until a slot comes back.
constexpr int kRequestsPerPeer = 16;
// These come on top of the request slots: a listener can have 48 requests and 16 streams open
// together, each on a thread of its own.
constexpr int kStreamsPerListener = 16;
constexpr int kStreamsPerPeer = 4;
// Connection threads ready before the first request; more are made (and
// kept) when that many are busy at once.
constexpr int kPooledAtStart = 4;
// A whole request head, then its body, must arrive in these; an answer must
// be taken in its own.
constexpr auto kHeadDeadline = std::chrono::seconds(5);
// Counted anew from the end of the head, so a slow request may take up to 5 + 10 = 15 seconds to
// arrive.
constexpr auto kBodyDeadline = std::chrono::seconds(10);
constexpr auto kWriteDeadline = std::chrono::seconds(10);
constexpr auto kKeepAliveEvery = std::chrono::seconds(15);
// How soon an event stream notices that its client went away.
constexpr auto kStreamCheckEvery = std::chrono::seconds(1);

using Native = tcp::socket::native_handle_type;

// Ends both directions but leaves the descriptor open: the blocked call returns with an error or
// end of file, and the thread that owns the socket still closes it. Closing it from here would
// free the number for reuse while that thread still works with it.
void ShutDown(Native fd) {
#ifdef _WIN32
    ::shutdown(fd, SD_BOTH);
#else
    ::shutdown(fd, SHUT_RDWR);
#endif
}

// True when the client sent something or went away: on an event stream it
// has nothing more to say, so either ends the stream.
bool ReadableOrGone(Native fd) {
#ifdef _WIN32
    WSAPOLLFD p{};
    p.fd = fd;
    p.events = POLLRDNORM;
    return WSAPoll(&p, 1, 0) != 0;
#else
    pollfd p{fd, POLLIN, 0};
    // The zero timeout makes this a look without waiting. Hang-ups and errors are reported
    // although only input is asked for, so any non-zero result counts, a failed poll (-1)
    // included.
    return ::poll(&p, 1, 0) != 0;
#endif
}

// Used for event streams, which may stay silent for long. Failures are ignored: the stream works
// without the option, and a dead peer is merely noticed later.
void KeepAlive(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(net::socket_base::keep_alive(true), ignored);
#ifdef TCP_KEEPIDLE
    // A peer that vanished without a word is found within seconds.
    const int idle = 2;
    // After 2 idle seconds, two unanswered probes one second apart end the connection, so a silent
    // peer is gone after about 4 seconds.
    const int every = 1;
    const int count = 2;
    setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &every, sizeof every);
    setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#endif
}

// Shuts down the sockets whose deadline passed, which ends the blocking
// read or write their connection's thread is in.
class Watchdog {
  public:
    Watchdog() : thread_([this] { Loop(); }) {}
    // The flag is set under the mutex so that Loop cannot miss it between its test and its wait.
    // The join must come before the members go, because Loop uses them.
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // There is one deadline per descriptor, and arming again replaces it; Serve relies on this
    // when it moves from head to body. The wake is needed because the new deadline may be earlier
    // than the one Loop sleeps towards.
    void Arm(Native fd, Clock::duration within) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            armed_[fd] = Clock::now() + within;
        }
        wake_.notify_all();
    }
    // Call this before the descriptor is closed. Loop shuts sockets down under the same mutex, so
    // once this returns no late shutdown can hit a new connection that was given the same number.
    // Loop is not woken: at worst it wakes at the old deadline, finds nothing due and sleeps on.
    void Disarm(Native fd) {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_.erase(fd);
    }

  private:
    // Each pass shuts down what is due and finds the earliest deadline left. With entries due in 5
    // and 10 seconds it sleeps 5, shuts down the first, then sleeps the other 5. The waits take no
    // predicate, since a spurious wake only costs another scan.
    void Loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            const Clock::time_point now = Clock::now();
            Clock::time_point next = Clock::time_point::max();
            for (auto it = armed_.begin(); it != armed_.end();) {
                if (it->second <= now) {
                    ShutDown(it->first);
                    // Removed once it fired, so a socket is shut down once per arming; the later
                    // Disarm finds nothing and does no harm.
                    it = armed_.erase(it);
                } else {
                    next = std::min(next, it->second);
                    ++it;
                }
            }
            if (next == Clock::time_point::max()) {
                wake_.wait(lock);
            } else {
                wake_.wait_until(lock, next);
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<Native, Clock::time_point> armed_;
    bool stopping_ = false;
    // Declared last so that the mutex, the map and the flag are ready before Loop starts to use
    // them.
    std::thread thread_;
};

// Threads that serve connections and are kept for the next one rather than
// ending with theirs. Under Wine a thread that ends while another starts
// could leave the new one unstarted, its connection accepted and never
// read; kept threads also spare every request a thread's start and end. The
// slots bound how many are busy, so the pool grows only to that.
class ThreadPool {
  public:
    ThreadPool() = default;
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Threads made before the first connection, when none can be ending.
    void Start(int count) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int i = 0; i < count; ++i) {
            Spawn();
        }
    }

    // Compares free threads with all queued jobs, not just the new one, because a notified thread
    // may not have taken its job yet. With 4 free and 4 jobs still queued, a fifth makes 4 >= 5
    // false and spawns a thread; waking one instead would leave that job waiting for a connection
    // to end.
    void Run(std::function<void()> job) {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
        if (static_cast<std::size_t>(free_) >= jobs_.size()) {
            wake_.notify_one();
        } else {
            Spawn();
        }
    }

  private:
    void Spawn() {
        // Counted before the thread runs, so that the next Run already sees it and does not spawn
        // another for the same job. The caller holds the mutex.
        ++free_;
        // Detached like the connections they serve: the bridge ends its
        // process without taking its objects down under them.
        std::thread([this] { Loop(); }).detach();
    }

    void Loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            wake_.wait(lock, [this] { return !jobs_.empty(); });
            --free_;
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            // Runs without the lock, so that other threads can take jobs meanwhile. A job must not
            // let an exception out: on a detached thread that ends the process.
            job();
            job = nullptr;  // the connection's socket is gone before the next
            lock.lock();
            ++free_;
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    int free_ = 0;  // threads waiting for a job or on their way to wait
};

// Run's threads keep plain pointers to these, and connections keep references, so each lives
// behind a unique_ptr and does not move when the vector grows.
struct Listener {
    std::unique_ptr<tcp::acceptor> acceptor;
    bool loopback = false;
    bool tls = false;
    Slots requests{kRequestsPerListener, kRequestsPerPeer};
    Slots streams{kStreamsPerListener, kStreamsPerPeer};
};

// Writes the address in network byte order, 16 bytes for IPv6 and 4 for IPv4, while the port stays
// in host order.
Endpoint ToEndpoint(const tcp::endpoint& e) {
    Endpoint out;
    out.port = e.port();
    if (e.address().is_v6()) {
        const auto bytes = e.address().to_v6().to_bytes();
        std::copy(bytes.begin(), bytes.end(), out.address);
        out.v6 = true;
    } else {
        const auto bytes = e.address().to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), out.address);
    }
    return out;
}

std::string Reason(int status) {
    return std::string(http::obsolete_reason(static_cast<http::status>(status)));
}

// Builds a whole answer as text for a connection that closes after it. The version is in Beast's
// form, where 11 gives "1.1". A 503 also tells the client to try again after a second.
std::string JsonAnswer(int status, const char* body, int version) {
    const std::string text = body;
    return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10) + " " +
           std::to_string(status) + " " + Reason(status) +
           "\r\nContent-Type: application/json; charset=utf-8\r\nCache-Control: "
           "no-store\r\nX-Content-Type-Options: nosniff\r\n" +
           (status == 503 ? "Retry-After: 1\r\n" : "") +
           "Content-Length: " + std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" +
           text;
}

}  // namespace

bool ServerHasTls() {
    return TQ_BRIDGE_TLS != 0;
}

// State shared by the accept threads and the connection threads. Pooled threads are detached and
// hold a pointer to it, so it must outlive every connection, not just Run.
struct Server::Impl {
    EventHub& events;
    ServerOptions options;
    // Declared before the listeners, so that their acceptors are destroyed first. Every call on
    // the sockets is a blocking one, so the context is never run.
    net::io_context io;
    std::vector<std::unique_ptr<Listener>> listeners;
    Watchdog watchdog;
    ThreadPool threads;
#if TQ_BRIDGE_TLS
    std::unique_ptr<net::ssl::context> tls;
#endif

    // Requests between their head and the end of their answer, so that a
    // stop can let them finish.
    std::atomic<bool> stopping{false};
    // Guards busy alone; stopping is atomic and is read without it.
    std::mutex busyMutex;
    std::condition_variable busyDone;
    int busy = 0;

    // Counts one request for as long as it lives. Serve makes it inside its loop, so a kept
    // connection waiting for its next request does not hold up WaitIdle.
    class InFlight {
      public:
        explicit InFlight(Impl& impl) : impl_(impl) {
            std::lock_guard<std::mutex> lock(impl_.busyMutex);
            ++impl_.busy;
        }
        ~InFlight() { Release(); }
        InFlight(const InFlight&) = delete;
        InFlight& operator=(const InFlight&) = delete;
        // May be called early; held_ then keeps the destructor from counting down a second time.
        // It needs no lock, being used by the connection's own thread only.
        void Release() {
            if (held_) {
                held_ = false;
                std::lock_guard<std::mutex> lock(impl_.busyMutex);
                --impl_.busy;
                impl_.busyDone.notify_all();
            }
        }

      private:
        Impl& impl_;
        bool held_ = true;
    };

    Impl(EventHub& e, const ServerOptions& o) : events(e), options(o) {}

    // The stream may be the socket itself or TLS over it, but fd is always the TCP socket, which
    // is what the watchdog can shut down. A missed deadline makes the write fail, so the caller
    // sees false just as when the client is gone.
    template <typename Stream>
    bool WriteAll(Stream& stream, Native fd, const std::string& text) {
        boost::system::error_code ec;
        watchdog.Arm(fd, kWriteDeadline);
        net::write(stream, net::buffer(text), ec);
        watchdog.Disarm(fd);
        return !ec;
    }

    // Sends the head and the current state in one write, then events as they come, until the hub
    // closes, the client leaves or a write fails. Of the Api's answer only the headers are used;
    // the status is fixed at 200.
    template <typename Stream>
    void SendEvents(Stream& stream, Native fd, const HttpResponse& head, int version) {
        std::string text = "HTTP/" + std::to_string(version / 10) + "." +
                           std::to_string(version % 10) + " 200 OK\r\n";
        for (const auto& [name, value] : head.headers) {
            text += name + ": " + value + "\r\n";
        }
        text += "Connection: close\r\n\r\n";
        // Taken before the first write, and its lastId is where waiting starts: an event that
        // arrives while the head is being sent has a later id and is still delivered.
        const ReaderState st = events.State();
        const nlohmann::json state = {
            {"open", st.open && !st.lost},
            {"lost", st.lost},
            {"card", st.card},
            {"card_number", st.card ? nlohmann::json(st.number) : nlohmann::json(nullptr)}};
        // Tells the client to wait 2000 ms before it reconnects. The state event carries no id,
        // and the empty line ends it.
        text += "retry: 2000\n\nevent: state\ndata: " + state.dump() + "\n\n";
        if (!WriteAll(stream, fd, text)) {
            return;
        }
        std::uint64_t after = st.lastId;
        Clock::time_point lastSent = Clock::now();
        while (!events.Closed()) {
            // Waits one second at most, so that the client check below runs even when nothing
            // happens. An empty type means that no event came.
            const Event e = events.WaitAfter(
                after, std::chrono::duration_cast<std::chrono::milliseconds>(kStreamCheckEvery));
            if (ReadableOrGone(fd)) {
                return;  // the client closed its end (or spoke out of turn)
            }
            std::string chunk;
            if (!e.type.empty()) {
                after = e.id;
                chunk = "id: " + std::to_string(e.id) + "\nevent: " + e.type + "\ndata: " + e.data +
                        "\n\n";
            } else if (Clock::now() - lastSent >= kKeepAliveEvery) {
                // A line that starts with a colon is a comment, which event stream clients skip.
                // The timer restarts after every write, so on a quiet stream this goes out about
                // every 15th check.
                chunk = ": keep-alive\n\n";
            } else {
                continue;
            }
            if (!WriteAll(stream, fd, chunk)) {
                return;
            }
            lastSent = Clock::now();
        }
    }

    // Handles the requests of one connection in turn until an error, a deadline, a stop or a
    // request that does not keep the connection. Sets holdsRequestSlot to false when it has given
    // the slot back itself, so that Connection does not give it twice.
    template <typename Stream>
    void Serve(Stream& stream, tcp::socket& socket, Api& api, Listener& listener,
               const std::string& peer, PeerUser user, bool& holdsRequestSlot) {
        const Native fd = socket.native_handle();
        boost::system::error_code ignored;
        // Small answers and events go out at once rather than waiting for earlier data to be
        // acknowledged.
        socket.set_option(tcp::no_delay(true), ignored);
        // Outlives the single request: bytes read past the end of one are the start of the next.
        // The parser takes one message only and is made anew each time.
        beast::flat_buffer buffer;
        while (true) {
            http::request_parser<http::string_body> parser;
            parser.header_limit(8192);
            parser.body_limit(kBodyLimit);
            boost::system::error_code ec;
            // On a kept connection this also covers the wait for the next request, so one idle for
            // 5 seconds is closed.
            watchdog.Arm(fd, kHeadDeadline);
            http::read_header(stream, buffer, parser, ec);
            // A request without a body is already done after its head; another read is only for
            // the rest.
            if (!ec && !parser.is_done()) {
                watchdog.Arm(fd, kBodyDeadline);
                http::read(stream, buffer, parser, ec);
            }
            watchdog.Disarm(fd);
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
                WriteAll(stream, fd, text);
                return;
            }
            // A closed connection, a missed deadline and a malformed request all end here without
            // an answer.
            if (ec || stopping) {
                return;
            }
            InFlight inFlight(*this);
            const http::request<http::string_body>& in = parser.get();
            HttpRequest request;
            request.method = std::string(in.method_string());
            request.target = std::string(in.target());
            bool duplicate = false;
            for (const auto& field : in) {
                std::string name(field.name_string());
                // emplace leaves the first value in place and reports a name that is already
                // there.
                if (!request.headers.emplace(name, std::string(field.value())).second) {
                    duplicate = true;
                }
            }
            request.body = in.body();
            request.peer = user;
            request.client = peer;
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
                // When this fails the request slot is still held, and Connection gives it back.
                if (!listener.streams.Take(peer)) {
                    WriteAll(stream, fd,
                             JsonAnswer(503,
                                        R"({"error":"too many event streams are open",)"
                                        R"("error_zh":"事件流过多"})",
                                        static_cast<int>(in.version())));
                    return;
                }
                // A stream lasts: it gives back its request slot and holds
                // one of the streams'.
                listener.requests.Give(peer);
                holdsRequestSlot = false;
                inFlight.Release();  // a stream is no request a stop waits for
                KeepAlive(socket);
                SendEvents(stream, fd, response, static_cast<int>(in.version()));
                listener.streams.Give(peer);
                return;
            }
            // prepare_payload comes last because it derives Content-Length from the body set
            // above.
            http::response<http::string_body> out{static_cast<http::status>(response.status),
                                                  in.version()};
            for (const auto& [name, value] : response.headers) {
                out.set(name, value);
            }
            out.body() = response.body;
            // After a repeated header the connection closes even if the client asked to keep it.
            const bool keepAlive = in.keep_alive() && !duplicate;
            out.keep_alive(keepAlive);
            out.prepare_payload();
            watchdog.Arm(fd, kWriteDeadline);
            http::write(stream, out, ec);
            watchdog.Disarm(fd);
            if (ec || !keepAlive || stopping) {
                return;
            }
        }
    }

    // Owns the socket for its whole life and gives the request slot back at the end, unless a
    // stream has already done so.
    void Connection(tcp::socket socket, Api& api, Listener& listener, const std::string& peer,
                    PeerUser user, bool tlsListener) {
        bool holdsRequestSlot = true;
        boost::system::error_code ignored;
#if TQ_BRIDGE_TLS
        if (tlsListener) {
            const Native fd = socket.native_handle();
            // Holds the socket by reference, so the plain socket remains to be shut down and
            // closed after TLS has ended.
            net::ssl::stream<tcp::socket&> stream(socket, *tls);
            watchdog.Arm(fd, kHeadDeadline);
            boost::system::error_code ec;
            stream.handshake(net::ssl::stream_base::server, ec);
            watchdog.Disarm(fd);
            if (!ec) {
                Serve(stream, socket, api, listener, peer, user, holdsRequestSlot);
                // The TLS goodbye can wait for the client's own, so it needs a deadline too.
                watchdog.Arm(fd, kWriteDeadline);
                stream.shutdown(ignored);
                watchdog.Disarm(fd);
            }
        } else
#endif
        {
            (void)tlsListener;
            Serve(socket, socket, api, listener, peer, user, holdsRequestSlot);
        }
        // The socket is closed before its slot is given back, so a free slot means that the
        // descriptor is free as well.
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        if (holdsRequestSlot) {
            listener.requests.Give(peer);
        }
    }
};

Server::Server(EventHub& events, const ServerOptions& options)
    : impl_(std::make_unique<Impl>(events, options)) {}
Server::~Server() = default;

// Works through the addresses in order. With port 0 the first bind picks one, say 50123, and the
// others then bind 50123 too. Only a failure to open, bind or listen on a later address becomes a
// note; a bad address or unusable TLS files end the call wherever they occur.
std::string Server::Listen(const std::vector<std::string>& addresses, unsigned port,
                           unsigned& bound, std::vector<std::string>& notes) {
    bound = port;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        boost::system::error_code ec;
        const net::ip::address address = net::ip::make_address(addresses[i], ec);
        if (ec) {
            return "'" + addresses[i] + "' is not an IP address";
        }
        // The --listen address serves HTTPS when given a certificate, and
        // must have one off loopback; 127.0.0.1 and [::1] stay plain HTTP.
        const bool tls =
            addresses[i] == impl_->options.tlsAddress && !impl_->options.tlsCert.empty();
        if (!address.is_loopback() && !ServerHasTls()) {
            return "cannot listen on " + addresses[i] +
                   ": off loopback the bridge serves only HTTPS, and this build has no TLS "
                   "(the Windows build has no OpenSSL); listen on loopback only";
        }
        if (!address.is_loopback() && (!tls || impl_->options.tlsKey.empty())) {
            return "cannot listen on " + addresses[i] +
                   ": off loopback the bridge serves only HTTPS, which needs --tls-cert and "
                   "--tls-key";
        }
#if TQ_BRIDGE_TLS
        // Made once, and stored only when both the certificate and the key have loaded, so a
        // failed attempt leaves no half-made context.
        if (tls && !impl_->tls) {
            auto context = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
            // With these versions off, TLS 1.2 is the oldest a client can use.
            context->set_options(net::ssl::context::default_workarounds |
                                     net::ssl::context::no_sslv2 | net::ssl::context::no_sslv3 |
                                     net::ssl::context::no_tlsv1 | net::ssl::context::no_tlsv1_1,
                                 ec);
            if (!ec) {
                context->use_certificate_chain_file(impl_->options.tlsCert, ec);
            }
            if (ec) {
                return "cannot use the certificate " + impl_->options.tlsCert + ": " + ec.message();
            }
            context->use_private_key_file(impl_->options.tlsKey, net::ssl::context::pem, ec);
            if (ec) {
                return "cannot use the key " + impl_->options.tlsKey + ": " + ec.message();
            }
            impl_->tls = std::move(context);
        }
#else
        if (tls) {
            return "--tls-cert: this build has no TLS (the Windows build has no OpenSSL)";
        }
#endif
        auto acceptor = std::make_unique<tcp::acceptor>(impl_->io);
        const tcp::endpoint endpoint(address, static_cast<unsigned short>(bound));
        acceptor->open(endpoint.protocol(), ec);
        if (!ec) {
            acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
            if (address.is_v6()) {
                // Keeps an IPv6 socket from claiming the IPv4 side of the port, which has a
                // listener of its own.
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
            // The first address is the one that must work, since the others take their port from
            // it.
            if (i == 0) {
                return "cannot listen on " + why;
            }
            notes.push_back("not listening on " + why);
            continue;
        }
        bound = acceptor->local_endpoint().port();
        auto listener = std::make_unique<Listener>();
        listener->acceptor = std::move(acceptor);
        listener->loopback = address.is_loopback();
        listener->tls = tls;
        impl_->listeners.push_back(std::move(listener));
    }
    return "";
}

// Asks about a connection whose owner is known beforehand, so that a system unable to name owners
// is found before real clients are refused. Nothing needs to accept: the kernel completes the
// connection as soon as the acceptor listens.
std::string Server::ProbeOwner(const OwnerCheck& owners) {
    if (std::string why = OwnersUnnamed(); !why.empty()) {
        return why;
    }
    if (impl_->listeners.empty()) {
        return "no listener";
    }
    // A connection of this very process to the first listener must be found
    // as this user's; it stays in the backlog and is refused later, unread.
    boost::system::error_code ec;
    tcp::socket probe(impl_->io);
    probe.connect(impl_->listeners.front()->acceptor->local_endpoint(), ec);
    if (ec) {
        return "cannot connect to the bridge's own listener: " + ec.message();
    }
    const std::optional<std::string> owner =
        owners.OwnerOf(ToEndpoint(probe.local_endpoint(ec)), ToEndpoint(probe.remote_endpoint(ec)));
    probe.close(ec);
    if (!owner) {
        return "this system names no owner of a loopback connection";
    }
    if (*owner != owners.Own()) {
        return "this system names another user as the owner of this program's own connection";
    }
    return "";
}

// Returns when every accept thread has ended, while connections may still be running on pooled
// threads; api must therefore outlive them too.
void Server::Run(Api& api) {
    impl_->threads.Start(kPooledAtStart);
    std::vector<std::thread> loops;
    for (auto& listener : impl_->listeners) {
        loops.emplace_back([this, &api, l = listener.get()] {
            while (true) {
                tcp::socket socket(impl_->io);
                boost::system::error_code ec;
                l->acceptor->accept(socket, ec);
                // Tested before the error, because Stop wakes accept by making it fail.
                if (impl_->stopping) {
                    socket.close(ec);
                    return;
                }
                if (ec) {
                    if (!l->acceptor->is_open()) {
                        return;
                    }
                    // An error such as too few descriptors would come back at once; the pause
                    // keeps this loop from spinning.
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    continue;
                }
                const tcp::endpoint remote = socket.remote_endpoint(ec);
                const tcp::endpoint local = socket.local_endpoint(ec);
                if (ec) {
                    socket.close(ec);
                    continue;
                }
                // Off loopback the token is needed anyway; there a peer is
                // known by its address alone.
                std::string peer = remote.address().to_string();
                PeerUser user = PeerUser::Own;
                if (l->loopback && impl_->options.owners != nullptr) {
                    // Before a byte is read: another user's program is shut
                    // out whatever its request would say.
                    const std::optional<std::string> owner =
                        impl_->options.owners->OwnerOf(ToEndpoint(remote), ToEndpoint(local));
                    const OwnerVerdict verdict = impl_->options.owners->Decide(owner);
                    if (verdict != OwnerVerdict::Own && verdict != OwnerVerdict::Configured) {
                        socket.close(ec);
                        continue;
                    }
                    user = verdict == OwnerVerdict::Own ? PeerUser::Own : PeerUser::Configured;
                    peer += "/" + *owner;
                }
                if (!l->requests.Take(peer)) {
                    socket.close(ec);  // a flood must not starve the threads
                    continue;
                }
                // std::function wants a copyable job: the socket rides in a
                // shared_ptr.
                auto s = std::make_shared<tcp::socket>(std::move(socket));
                impl_->threads.Run([this, &api, l, peer, user, s] {
                    impl_->Connection(std::move(*s), api, *l, peer, user, l->tls);
                });
            }
        });
    }
    for (std::thread& t : loops) {
        t.join();
    }
}

void Server::Stop() {
    // Set before accept is woken, so that the woken thread sees it and leaves.
    impl_->stopping = true;
    for (auto& listener : impl_->listeners) {
        // Wakes the accept that blocks in the listener's thread.
#ifdef _WIN32
        boost::system::error_code ec;
        listener->acceptor->close(ec);
#else
        ::shutdown(listener->acceptor->native_handle(), SHUT_RDWR);
#endif
    }
}

// Returns on the limit too, without telling which it was. Event streams are not counted, so an
// open one does not delay it.
void Server::WaitIdle(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(impl_->busyMutex);
    impl_->busyDone.wait_for(lock, limit, [&] { return impl_->busy == 0; });
}

}  // namespace tq::bridge
