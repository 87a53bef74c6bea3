// The pieces of vantor-sandbox, the development tool (never installed) that runs the program on a
// sandbox root folder against the stand-ins, for people, the browser suite and scripts/try.
//
// Standins starts the stand-in relay and providers on loopback with a fresh test CA and
// describes them (ports, host names, the relay address, the own clients registered at the
// providers, connect-to entries) so that another process can point the service and a browser at
// them. The option readers refuse what they do not know. SandboxRun stands in for the programs
// that the administrative commands run on a firewall; it never starts a process.
// Thread-compatible; a started Standins serves on threads of its own until destroyed.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "integrations/opnsense/cmd/vantor-opnsense/main.h"
#include "lib/base/error.h"
#include "lib/base/json.h"
#include "lib/http/client.h"
#include "lib/http/server.h"
#include "lib/http/testing/pki.h"
#include "standins/opnsense_root.h"
#include "standins/providers.h"
#include "standins/relay.h"

namespace vantor::standins {

// The sandbox's firewall name and the relay's slug and host names.
inline constexpr const char* kFirewallHost = "fw.example.test";
inline constexpr const char* kSlug = "acme";
inline constexpr const char* kRelayHost = "acme.login.example.test";
inline constexpr const char* kRelayAPIHost = "api.example.test";

// The test accounts on the providers' login page: Alice (verified), Alice with the email not
// verified, an address that two OPNsense users share, Dave (disabled in OPNsense) and Erin.
// Userinfo documents leave the email out where a provider may (GitHub), so its email list is
// what proves it.
std::vector<LoginChoice> TestAccounts();

// The relay and providers as a browser suite needs them, started by Start.
class Standins {
 public:
  // Starts them, with their certificates from a new test CA, and writes into dir (created when
  // missing): ca.pem (the CA), webgui.pem and webgui-key.pem (a leaf for the sandbox firewall's
  // web GUI: kFirewallHost, localhost, 127.0.0.1, ::1) and standins.json (Description()).
  // Errors: those of the PKI, of starting a server, of writing the files.
  static Result<std::unique_ptr<Standins>> Start(const std::string& dir);
  ~Standins();

  // {"ca", "webguiCert", "webguiKey": paths; "relay": the relay address; "relayPort",
  //  "providersPort", "controlPort": ports; "connectTo": {"host:port": "127.0.0.1:port"} for
  //  every host name served; "providers": the config.json providers member that uses them}.
  json::object Description() const;

  Relay& relay() { return *relay_; }
  Providers& providers() { return *providers_; }

 private:
  Standins() = default;
  // The control endpoint on 127.0.0.1 (plain HTTP, loopback only): POST /relay/down stops the
  // relay (connections refused), POST /relay/up starts it again on the same port.
  void control(http::ResponseWriter& w, http::Request& r);

  std::string dir_;
  std::unique_ptr<http::testing::PKI> pki_;
  std::unique_ptr<Relay> relay_;
  std::unique_ptr<Providers> providers_;
  std::unique_ptr<http::Server> control_;
};

// The options of `serve` after the root and the address: "--ca <pem>" (a CA that the sign-in's
// HTTP client trusts besides the system's) and any number of
// "--connect-to <host>:<port>=<address>:<port>". Errors: "unknown option <arg>",
// "<option> needs a value", "--connect-to: expected host:port=address:port, got <value>".
Result<http::ClientOptions> ServeClientOptions(const std::vector<std::string>& args);

// The arguments of `root` after the folder: the options "--webgui-port <port>",
// "--webgui-cert <pem>" and "--webgui-key <pem>" (both or neither), then users as
// name:email[:disabled[:expires]]. Errors: "unknown option <arg>", "<option> needs a value",
// "--webgui-cert and --webgui-key go together", "user <arg>: expected
// name:email[:disabled[:expires]]".
struct RootArgs {
  SandboxOptions options;
  std::string cert;
  std::string key;
};
Result<RootArgs> ParseRootArgs(const std::vector<std::string>& args);
// MakeOPNsenseRoot, then the web GUI's certificate and key copied into the root when given.
Result<> MakeRoot(const std::string& dir, const RootArgs& args);

// What the administrative commands' programs do in the sandbox: the plugin's admin.php answers
// {"name":"<login>","created":false} for the single user of root's config.xml with that email
// (it creates nobody; with no such user it fails with its message), and "service vantor ..."
// succeeds without doing anything. Any other program fails with "<command>: not in the sandbox".
opnsense::RunResult SandboxRun(const std::string& root, const std::string& program,
                               const std::vector<std::string>& args);

}  // namespace vantor::standins
