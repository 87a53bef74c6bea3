// Test support: a bare TLS client for what curl cannot show or will not do, such as which
// certificate a server presented or a handshake offering only an old protocol version. The
// server's certificate is always verified (against a given CA file, for the address 127.0.0.1).
// For tests only. Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace vantor::http::testing {

enum class TlsVersion { k10, k11, k12, k13 };

struct TlsProbe {
  std::string version;     // "TLSv1.2", "TLSv1.3"
  std::string alpn;        // the protocol the server chose, or ""
  std::string commonName;  // of the server's certificate
  std::string received;    // with send: what the server sent back
  bool closed = false;     // with send: the server closed the connection within 10 seconds
};

// Connects to 127.0.0.1:port and completes a handshake offering only version (and alpn, a
// comma-separated list, when not empty). With send, writes those bytes and reads until the
// server closes or 10 seconds pass; then closes. Errors: "connect 127.0.0.1:<port>: <reason>",
// "tls handshake: <OpenSSL's reasons>" (for example one containing "alert protocol version"
// when the server refuses the version), "tls write: <reason>".
Result<TlsProbe> ProbeTLS(uint16_t port, const std::string& caFile,
                          TlsVersion version = TlsVersion::k13, std::string_view alpn = "",
                          std::string_view send = "");

}  // namespace vantor::http::testing
