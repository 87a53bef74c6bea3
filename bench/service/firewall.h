// The service under measurement and what it talks to: a sandbox firewall (OPNsense's files, the
// web GUI certificate of a throw-away CA, settings with the stand-in relay and Google managed by
// it), the stand-in relay and providers in this process, and the service itself in a child
// process (bench_service) so that its CPU time and memory are its own. A Browser speaks TLS to
// the service, trusting the CA, and keeps its cookies. SignIn carries out one whole sign-in and
// checks the result token OPNsense's callback receives. One thread drives a Firewall.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "bench/service/process.h"
#include "lib/base/error.h"
#include "lib/http/client.h"
#include "lib/http/testing/pki.h"
#include "lib/jose/key.h"
#include "standins/providers.h"
#include "standins/relay.h"

namespace vantor::bench {

// Writes a sandbox firewall below root with alice@example.test as an active user, the web GUI
// certificate copied from certFile and keyFile, and settings for slug "acme" at relay.
// Errors: those of the sandbox, of reading the certificate files and of writing the settings.
Result<> MakeFirewall(const std::string& root, const std::string& certFile,
                      const std::string& keyFile, const std::string& relay);

// An HTTPS client at origin that keeps cookies; a fresh one opens fresh TLS connections.
class Browser {
 public:
  Browser(std::string origin, const http::ClientOptions& opts);
  // Errors: the client's.
  Result<http::ClientResponse> Get(const std::string& target);
  Result<http::ClientResponse> Post(const std::string& target, const http::Values& form);

  std::map<std::string, std::string> jar;

 private:
  Result<http::ClientResponse> send(const std::string& method, const std::string& target,
                                    const std::string& body);
  std::string origin_;
  std::shared_ptr<http::Client> client_;
};

class Firewall {
 public:
  // The sandbox in a new folder under /tmp and the stand-ins, on loopback. The service is not
  // started yet. Errors: those of the PKI, the sandbox and the stand-ins.
  static Result<std::unique_ptr<Firewall>> New();
  ~Firewall();  // ends the service, removes the folder

  // Starts serviceBinary on 127.0.0.1:0 and waits (up to 20 s) for its port. Returns the time
  // from the spawn to the port line, which the service prints once it has logged "listening".
  // Errors: "spawn ...", "service did not report its port: <its standard error>".
  Result<std::chrono::nanoseconds> StartService(const std::string& serviceBinary);
  void StopService() { service_.reset(); }
  Child& Service() { return *service_; }
  uint16_t Port() const { return port_; }
  // A browser for the running service, with no cookies.
  std::unique_ptr<Browser> NewBrowser() const;

  // One sign-in with Google through the relay, from /signin to OPNsense's callback: a browser
  // that was never here declines the passkey offer (its cookies then say so); a returning one
  // goes straight to the callback. The result token must verify with the service's key and name
  // alice and the state. Errors: "<step>: <what was wrong>".
  Result<> SignIn(Browser& b);

 private:
  Firewall() = default;
  Result<> proveWithGoogle();
  Result<> checkResult(const http::ClientResponse& at, const std::string& state);

  std::string root_;
  std::unique_ptr<http::testing::PKI> pki_;
  std::unique_ptr<standins::Relay> relay_;
  std::unique_ptr<standins::Providers> idps_;
  std::optional<Child> service_;
  uint16_t port_ = 0;
  std::optional<jose::Key> resultKey_;
  int signIns_ = 0;
};

}  // namespace vantor::bench
