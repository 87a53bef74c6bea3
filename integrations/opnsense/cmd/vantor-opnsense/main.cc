/*
 * Runs one command chosen by the first argument. "version" and "--version" print the version
 * without any checks. Every other name needs an effective user id of 0, then is looked up in the
 * command table. Its action gets a Sys rooted at "/" and the remaining arguments. Usage errors
 * return 2, failures 1 with the error on err, and success 0.
 */
#include "integrations/opnsense/cmd/vantor-opnsense/main.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>

#include "integrations/opnsense/cmd/vantor-opnsense/commands.h"

namespace vantor::opnsense {
namespace {

struct Command {
  bool needsRoot;
  std::function<Result<>(Sys&, const std::vector<std::string>& rest)> action;
};

const std::map<std::string, Command, std::less<>>& commands() {
  // The table is allocated once and never freed, so it stays valid even during static destruction;
  // std::less<> allows lookup without building a std::string.
  static const auto* table = new std::map<std::string, Command, std::less<>>{
      {"serve", {true, [](Sys&, const auto&) { return serve("/"); }}},
      {"setup", {true, [](Sys& s, const auto& rest) { return setup(s, rest); }}},
      {"status", {true, [](Sys& s, const auto&) { return status(s); }}},
      {"passkeys", {true, [](Sys& s, const auto& rest) { return passkeys(s, rest); }}},
      {"uninstall", {true, [](Sys& s, const auto&) { return uninstall(s); }}},
  };
  return *table;
}

}  // namespace

int browserPort() {
  std::string_view text = portText;
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The whole of portText must be digits forming 1 to 65535: "8443" passes, while "8443x", "" or
  // "0" abort.
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    (void)std::fputs("built without a valid port\n", stderr);
    std::abort();
  }
  return port;
}

std::string usage() {
  return "usage: vantor-opnsense <command>\n"
         "  setup --slug <slug> [--relay <sign-in address>] --app-url https://<host>:" +
         std::to_string(browserPort()) +
         " --admin <email>\n"
         "  status\n"
         "  passkeys [list | remove <id> | add <email>]\n"
         "  uninstall\n"
         "  serve    (run by the rc.d service)\n";
}

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, uid_t euid) {
  if (args.empty()) {
    err << usage();
    return 2;
  }
  const std::string& name = args[0];
  if (name == "version" || name == "--version") {
    out << version << "\n";
    return 0;
  }
  // The root check comes before the command is looked at.
  if (euid != 0) {
    err << "vantor-opnsense: run as root\n";
    return 1;
  }
  auto it = commands().find(name);
  if (it == commands().end()) {
    err << usage();
    return 2;
  }
  Sys sys{"/", out, Now, run, probe};
  std::vector<std::string> rest(args.begin() + 1, args.end());
  Result<> r = it->second.action(sys, rest);
  // Flushing first makes the command's output appear before any error line written to err.
  out.flush();
  if (!r) {
    err << "vantor-opnsense: " << r.error().Text() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace vantor::opnsense
