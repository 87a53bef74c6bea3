// vantor-sandbox: a development tool (never installed) that builds a sandbox root folder standing
// in for an OPNsense firewall and shows what the program reads from it.
//
//   vantor-sandbox root <dir> [name:email[:disabled[:expires]] ...]
//   vantor-sandbox account <dir> <email or login name>
//   vantor-sandbox serve <dir> <address>     the service on another root (development only)
#include <iostream>

#include "integrations/opnsense/cmd/vantor-opnsense/opnsense.h"
#include "integrations/opnsense/cmd/vantor-opnsense/server.h"
#include "lib/base/strings.h"
#include "standins/opnsense_root.h"

using namespace vantor;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "root") {
    standins::SandboxOptions opts;
    for (size_t i = 2; i < args.size(); ++i) {
      std::vector<std::string> parts;
      std::string cur;
      for (char c : args[i] + ":") {
        if (c == ':') {
          parts.push_back(cur);
          cur.clear();
        } else {
          cur += c;
        }
      }
      parts.resize(4);
      opts.users.push_back({parts[0], parts[1], parts[2], parts[3]});
    }
    if (Result<> r = standins::MakeOPNsenseRoot(args[1], opts); !r) {
      std::cerr << "vantor-sandbox: " << r.error().Text() << "\n";
      return 1;
    }
    return 0;
  }
  if (args.size() == 3 && args[0] == "account") {
    Result<opnsense::opnConfig> cfg = opnsense::readConfig(args[1]);
    if (!cfg) {
      std::cerr << "vantor-sandbox: " << cfg.error().Text() << "\n";
      return 1;
    }
    auto [name, active] = cfg->account(ToLower(TrimSpace(args[2])), Now());
    std::cout << (name.empty() ? "(no single user)" : name) << "\t" << (active ? "active" : "not active")
              << "\n";
    return 0;
  }
  if (args.size() == 3 && args[0] == "serve") {
    Result<> r = opnsense::serveAt(args[1], args[2]);
    std::cerr << "vantor-sandbox: " << r.error().Text() << "\n";
    return 1;
  }
  std::cerr << "usage: vantor-sandbox root <dir> [name:email[:disabled[:expires]] ...]\n"
               "       vantor-sandbox account <dir> <email>\n"
               "       vantor-sandbox serve <dir> <address>\n";
  return 2;
}
