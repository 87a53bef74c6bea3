// Test support: the curl command-line tool run without a shell, and a raw TCP connection for
// sending exactly the bytes a test wants (half a header, garbage, a pipelined pair). Loopback
// only. For tests only. Thread-compatible.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace vantor::http::testing {

struct CurlRun {
  int exitCode = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs "curl -q --noproxy * <args>" (no ~/.curlrc, no proxy from the environment) and waits
// for it. Errors only when curl cannot be started.
Result<CurlRun> RunCurl(const std::vector<std::string>& args);

class RawConn {
 public:
  // Connects to host ("127.0.0.1" or "::1") and port. Reads wait at most 10 seconds.
  static Result<RawConn> Dial(std::string_view host, uint16_t port);
  RawConn(RawConn&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  RawConn& operator=(RawConn&&) = delete;
  ~RawConn();

  Result<> Send(std::string_view bytes);
  // What arrives until the peer closes: closed is false when the 10 seconds ran out first.
  struct Received {
    std::string bytes;
    bool closed = false;
  };
  Received ReadUntilClose();
  // What arrives until bytes contains marker (or the peer closes, or 10 seconds pass).
  std::string ReadUntil(std::string_view marker);

 private:
  explicit RawConn(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace vantor::http::testing
