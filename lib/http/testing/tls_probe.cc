/*
 * Implements a one-shot TLS client for tests. clientContext builds an OpenSSL context pinned to
 * one protocol version that trusts only the given CA file and expects a certificate for the IP
 * address 127.0.0.1. dial opens a loopback TCP socket with 10-second send and receive timeouts.
 * ProbeTLS runs the handshake over both and reports the version, the ALPN choice and the peer's
 * common name; with send it also writes bytes and gathers the reply until the connection ends or a
 * read times out. Each call makes its own context and socket, so calls share no state.
 */
#include "lib/http/testing/tls_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "lib/http/internal/tls.h"

namespace vantor::http::testing {
namespace {

// Closes the descriptor on scope exit; -1 means there is nothing to close.
struct fd {
  int n = -1;
  ~fd() {
    if (n >= 0) ::close(n);
  }
};

int versionOf(TlsVersion v) {
  switch (v) {
    case TlsVersion::k10:
      return TLS1_VERSION;
    case TlsVersion::k11:
      return TLS1_1_VERSION;
    case TlsVersion::k12:
      return TLS1_2_VERSION;
    case TlsVersion::k13:
      return TLS1_3_VERSION;
  }
  // Reached only for a value outside the four enumerators.
  return TLS1_3_VERSION;
}

// ALPN wire format of "h2,http/1.1".
std::string alpnWire(std::string_view list) {
  // Example "h2,http/1.1": the first piece "h2" adds byte 2 and "h2"; the rest "http/1.1" has no
  // comma, so it adds byte 8 and "http/1.1", and list becomes empty. An empty piece between two
  // commas adds a zero length byte.
  std::string out;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view p = list.substr(0, comma);
    out += static_cast<char>(p.size());
    out += p;
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return out;
}

Result<internal::SslCtxPtr> clientContext(const std::string& caFile, TlsVersion version,
                                          std::string_view alpn) {
  internal::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return vantor::Error("tls: " + internal::SslErrorText("no context"));
  int v = versionOf(version);
  // Old versions need the lowest security level to be offered at all by this OpenSSL.
  if (v < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx.get(), 0);
  // Minimum and maximum are the same version, so the handshake offers exactly one.
  if (SSL_CTX_set_min_proto_version(ctx.get(), v) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), v) != 1 ||
      (v < TLS1_2_VERSION && SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:@SECLEVEL=0") != 1) ||
      SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1) {
    return vantor::Error("tls: " + internal::SslErrorText("setup failed"));
  }
  // With SSL_VERIFY_PEER, a certificate that does not chain to caFile makes SSL_connect fail.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx.get());
  if (X509_VERIFY_PARAM_set1_ip_asc(param, "127.0.0.1") != 1) {
    return vantor::Error("tls: " + internal::SslErrorText("verify parameters"));
  }
  if (!alpn.empty()) {
    std::string wire = alpnWire(alpn);
    // SSL_CTX_set_alpn_protos returns 0 on success, unlike the other calls checked here.
    if (SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0) {
      return vantor::Error("tls: cannot set ALPN");
    }
  }
  return ctx;
}

Result<int> dial(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return SysErr("socket", "", errno);
  timeval tv{10, 0};
  // The receive timeout is what ends ProbeTLS's read loop after 10 seconds of silence.
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(s);
    return SysErr("connect", "127.0.0.1:" + std::to_string(port), e);
  }
  return s;
}

}  // namespace

Result<TlsProbe> ProbeTLS(uint16_t port, const std::string& caFile, TlsVersion version,
                          std::string_view alpn, std::string_view send) {
  auto ctx = clientContext(caFile, version, alpn);
  if (!ctx) return ctx.error();
  auto s = dial(port);
  if (!s) return s.error();
  // sock is declared before ssl, so ssl is freed first and the descriptor is closed afterwards by
  // sock.
  fd sock{*s};
  internal::SslPtr ssl(SSL_new(ctx->get()));
  if (!ssl || SSL_set_fd(ssl.get(), sock.n) != 1) {
    return vantor::Error("tls: " + internal::SslErrorText("no connection"));
  }
  // Clears stale errors so a handshake failure message holds only this handshake's reasons.
  ERR_clear_error();
  if (SSL_connect(ssl.get()) != 1) {
    return vantor::Error("tls handshake: " + internal::SslErrorText("connection closed"));
  }
  TlsProbe p;
  p.version = SSL_get_version(ssl.get());
  // Empty when the server acknowledged no ALPN protocol.
  p.alpn = std::string(internal::SelectedProtocol(ssl.get()));
  internal::X509Ptr peer(SSL_get1_peer_certificate(ssl.get()));
  if (peer) {
    // commonName stays empty when the subject has no common name.
    char cn[256] = {};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(peer.get()), NID_commonName, cn,
                                  sizeof cn) > 0) {
      p.commonName = cn;
    }
  }
  if (!send.empty()) {
    if (SSL_write(ssl.get(), send.data(), static_cast<int>(send.size())) <= 0) {
      return vantor::Error("tls write: " + internal::SslErrorText("failed"));
    }
    char buf[4096];
    for (;;) {
      // Keeps reading while SSL_read returns data, appending each chunk; the first result of 0 or
      // less ends the loop.
      int n = SSL_read(ssl.get(), buf, sizeof buf);
      if (n > 0) {
        p.received.append(buf, static_cast<size_t>(n));
        continue;
      }
      int err = SSL_get_error(ssl.get(), n);
      // A clean close_notify, or the TCP connection ending; not the 10-second read timeout.
      p.closed = err == SSL_ERROR_ZERO_RETURN ||
                 (err == SSL_ERROR_SYSCALL && errno != EAGAIN && errno != EWOULDBLOCK) ||
                 (err == SSL_ERROR_SSL);
      // Leaves nothing queued in the error queue for later calls on this thread.
      ERR_clear_error();
      break;
    }
    // This path returns without SSL_shutdown; sock's destructor closes the socket.
    return p;
  }
  // Only the path without send sends close_notify before the socket closes.
  SSL_shutdown(ssl.get());
  return p;
}

}  // namespace vantor::http::testing
