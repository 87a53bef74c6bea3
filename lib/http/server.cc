// The listener: binding, accepting within the connection limit, the TLS handshake and the
// choice between HTTP/1.1 and HTTP/2; the I/O threads; Stop.
#include "lib/http/server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <optional>
#include <thread>

#include "lib/base/log.h"
#include "lib/http/internal/conn.h"
#include "lib/http/internal/tls.h"

namespace vantor::http {

using internal::asio::ip::tcp;
namespace asio = internal::asio;
namespace beast = internal::beast;

// Members are destroyed in reverse order. certSource outlives the SSL context that points to it,
// and tls outlives the io_context.
struct Server::Impl {
  internal::CertSource certSource;
  std::optional<asio::ssl::context> tls;  // outlives the io_context and its connections
  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>();
  // The acceptor and the timer are optional so that Stop can destroy them while the io_context
  // they use still exists.
  std::optional<tcp::acceptor> acceptor{std::in_place, *ioc};
  std::optional<asio::steady_timer> retry{std::in_place, *ioc};
  std::shared_ptr<internal::Shared> shared;
  std::vector<std::thread> threads;
  uint16_t port = 0;
  std::mutex stopMu;
  bool stopped = false;

  void accept();
  void onAccept(const beast::error_code& ec, tcp::socket socket);
  void handshake(internal::ConnectionSlot slot, tcp::socket socket, std::string remote);
};

namespace {

using namespace std::chrono_literals;

// "ip:port", "[v6]:port"; an IPv4-mapped IPv6 address is shown as IPv4.
std::string formatEndpoint(const tcp::endpoint& ep) {
  // A peer on the dual-stack socket that came over IPv4 is printed as plain dotted IPv4 without
  // brackets.
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// The endpoints to try for "host:port"; an empty host means every address (IPv6 dual-stack
// first, then IPv4 for systems without IPv6).
Result<std::vector<tcp::endpoint>> endpointsOf(std::string_view address) {
  // The last colon is taken so that the colons inside a bracketed IPv6 host stay in the host. For
  // example, "[::1]:8080" yields host "::1" and port "8080", and ":8080" yields an empty host.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return vantor::Error("missing port in address");
  std::string host(address.substr(0, colon));
  std::string portText(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned long port = 0;
  // The length check runs before stoul, so stoul never sees more than five digits. "99999" fails
  // the range test, and "0" passes, letting the system pick the port.
  if (portText.empty() || portText.size() > 5 ||
      portText.find_first_not_of("0123456789") != std::string::npos ||
      (port = std::stoul(portText)) > 65535) {
    return vantor::Error("invalid port " + portText);
  }
  auto p = static_cast<uint16_t>(port);
  if (host.empty()) return std::vector<tcp::endpoint>{{tcp::v6(), p}, {tcp::v4(), p}};
  beast::error_code ec;
  asio::ip::address a = asio::ip::make_address(host, ec);
  // A literal address is used as is. A name is resolved synchronously with a private io_context,
  // and only its first result is used.
  if (!ec) return std::vector<tcp::endpoint>{{a, p}};
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host, portText, ec);
  if (ec || results.empty()) return vantor::Error("lookup " + host + ": no such host");
  return std::vector<tcp::endpoint>{results.begin()->endpoint()};
}

// Tries each endpoint in turn, closing what the previous attempt opened. A family the system lacks
// moves on to the next endpoint; any other error stops the loop, and the last error code becomes
// the message.
Result<> bindAcceptor(tcp::acceptor& acceptor, const std::vector<tcp::endpoint>& endpoints) {
  beast::error_code ec;
  for (const tcp::endpoint& ep : endpoints) {
    acceptor.close(ec);
    acceptor.open(ep.protocol(), ec);
    if (ec == asio::error::address_family_not_supported && &ep != &endpoints.back()) continue;
    if (ec) break;
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    // The IPv6 wildcard is made dual-stack, so a single socket also accepts IPv4 peers.
    if (!ec && ep.protocol() == tcp::v6() && ep.address().is_unspecified()) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return Ok();
    if (ec != asio::error::address_family_not_supported) break;
  }
  return vantor::Error(ErrnoText(ec.value()));
}

// A zero (or negative) setting means "use the default".
ServerOptions withDefaults(ServerOptions o) {
  ServerOptions d;
  if (o.readHeaderTimeout.count() <= 0) o.readHeaderTimeout = d.readHeaderTimeout;
  if (o.idleTimeout.count() <= 0) o.idleTimeout = d.idleTimeout;
  if (o.maxHeaderBytes == 0) o.maxHeaderBytes = d.maxHeaderBytes;
  if (o.maxBodyBytes == 0) o.maxBodyBytes = d.maxBodyBytes;
  if (o.maxConnections <= 0) o.maxConnections = d.maxConnections;
  if (o.handlerThreads <= 0) o.handlerThreads = d.handlerThreads;
  if (o.ioThreads <= 0) o.ioThreads = d.ioThreads;
  if (o.maxConcurrentStreams == 0) o.maxConcurrentStreams = d.maxConcurrentStreams;
  return o;
}

}  // namespace

void Server::Impl::accept() {
  // Each accepted socket gets its own strand, so the handlers of one connection never run at once
  // on the several I/O threads.
  acceptor->async_accept(
      asio::make_strand(*ioc),
      [this](const beast::error_code& ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

void Server::Impl::onAccept(const beast::error_code& ec, tcp::socket socket) {
  // The accept is aborted, or the acceptor is closed, when Stop tears the listener down; no new
  // accept is queued then.
  if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
  if (ec) {
    // Out of descriptors or memory: pause instead of spinning on the error.
    log::Error("http accept", {{"err", ErrnoText(ec.value())}});
    retry->expires_after(100ms);
    retry->async_wait([this](const beast::error_code& e) {
      if (!e) accept();
    });
    return;
  }
  // The next accept is queued first, so one slow connection setup never delays the next accept.
  accept();
  beast::error_code ignored;
  std::optional<internal::ConnectionSlot> place = internal::ConnectionSlot::Take(shared);
  if (!place) {
    socket.close(ignored);  // over the limit: refuse at once rather than queue
    return;
  }
  internal::ConnectionSlot slot = std::move(*place);
  // The peer may already be gone. The error is ignored, and the connection goes on with a default
  // endpoint as its remote text.
  auto remoteEp = socket.remote_endpoint(ignored);
  socket.set_option(tcp::no_delay(true), ignored);
  std::string remote = formatEndpoint(remoteEp);
  if (!tls) {
    internal::ServeH1(std::move(slot), internal::PlainStream(std::move(socket)), std::move(remote));
    return;
  }
  handshake(std::move(slot), std::move(socket), std::move(remote));
}

void Server::Impl::handshake(internal::ConnectionSlot slot, tcp::socket socket,
                             std::string remote) {
  // The stream is shared with the completion handler, which keeps it alive until the handshake
  // ends. The read-header timeout bounds the handshake.
  auto stream = std::make_shared<internal::TlsStream>(std::move(socket), *tls);
  beast::get_lowest_layer(*stream).expires_after(shared->opts.readHeaderTimeout);
  // ConnectionSlot is move-only, so the slot and the remote text are carried in shared state for
  // the copyable handler. On failure, dropping the state gives the place back.
  auto state = std::make_shared<std::pair<internal::ConnectionSlot, std::string>>(
      std::move(slot), std::move(remote));
  stream->async_handshake(
      asio::ssl::stream_base::server, [stream, state](const beast::error_code& ec) {
        if (ec) return;  // a refused protocol, a certificate failure (logged) or a timeout
        // The handshake deadline is cleared so that it cannot cut off the connection afterwards.
        beast::get_lowest_layer(*stream).expires_never();
        std::string_view proto = internal::SelectedProtocol(stream->native_handle());
        if (proto == "h2") {
          internal::ServeH2(std::move(state->first), std::move(*stream), std::move(state->second));
        } else {
          internal::ServeH1(std::move(state->first), std::move(*stream), std::move(state->second));
        }
      });
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

Result<std::unique_ptr<Server>> Server::Start(std::string_view address, Handler handler,
                                              Certs* certs, ServerOptions opts) {
  // Every start error is prefixed, for example "listen tcp :x: missing port in address".
  auto fail = [&](const vantor::Error& e) {
    return vantor::Error("listen tcp " + std::string(address) + ": " + e.Text(), e);
  };
  auto impl = std::make_unique<Impl>();
  opts = withDefaults(opts);
  impl->shared = std::make_shared<internal::Shared>(std::move(handler), opts);
  if (certs != nullptr) {
    // TLS is configured before binding, so a configuration error leaves no socket bound.
    impl->tls.emplace(asio::ssl::context::tls_server);
    impl->certSource.certs = certs;
    if (auto r = internal::ConfigureServerContext(impl->tls->native_handle(), &impl->certSource);
        !r) {
      return fail(r.error());
    }
  }
  auto endpoints = endpointsOf(address);
  if (!endpoints) return fail(endpoints.error());
  if (auto r = bindAcceptor(*impl->acceptor, *endpoints); !r) return fail(r.error());
  beast::error_code ec;
  // The port is read back from the socket, which matters when port 0 was asked for.
  impl->port = impl->acceptor->local_endpoint(ec).port();
  // An accept is queued before the threads call run, so run has work and does not return at once.
  impl->accept();
  for (int i = 0; i < opts.ioThreads; ++i) {
    impl->threads.emplace_back([ioc = impl->ioc.get()] { ioc->run(); });
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::Port() const { return impl_->port; }

// The order matters. Request contexts are cancelled first, then the I/O threads are stopped and
// joined, so nothing runs on the io_context while the acceptor and timer are destroyed. The
// handler pool is drained before the io_context goes. The mutex and the stopped flag make a second
// or concurrent call, such as the destructor's, return without doing anything.
void Server::Stop() {
  std::lock_guard lock(impl_->stopMu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->shared->root.Cancel();
  impl_->ioc->stop();
  for (std::thread& t : impl_->threads) t.join();
  impl_->threads.clear();
  impl_->acceptor.reset();
  impl_->retry.reset();
  // Running handlers finish; the answers they post back are dropped with the io_context,
  // whose destruction releases, and so closes, every connection.
  impl_->shared->pool.Shutdown();
  impl_->ioc.reset();
}

Result<> Listen(std::string_view address, Handler handler, Certs* certs) {
  auto server = Server::Start(address, std::move(handler), certs);
  if (!server) return server.error();
  // The future never becomes ready, so this blocks and the return below is not reached while the
  // process runs.
  std::promise<void>().get_future().wait();  // serves until the process ends
  return Ok();
}

}  // namespace vantor::http
