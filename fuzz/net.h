// Loopback plumbing of the HTTP fuzz targets: a TCP connection to 127.0.0.1, and reading what a
// server sends until it closes or stays silent for a while. Blocking sockets; calls interrupted
// by libFuzzer's timer signal are resumed. Single-threaded.
#pragma once
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vantor::fuzz {

// Owns a socket.
struct Socket {
  int fd = -1;
  Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// Connects s to 127.0.0.1:port; false on failure.
inline bool DialLoopback(Socket& s, uint16_t port) {
  s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // libFuzzer's timer signal may interrupt the call; a connect interrupted after it started
  // completes on its own, which a second connect reports as EISCONN.
  while (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EISCONN) return true;
    if (errno != EINTR && errno != EALREADY && errno != EINPROGRESS) return false;
  }
  return true;
}

// Sends all of bytes; false when the peer stopped reading (a server may close early).
inline bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Waits until fd is readable; false when quietMs pass without input. A server that has not
// closed by then is left to its own timeouts: this bounds the fuzzer's wait, it checks nothing.
inline bool WaitReadable(int fd, int quietMs) {
  pollfd p{fd, POLLIN, 0};
  int n;
  while ((n = ::poll(&p, 1, quietMs)) < 0 && errno == EINTR) {
  }
  return n > 0;
}

// Reads with `read` (returning the bytes read, 0 at the end, negative on error) until the end,
// an error or quietMs of silence, appending to out.
inline void ReadUntilClosed(int fd, int quietMs, const std::function<long(char*, size_t)>& read,
                            std::string& out) {
  char buf[16384];
  while (WaitReadable(fd, quietMs)) {
    long n = read(buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace vantor::fuzz
