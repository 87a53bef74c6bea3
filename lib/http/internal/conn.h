// What the connection code shares with the server: the stream types, the server state every
// connection refers to, and the entry points of HTTP/1.1 and HTTP/2 serving. Internal to
// lib/http, and the only header that brings Asio and Beast in: include it from few .cc files.
// Thread-safe as documented per member.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <memory>
#include <optional>
#include <string>

#include "lib/base/context.h"
#include "lib/http/http.h"
#include "lib/http/internal/exchange.h"
#include "lib/http/internal/pool.h"
#include "lib/http/server.h"

namespace vantor::http::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// The server state that outlives every connection (connections hold a shared_ptr to it).
struct Shared {
  Handler handler;     // immutable
  ServerOptions opts;  // immutable, defaults filled in
  Context root;        // cancelled by Stop; each request gets a child
  Pool pool;           // thread-safe
  std::atomic<int> connections{0};

  Shared(Handler h, ServerOptions o)
      : handler(std::move(h)), opts(o), pool(o.handlerThreads, std::chrono::seconds(30)) {}
};

// Counts a connection for the limit as long as it lives.
class ConnectionSlot {
 public:
  // A place among opts.maxConnections, taken in one atomic step (two threads accepting at once
  // cannot both take the last place); none when all are taken.
  static std::optional<ConnectionSlot> Take(std::shared_ptr<Shared> s) {
    int n = s->connections.load();
    do {
      if (n >= s->opts.maxConnections) return std::nullopt;
    } while (!s->connections.compare_exchange_weak(n, n + 1));
    return ConnectionSlot(std::move(s));
  }
  ~ConnectionSlot() {
    if (s_) --s_->connections;
  }
  ConnectionSlot(ConnectionSlot&& o) noexcept : s_(std::move(o.s_)) {}
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  Shared& shared() const { return *s_; }
  const std::shared_ptr<Shared>& ptr() const { return s_; }

 private:
  explicit ConnectionSlot(std::shared_ptr<Shared> s) : s_(std::move(s)) {}  // place already counted
  std::shared_ptr<Shared> s_;
};

// Serve requests on an accepted connection until it closes. remote is "ip:port".
void ServeH1(ConnectionSlot slot, PlainStream stream, std::string remote);
void ServeH1(ConnectionSlot slot, TlsStream stream, std::string remote);
void ServeH2(ConnectionSlot slot, TlsStream stream, std::string remote);

}  // namespace vantor::http::internal
