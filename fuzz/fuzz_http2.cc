// libFuzzer entry for HTTP/2 frames through the server: a TLS client (verifying the server's
// certificate against a throw-away CA) negotiates "h2" with a Server on loopback, sends the
// connection preface, the input as frames and a final GOAWAY, then reads until the server closes
// or falls silent. The server has no in-memory seam below its sockets, so this is the lowest
// entry that takes bytes; it is slow (one handshake per input). Nothing may crash, leak or read
// out of bounds, in the server's I/O and handler threads too.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/common.h"
#include "fuzz/net.h"
#include "lib/http/http.h"
#include "lib/http/server.h"
#include "lib/http/testing/pki.h"

using namespace vantor;

namespace {

struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// GOAWAY, stream 0, last stream 0, NO_ERROR: the client is done, so the server closes once its
// streams are answered.
constexpr std::string_view kGoaway(
    "\x00\x00\x08\x07\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00",
    17);

void echo(http::ResponseWriter& w, http::Request& r) {
  std::string out = r.method + " " + r.path + " " + r.host + "\n";
  const http::Values form = r.PostForm();
  for (const auto& [k, v] : form.Entries()) out += "f " + k + "=" + v + "\n";
  if (auto c = r.CookieValue("auth_session")) out += "c " + *c + "\n";
  w.header().Set("X-Path", r.path);
  w.Write(out);
}

struct Fixture {
  std::unique_ptr<http::testing::PKI> pki;
  http::testing::TestServer server;
  std::unique_ptr<SSL_CTX, SslCtxFree> client;
};

// Made once and never destroyed: the server's threads would otherwise outlive the objects they
// use while the process exits.
Fixture& fixture() {
  static Fixture* f = [] {
    // OpenSSL writes to the socket with write(2): a server that has already closed must not
    // end the fuzzer through SIGPIPE.
    VT_CHECK(std::signal(SIGPIPE, SIG_IGN) != SIG_ERR);
    auto* fx = new Fixture;
    auto pki = http::testing::PKI::New();
    VT_CHECK(pki.ok());
    fx->pki = std::move(*pki);
    http::ServerOptions opts;
    opts.readHeaderTimeout = std::chrono::milliseconds(2000);
    opts.idleTimeout = std::chrono::milliseconds(2000);
    opts.maxBodyBytes = 64 * 1024;
    opts.ioThreads = 1;
    auto s = http::testing::StartTestServer(echo, *fx->pki, opts);
    VT_CHECK(s.ok());
    fx->server = std::move(*s);
    fx->client.reset(SSL_CTX_new(TLS_client_method()));
    static const unsigned char kAlpn[] = {2, 'h', '2'};
    VT_CHECK(
        fx->client != nullptr &&
        SSL_CTX_load_verify_locations(fx->client.get(), fx->pki->CAFile().c_str(), nullptr) == 1 &&
        X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(fx->client.get()), "127.0.0.1") == 1 &&
        SSL_CTX_set_alpn_protos(fx->client.get(), kAlpn, sizeof kAlpn) == 0);
    SSL_CTX_set_verify(fx->client.get(), SSL_VERIFY_PEER, nullptr);
    return fx;
  }();
  return *f;
}

// A blocking call that libFuzzer's timer signal interrupted: OpenSSL reports it as "want
// read/write" (its socket BIO retries on EINTR) or as a system error with errno EINTR.
bool retryable(SSL* ssl, int rc) {
  int e = SSL_get_error(ssl, rc);
  return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ||
         (e == SSL_ERROR_SYSCALL && errno == EINTR);
}

bool writeAll(SSL* ssl, std::string_view bytes) {
  while (!bytes.empty()) {
    size_t n = 0;
    if (SSL_write_ex(ssl, bytes.data(), bytes.size(), &n) != 1) {
      if (retryable(ssl, 0)) continue;
      return false;
    }
    bytes.remove_prefix(n);
  }
  return true;
}

// Reads until the server closes, fails, or stays silent for a while.
void drain(SSL* ssl, int fd) {
  char buf[16384];
  for (;;) {
    if (SSL_pending(ssl) == 0 && !fuzz::WaitReadable(fd, 50)) return;
    size_t n = 0;
    if (SSL_read_ex(ssl, buf, sizeof buf, &n) != 1) {
      if (retryable(ssl, 0)) continue;
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SilenceLogs();
  Fixture& fx = fixture();
  fuzz::Socket s;
  VT_CHECK(fuzz::DialLoopback(s, fx.server.port));
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(fx.client.get()));
  VT_CHECK(ssl != nullptr && SSL_set_fd(ssl.get(), s.fd) == 1);
  ERR_clear_error();
  int rc;
  // libFuzzer's timer signal interrupts blocking calls (EINTR); the handshake then resumes.
  while ((rc = SSL_connect(ssl.get())) != 1 && retryable(ssl.get(), rc)) {
  }
  if (rc != 1) {
    // The handshake precedes the input, so a failure tells of the server's state, not of this
    // input: say why before stopping.
    (void)std::fprintf(stderr, "handshake failed: %s (errno %d)\n",
                       ERR_error_string(ERR_get_error(), nullptr), errno);
    VT_CHECK(false);
  }
  const unsigned char* proto = nullptr;
  unsigned protoLen = 0;
  SSL_get0_alpn_selected(ssl.get(), &proto, &protoLen);
  VT_CHECK(std::string_view(reinterpret_cast<const char*>(proto), protoLen) == "h2");
  std::string out(kPreface);
  out.append(fuzz::AsText(data, size));
  out.append(kGoaway);
  if (writeAll(ssl.get(), out)) drain(ssl.get(), s.fd);
  ERR_clear_error();
  return 0;
}
