// The service in a process of its own for the figures: the real listener (opnsense::listen) on a
// sandbox root, with the sign-in's HTTP client trusting an extra CA and connecting provider and
// relay host names to loopback, as the stand-ins need. The installed program always serves the
// root "/" as root; this is the same assembly on another root.
//
//   bench_service <root> <address> [--ca <pem>] [--connect-to <host:port>=<addr:port>]...
//
// Prints "port <n>" on standard output once listen returns (the service has logged "listening"
// on standard error), then serves until it is killed.
#include <cstdio>
#include <future>
#include <string>
#include <string_view>

#include "integrations/opnsense/cmd/vantor-opnsense/server.h"

namespace {

int usage() {
  (void)std::fprintf(stderr,
                     "usage: bench_service <root> <address> [--ca <pem>] "
                     "[--connect-to <host:port>=<addr:port>]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantor;
  if (argc < 3) return usage();
  http::ClientOptions opts;
  bool ownClient = false;
  for (int i = 3; i < argc; i += 2) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) return usage();
    std::string value = argv[i + 1];
    if (flag == "--ca") {
      opts.caFile = value;
    } else if (flag == "--connect-to" && value.find('=') != std::string::npos) {
      opts.connectTo[value.substr(0, value.find('='))] = value.substr(value.find('=') + 1);
    } else {
      return usage();
    }
    ownClient = true;
  }
  Result<std::unique_ptr<opnsense::listening>> l =
      opnsense::listen(argv[1], argv[2], ownClient ? http::NewClient(opts) : nullptr);
  if (!l) {
    (void)std::fprintf(stderr, "bench_service: %s\n", l.error().Text().c_str());
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>((*l)->Port()));
  if (std::fflush(stdout) != 0) return 1;    // the driver waits for that line
  std::promise<void>().get_future().wait();  // serves until killed
}
