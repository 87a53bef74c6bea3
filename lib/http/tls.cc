// Server-side TLS configuration: protocol floor, cipher suites, ALPN and the certificate
// callback that serves the certificate of Certs on every handshake.
#include "lib/http/internal/tls.h"

#include <openssl/err.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "lib/base/log.h"

namespace vantor::http::internal {
namespace {

// ECDHE key exchange with AEAD ciphers only, for TLS 1.2 (TLS 1.3 keeps OpenSSL's defaults,
// which are all AEAD). The order prefers AES-GCM with hardware support, then ChaCha20.
constexpr char kCiphers12[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// ALPN wire format: length-prefixed names in order of preference.
constexpr unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// Logs a failed certificate lookup at most once a second, so a client retrying in a loop
// cannot flood the log.
void logHandshakeFailure(CertSource& src, const std::string& err) {
  std::atomic<int64_t>& last = src.lastLog;
  int64_t nowSec = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count();
  int64_t prev = last.load();
  if (prev == nowSec || !last.compare_exchange_strong(prev, nowSec)) return;
  log::Error("tls handshake", {{"err", err}});
}

int certCallback(SSL* ssl, void* arg) {
  auto& src = *static_cast<CertSource*>(arg);
  auto ck = src.certs->Get();
  if (!ck) {
    logHandshakeFailure(src, ck.error().Text());
    return 0;
  }
  const CertifiedKey& c = **ck;
  if (SSL_use_cert_and_key(ssl, c.leaf.get(), c.key.get(), c.chain.get(), 1) != 1) {
    logHandshakeFailure(src, SslErrorText("cannot use the certificate"));
    return 0;
  }
  return 1;
}

int alpnCallback(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void*) {
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kAlpn, sizeof kAlpn, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;  // no common protocol: go on without ALPN (HTTP/1.1)
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::string SslErrorText(std::string_view fallback) {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string(fallback) : text;
}

Result<> ConfigureServerContext(SSL_CTX* ctx, CertSource* source) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return vantor::Error("tls: " + SslErrorText("cannot set the minimum version"));
  }
  if (SSL_CTX_set_cipher_list(ctx, kCiphers12) != 1) {
    return vantor::Error("tls: " + SslErrorText("cannot set the cipher list"));
  }
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_cert_cb(ctx, certCallback, source);
  SSL_CTX_set_alpn_select_cb(ctx, alpnCallback, nullptr);
  return Ok();
}

std::string_view SelectedProtocol(const SSL* ssl) {
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(ssl, &p, &n);
  if (p == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

}  // namespace vantor::http::internal
