#pragma once
// HTTP/1.1 over TCP (Boost.Beast): one thread per connection, each request
// handed to the Api; the event stream is sent from here.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "events.h"

namespace tq::bridge {

class Server {
  public:
    Server(EventHub& events);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds every address to one port (0: a free one, the first address
    // picks it). An address after the first that cannot be bound (no IPv6)
    // is reported in `notes` and left out. Returns an error text or "".
    std::string Listen(const std::vector<std::string>& addresses, unsigned port, unsigned& bound,
                       std::vector<std::string>& notes);
    // Serves until the process ends.
    void Run(Api& api);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tq::bridge
