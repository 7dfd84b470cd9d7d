#pragma once
// HTTP/1.1 over TCP (Boost.Beast), HTTPS off loopback (Boost.Asio's ssl):
// one thread per connection, each request handed to the Api; the event
// stream is sent from here. Every connection is bounded: its owner is checked
// on loopback before anything is read, its head and body have deadlines, and
// it takes a slot of its listener and of its peer.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api.h"
#include "events.h"
#include "owner.h"

namespace tq::bridge {

struct ServerOptions {
    // The loopback listeners' owner check; nullptr: every loopback peer is
    // taken for this user (--no-owner-check).
    const OwnerCheck* owners = nullptr;
    // PEM files for the --listen address, which then serves HTTPS only
    // (off loopback it must).
    std::string tlsAddress;
    std::string tlsCert;
    std::string tlsKey;
};

// Whether this build serves HTTPS (the MinGW build has no OpenSSL).
bool ServerHasTls();

class Server {
  public:
    Server(EventHub& events, const ServerOptions& options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds every address to one port (0: a free one, the first address
    // picks it). An address after the first that cannot be bound (no IPv6)
    // is reported in `notes` and left out. Returns an error text or "".
    std::string Listen(const std::vector<std::string>& addresses, unsigned port, unsigned& bound,
                       std::vector<std::string>& notes);
    // Whether the system names the owner of a loopback connection to this
    // server: "" when it does, else why not.
    std::string ProbeOwner(const OwnerCheck& owners);
    // Serves until Stop.
    void Run(Api& api);
    // Accepts no more connections and answers no further request on the open
    // ones (Run returns); a request already being handled is answered.
    void Stop();
    // Waits, at most `limit`, until no request is being handled.
    void WaitIdle(std::chrono::milliseconds limit);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tq::bridge
