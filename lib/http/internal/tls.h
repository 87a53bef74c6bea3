// OpenSSL pieces of the server: owners of OpenSSL objects, the certified key that Certs hands
// out, and the configuration of a server SSL_CTX (protocol floor, cipher suites, ALPN, the
// per-handshake certificate callback). Internal to lib/http; OpenSSL headers stay out of
// server.h. Thread-safe: a configured SSL_CTX may serve handshakes on many threads.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/owned.h"
#include "lib/http/server.h"

namespace vantor::http {

namespace internal {

using X509Ptr = Owned<X509, X509_free>;
using PKeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;
using BioPtr = Owned<BIO, BIO_free_all>;
using SslCtxPtr = Owned<SSL_CTX, SSL_CTX_free>;
using SslPtr = Owned<SSL, SSL_free>;
inline void freeX509Stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
using X509StackPtr = Owned<STACK_OF(X509), freeX509Stack>;

// The text of OpenSSL's error queue (which it empties), or fallback when it is empty.
std::string SslErrorText(std::string_view fallback);

// What the certificate callback of one server needs: the source, and when it last logged.
struct CertSource {
  Certs* certs = nullptr;
  std::atomic<int64_t> lastLog{0};  // steady-clock second of the last "tls handshake" line
};

// Prepares ctx for serving: TLS 1.2 at least, ECDHE with AEAD ciphers for TLS 1.2 (the TLS 1.3
// defaults), no renegotiation or compression, ALPN "h2" then "http/1.1", and a certificate
// callback that asks source->certs on every handshake and fails the handshake when it has none
// (logged as "tls handshake" with err, at most once a second). source must outlive ctx.
Result<> ConfigureServerContext(SSL_CTX* ctx, CertSource* source);

// The ALPN protocol chosen on a finished handshake ("h2", "http/1.1" or "").
std::string_view SelectedProtocol(const SSL* ssl);

}  // namespace internal

struct CertifiedKey {
  internal::X509Ptr leaf;
  internal::PKeyPtr key;
  internal::X509StackPtr chain;  // the certificates after the leaf, possibly empty
};

}  // namespace vantor::http
