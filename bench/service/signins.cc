// Figures of the whole service, run in a process of its own (bench_service) next to the
// stand-in relay and providers in this one:
//
//   bench_signins root <dir> <cert.pem> <key.pem>
//       a sandbox firewall in dir serving that certificate (its relay is never reached)
//   bench_signins signins <bench_service> <sign-ins per round> <rounds>
//       the service's CPU time (all its threads) per whole sign-in, each from a new browser
//       connection (a full TLS handshake) that declined the passkey offer before; one line per
//       round and the median
//   bench_signins startup <bench_service> <runs>
//       from the spawn to "listening" and to the first answer of GET /, and the resident memory
//       after that answer; one line per run and the medians
//
// Every wait is bounded; the service is ended by its pid when a command finishes.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "bench/service/firewall.h"
#include "lib/base/log.h"

namespace {

using namespace vantor;
using std::chrono::duration;
using std::chrono::steady_clock;
using Micros = duration<double, std::micro>;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A count from the command line: 1 or more.
int count(const std::string& s) {
  int n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && end == s.data() + s.size() && n > 0 ? n : 0;
}

int fail(const Error& e) {
  (void)std::fprintf(stderr, "bench_signins: %s\n", e.Text().c_str());
  return 1;
}

int signIns(const std::string& service, int perRound, int rounds) {
  auto fw = bench::Firewall::New();
  if (!fw) return fail(fw.error());
  if (auto started = (*fw)->StartService(service); !started) return fail(started.error());
  // The first sign-in declines the passkey offer; the cookie saying so goes to every browser.
  std::unique_ptr<bench::Browser> first = (*fw)->NewBrowser();
  if (Result<> r = (*fw)->SignIn(*first); !r) return fail(r.error());
  auto once = [&]() -> Result<> {
    std::unique_ptr<bench::Browser> b = (*fw)->NewBrowser();
    b->jar = first->jar;
    return (*fw)->SignIn(*b);
  };
  for (int i = 0; i < 5; ++i) {  // warm-up: key sets fetched, connections to the relay open
    if (Result<> r = once(); !r) return fail(r.error());
  }
  std::vector<double> cpu, wall;
  for (int round = 0; round < rounds; ++round) {
    auto cpu0 = (*fw)->Service().CPUTime();
    auto t0 = steady_clock::now();
    for (int i = 0; i < perRound; ++i) {
      if (Result<> r = once(); !r) return fail(r.error());
    }
    auto t1 = steady_clock::now();
    auto cpu1 = (*fw)->Service().CPUTime();
    if (!cpu0 || !cpu1) return fail(!cpu0 ? cpu0.error() : cpu1.error());
    cpu.push_back(Micros(*cpu1 - *cpu0).count() / perRound);
    wall.push_back(Micros(t1 - t0).count() / perRound);
    std::printf("signin round=%d n=%d cpu_us=%.0f wall_us=%.0f\n", round + 1, perRound, cpu.back(),
                wall.back());
    if (std::fflush(stdout) != 0) return fail(Error("standard output: write failed"));
  }
  std::printf("signin median cpu_us=%.0f wall_us=%.0f rss_kib=%ld peak_rss_kib=%ld\n", median(cpu),
              median(wall), (*fw)->Service().MemoryKiB("VmRSS"),
              (*fw)->Service().MemoryKiB("VmHWM"));
  return 0;
}

int startUp(const std::string& service, int runs) {
  auto fw = bench::Firewall::New();
  if (!fw) return fail(fw.error());
  // An uncounted first start makes the result key, as setup does before the service ever runs.
  if (auto first = (*fw)->StartService(service); !first) return fail(first.error());
  (*fw)->StopService();
  std::vector<double> listening, answered, rss;
  for (int run = 0; run < runs; ++run) {
    auto took = (*fw)->StartService(service);
    if (!took) return fail(took.error());
    std::unique_ptr<bench::Browser> b = (*fw)->NewBrowser();
    auto t0 = steady_clock::now();
    Result<http::ClientResponse> ready = b->Get("/");
    auto t1 = steady_clock::now();
    if (!ready) return fail(ready.error());
    if (ready->status != 200) return fail(Error("GET /: status " + std::to_string(ready->status)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    listening.push_back(duration<double, std::milli>(*took).count());
    answered.push_back(listening.back() + duration<double, std::milli>(t1 - t0).count());
    rss.push_back(static_cast<double>((*fw)->Service().MemoryKiB("VmRSS")));
    (*fw)->StopService();
    std::printf("startup run=%d listening_ms=%.1f first_answer_ms=%.1f rss_kib=%.0f\n", run + 1,
                listening.back(), answered.back(), rss.back());
    if (std::fflush(stdout) != 0) return fail(Error("standard output: write failed"));
  }
  std::printf("startup median listening_ms=%.1f first_answer_ms=%.1f rss_kib=%.0f\n",
              median(listening), median(answered), median(rss));
  return 0;
}

}  // namespace

// An exception (out of memory) ends the run with a message instead of std::terminate.
int main(int argc, char** argv) try {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The stand-ins' own log lines are not figures; warnings and errors still show.
  log::SetSink([](std::string_view line) {
    if (line.find(" INFO ") == std::string_view::npos)
      (void)std::fwrite(line.data(), 1, line.size(), stderr);
  });
  if (args.size() == 4 && args[0] == "root") {
    Result<> r = bench::MakeFirewall(args[1], args[2], args[3], "https://acme.login.example.test");
    return r ? 0 : fail(r.error());
  }
  if (args.size() == 4 && args[0] == "signins" && count(args[2]) > 0 && count(args[3]) > 0) {
    return signIns(args[1], count(args[2]), count(args[3]));
  }
  if (args.size() == 3 && args[0] == "startup" && count(args[2]) > 0) {
    return startUp(args[1], count(args[2]));
  }
  (void)std::fprintf(stderr,
                     "usage: bench_signins root <dir> <cert.pem> <key.pem>\n"
                     "       bench_signins signins <bench_service> <per round> <rounds>\n"
                     "       bench_signins startup <bench_service> <runs>\n");
  return 2;
} catch (const std::exception& e) {
  (void)std::fprintf(stderr, "bench_signins: %s\n", e.what());
  return 1;
}
