// Serves the service's ready page ("GET /": small HTML, no-store) over HTTPS for benchmarks.
//
//   http_bench_server <address> <cert.pem> <key.pem> [io threads]
//
// Prints "listening <port>" once bound, then serves until killed.
#include <charconv>
#include <cstdio>
#include <future>
#include <string>
#include <string_view>

#include "lib/http/server.h"

namespace {

// A count of threads from the command line: 1 or more, else 0.
int count(std::string_view v) {
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() && end == v.data() + v.size() && n > 0 ? n : 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantor::http;
  ServerOptions opts;
  if (argc > 4) opts.ioThreads = count(argv[4]);
  if (argc < 4 || argc > 5 || (argc == 5 && opts.ioThreads == 0)) {
    (void)std::fprintf(stderr,
                       "usage: http_bench_server <address> <cert.pem> <key.pem> [io threads]\n");
    return 2;
  }
  Certs certs(std::vector<std::pair<std::string, std::string>>{{argv[2], argv[3]}});
  static const std::string kPage =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Vantor</title></head>"
      "<body><main><p>Ready. Sign in from the OPNsense login page.</p></main></body></html>\n";
  Router router;
  router.Handle("GET /{$}", [](ResponseWriter& w, Request&) {
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.header().Set("Cache-Control", "no-store");
    w.Write(kPage);
  });
  auto server = Server::Start(argv[1], router.AsHandler(), &certs, opts);
  if (!server) {
    (void)std::fprintf(stderr, "http_bench_server: %s\n", server.error().Text().c_str());
    return 1;
  }
  std::printf("listening %u\n", static_cast<unsigned>((*server)->Port()));
  if (std::fflush(stdout) != 0) return 1;  // the driver waits for that line
  std::promise<void>().get_future().wait();
}
