// A load of full TLS handshakes: threads that each connect to 127.0.0.1:<port>, complete a full
// handshake (no session is ever resumed: the client keeps no session cache), send one
// "GET / HTTP/1.1" with "Connection: close" and read the answer to its end, then start over.
// wrk and h2load resume sessions when they reconnect, so their "Connection: close" figures
// are mostly abbreviated handshakes; this one is not. The server's certificate is verified
// against ca.pem for the name "localhost".
//
//   bench_handshakes <port> <ca.pem> <seconds> [threads]
//
// Prints "handshakes <n> failed <n> seconds <s> rate <n/s>"; a connection fails when its answer
// is not 200 or any step fails; more than 1% failed ends with status 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/owned.h"

namespace {

using SslCtx = vantor::Owned<SSL_CTX, SSL_CTX_free>;
using Ssl = vantor::Owned<SSL, SSL_free>;

// A connected socket, closed by the owner.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

// One connection: handshake, request, whole answer. False on any failure.
bool once(SSL_CTX* ctx, uint16_t port) {
  Socket s;
  s.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return false;
  int one = 1;
  setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval limit{5, 0};
  setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  Ssl ssl(SSL_new(ctx));
  if (!ssl || SSL_set_fd(ssl.get(), s.fd) != 1 ||
      SSL_set_tlsext_host_name(ssl.get(), "localhost") != 1 ||
      SSL_set1_host(ssl.get(), "localhost") != 1 || SSL_connect(ssl.get()) != 1) {
    return false;
  }
  static const std::string kRequest =
      "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  if (SSL_write(ssl.get(), kRequest.data(), static_cast<int>(kRequest.size())) <= 0) return false;
  std::string answer;
  char buf[4096];
  while (true) {
    int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  return answer.rfind("HTTP/1.1 200 ", 0) == 0;
}

int number(const char* s) {
  int n = 0;
  std::string_view v(s);
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() && end == v.data() + v.size() && n > 0 ? n : 0;
}

}  // namespace

int main(int argc, char** argv) {
  int port = argc > 3 ? number(argv[1]) : 0;
  int seconds = argc > 3 ? number(argv[3]) : 0;
  int threads = argc > 4 ? number(argv[4]) : 8;
  if (port == 0 || port > 65535 || seconds == 0 || threads == 0) {
    (void)std::fprintf(stderr, "usage: bench_handshakes <port> <ca.pem> <seconds> [threads]\n");
    return 2;
  }
  SslCtx ctx(SSL_CTX_new(TLS_client_method()));
  static const unsigned char alpn[] = "\x08http/1.1";
  if (!ctx || SSL_CTX_load_verify_locations(ctx.get(), argv[2], nullptr) != 1 ||
      SSL_CTX_set_alpn_protos(ctx.get(), alpn, sizeof alpn - 1) != 0) {
    (void)std::fprintf(stderr, "bench_handshakes: client context: %s\n",
                       ERR_error_string(ERR_get_error(), nullptr));
    return 1;
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + std::chrono::seconds(seconds);
  std::atomic<long> done{0}, failed{0};
  std::vector<std::jthread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      while (std::chrono::steady_clock::now() < deadline) {
        (once(ctx.get(), static_cast<uint16_t>(port)) ? done : failed)++;
      }
    });
  }
  workers.clear();  // joins
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("handshakes %ld failed %ld seconds %.2f rate %.1f\n", done.load(), failed.load(),
              elapsed, static_cast<double>(done) / elapsed);
  if (failed * 100 > done) {  // more than 1%: the figure would say nothing
    (void)std::fprintf(stderr, "bench_handshakes: %ld of %ld connections failed\n", failed.load(),
                       failed.load() + done.load());
    return 1;
  }
  return 0;
}
