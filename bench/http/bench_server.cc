// Serves the service's ready page ("GET /": small HTML, no-store) over HTTPS for benchmarks.
//
//   http_bench_server <address> <cert.pem> <key.pem> [io threads]
//
// Prints "listening <port>" once bound, then serves until killed.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "lib/http/server.h"

int main(int argc, char** argv) {
  using namespace vantor::http;
  if (argc < 4) {
    std::fprintf(stderr, "usage: http_bench_server <address> <cert.pem> <key.pem> [io threads]\n");
    return 2;
  }
  Certs certs(std::vector<std::pair<std::string, std::string>>{{argv[2], argv[3]}});
  ServerOptions opts;
  if (argc > 4) opts.ioThreads = std::atoi(argv[4]);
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
    std::fprintf(stderr, "http_bench_server: %s\n", server.error().Text().c_str());
    return 1;
  }
  std::printf("listening %u\n", static_cast<unsigned>((*server)->Port()));
  std::fflush(stdout);
  std::promise<void>().get_future().wait();
}
