// vantor-sandbox: a development tool (never installed) that builds a sandbox root folder standing
// in for an OPNsense firewall, runs the stand-ins and the service on loopback, and runs the
// administrative commands on a sandbox root. Used by the browser suite and scripts/try.
//
//   vantor-sandbox root <dir> [--webgui-port N] [--webgui-cert <pem> --webgui-key <pem>]
//                             [name:email[:disabled[:expires]] ...]
//   vantor-sandbox account <dir> <email or login name>
//   vantor-sandbox standins <dir>     relay and providers until SIGTERM; describes them in
//                                     <dir>/standins.json and on standard output
//   vantor-sandbox serve <dir> <address> [--ca <pem>] [--connect-to host:port=addr:port]...
//                                     the service on a sandbox root until SIGTERM; prints its
//                                     port as {"port":N} once it answers
//   vantor-sandbox admin <dir> setup|status|passkeys|uninstall [args...]
//                                     a command on the sandbox root; its programs are stood in
//                                     for (SandboxRun) and the service probe always succeeds
#include <signal.h>

#include <iostream>

#include "integrations/opnsense/cmd/vantor-opnsense/commands.h"
#include "integrations/opnsense/cmd/vantor-opnsense/opnsense.h"
#include "integrations/opnsense/cmd/vantor-opnsense/server.h"
#include "lib/base/strings.h"
#include "standins/sandbox.h"

using namespace vantor;

namespace {

constexpr const char* kUsage =
    "usage: vantor-sandbox root <dir> [--webgui-port N] [--webgui-cert <pem> --webgui-key <pem>]\n"
    "                           [name:email[:disabled[:expires]] ...]\n"
    "       vantor-sandbox account <dir> <email>\n"
    "       vantor-sandbox standins <dir>\n"
    "       vantor-sandbox serve <dir> <address> [--ca <pem>] [--connect-to "
    "host:port=addr:port]...\n"
    "       vantor-sandbox admin <dir> setup|status|passkeys|uninstall [args...]\n";

int fail(const Error& e) {
  std::cerr << "vantor-sandbox: " << e.Text() << "\n";
  return 1;
}

// Blocks SIGTERM and SIGINT in every thread started afterwards; waitForSignal takes them.
sigset_t blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

void waitForSignal(const sigset_t& set) {
  int sig = 0;
  sigwait(&set, &sig);
}

int standinsCommand(const std::string& dir, const sigset_t& stop) {
  Result<std::unique_ptr<standins::Standins>> s = standins::Standins::Start(dir);
  if (!s) return fail(s.error());
  std::cout << json::Marshal((*s)->Description()) << std::endl;
  waitForSignal(stop);
  return 0;
}

int serveCommand(const std::vector<std::string>& args, const sigset_t& stop) {
  Result<http::ClientOptions> opts =
      standins::ServeClientOptions(std::vector<std::string>(args.begin() + 3, args.end()));
  if (!opts) return fail(opts.error());
  auto l = opnsense::listen(args[1], args[2], http::NewClient(*opts));
  if (!l) return fail(l.error());
  std::cout << json::Marshal(json::object{{"port", (*l)->Port()}}) << std::endl;
  waitForSignal(stop);
  return 0;
}

int adminCommand(const std::vector<std::string>& args) {
  const std::string& root = args[1];
  opnsense::Sys sys{root, std::cout, Now,
                    [root](const std::string& program, const std::vector<std::string>& a) {
                      return standins::SandboxRun(root, program, a);
                    },
                    [](int) { return Result<>(Ok()); }};
  std::vector<std::string> rest(args.begin() + 3, args.end());
  const std::string& name = args[2];
  Result<> r = name == "setup"       ? opnsense::setup(sys, rest)
               : name == "status"    ? opnsense::status(sys)
               : name == "passkeys"  ? opnsense::passkeys(sys, rest)
               : name == "uninstall" ? opnsense::uninstall(sys)
                                     : Result<>(Error("unknown command " + name));
  std::cout.flush();
  return r ? 0 : fail(r.error());
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t stop = blockStopSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string command = args.empty() ? "" : args[0];
  if (args.size() >= 2 && command == "root") {
    Result<standins::RootArgs> parsed =
        standins::ParseRootArgs(std::vector<std::string>(args.begin() + 2, args.end()));
    if (!parsed) return fail(parsed.error());
    Result<> r = standins::MakeRoot(args[1], *parsed);
    return r ? 0 : fail(r.error());
  }
  if (args.size() == 3 && command == "account") {
    Result<opnsense::opnConfig> cfg = opnsense::readConfig(args[1]);
    if (!cfg) return fail(cfg.error());
    auto [name, active] = cfg->account(ToLower(TrimSpace(args[2])), Now());
    std::cout << (name.empty() ? "(no single user)" : name) << "\t"
              << (active ? "active" : "not active") << "\n";
    return 0;
  }
  if (args.size() == 2 && command == "standins") return standinsCommand(args[1], stop);
  if (args.size() >= 3 && command == "serve") return serveCommand(args, stop);
  if (args.size() >= 3 && command == "admin") return adminCommand(args);
  std::cerr << kUsage;
  return 2;
}
