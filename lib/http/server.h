// The HTTPS server of the service and its certificate source.
//
// Server accepts TCP connections, serves HTTP/1.1 (keep-alive) on plain connections, and on TLS
// connections HTTP/2 when the client negotiates "h2" through ALPN, else HTTP/1.1. It refuses TLS
// below 1.2, requests whose header lines take longer than the read-header timeout (the
// connection is cut), malformed requests (400, connection closed), header blocks over the limit
// (431) and bodies over the limit (413). Each request runs its handler on a bounded pool of
// handler threads, never on the I/O threads, so a handler may block for seconds; its whole
// answer is buffered and sent when it returns.
//
// Certs supplies the certificate of every TLS handshake: it reads a (certificate, key) pair of
// PEM files lazily, re-examines them at most once every 30 seconds, and keeps serving the loaded
// certificate while a replacement is missing or broken.
//
// Threads: a Server runs on its own threads until Stop; Certs::Get may be called from any thread
// (one lock serialises lookups and loads).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/time.h"
#include "lib/http/http.h"

namespace vantor::http {

// A certificate chain with its private key, ready for TLS handshakes. Opaque outside lib/http.
struct CertifiedKey;

// The certificate source of the TLS listener. Pairs are (certificate file, key file) candidates
// in order of preference; the first pair whose certificate file exists decides.
class Certs {
 public:
  explicit Certs(std::vector<std::pair<std::string, std::string>> pairs, Clock now = Now);
  Certs(const Certs&) = delete;
  Certs& operator=(const Certs&) = delete;

  // The certificate to present. Between examinations (30 seconds after the last one, once a
  // certificate is loaded) the cached certificate is returned without touching the files. An
  // examination loads the first existing pair when it is new or its certificate file's
  // modification time changed. Errors, only while no certificate was ever loaded:
  //   "no certificate: none of the configured files exists"
  //   "load certificate <cert path>: <reason>" (unreadable or not PEM, key missing or not
  //   matching the certificate)
  // A broken replacement of a loaded certificate is not an error: the old one is returned.
  Result<std::shared_ptr<const CertifiedKey>> Get();

  const std::vector<std::pair<std::string, std::string>> Pairs;

 private:
  Clock now;
  std::mutex mu;
  std::shared_ptr<const CertifiedKey> cert;  // guarded by mu, like the fields below
  std::string path;
  SysTime mod{};
  SysTime checked{};
};

// Limits of a Server. A zero or negative value stands for the default.
struct ServerOptions {
  // From the first byte of a request (after the TLS handshake, for the first request of a
  // connection) to the end of its header lines; also the limit for a TLS handshake.
  std::chrono::milliseconds readHeaderTimeout{10000};
  // A keep-alive connection with no request, and a connection making no progress reading a body
  // or taking an answer, is closed after this long.
  std::chrono::milliseconds idleTimeout{60000};
  size_t maxHeaderBytes = 16 * 1024;   // request line and header fields (HTTP/2: header list)
  size_t maxBodyBytes = 1024 * 1024;   // request body
  int maxConnections = 256;            // further connections are closed at once
  int handlerThreads = 32;             // handler threads at most (started on demand)
  int ioThreads = 2;                   // threads doing network I/O and TLS
  uint32_t maxConcurrentStreams = 32;  // HTTP/2 streams per connection
};

// A running HTTP(S) server.
class Server {
 public:
  // Binds address and starts serving on threads of its own. address is "host:port": ":7443"
  // means every local address, IPv4 and IPv6 (dual-stack); "127.0.0.1:0" picks a free port.
  // certs == nullptr serves plain HTTP; else HTTPS with the certificate from certs->Get() on
  // every handshake (certs must outlive the Server). Errors read "listen tcp <address>: <reason>"
  // (for example "listen tcp :7443: address already in use", "... : invalid address").
  static Result<std::unique_ptr<Server>> Start(std::string_view address, Handler handler,
                                               Certs* certs, ServerOptions opts = {});
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port.
  uint16_t Port() const;
  // Stops accepting, cancels the contexts of running requests, closes every connection and
  // waits for running handlers to return. Idempotent. Not to be called from a handler of this
  // server (it would wait for itself).
  void Stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Start, then serve for ever. Returns only an error: the one of Start, such as
// "listen tcp :7443: address already in use".
Result<> Listen(std::string_view address, Handler handler, Certs* certs);

}  // namespace vantor::http
