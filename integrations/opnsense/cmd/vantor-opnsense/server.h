// The service: assembly from the settings folder, OPNsense's configuration and the web GUI's
// certificate; the routes; the sign-in entry that accepts only OPNsense's own callback on this
// firewall; the result token; the request log. All fields are set once by newServer and read
// concurrently afterwards (the host set, the certificate source and the flow table guard their
// own state).
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "integrations/bridge/hosts.h"
#include "integrations/bridge/pages.h"
#include "integrations/bridge/signin.h"
#include "integrations/opnsense/cmd/vantor-opnsense/config.h"
#include "lib/base/time.h"
#include "lib/http/client.h"
#include "lib/http/server.h"
#include "lib/jose/key.h"

namespace vantor::opnsense {

// What the sign-in entry attaches to a flow.
struct request {
  std::string Redirect;
  std::string State;
};

// "^[A-Za-z0-9_-]{16,128}$"
inline constexpr const char* statePattern = "^[A-Za-z0-9_-]{16,128}$";

// The port written in a return address's host part, else "443".
std::string urlPort(const bridge::URLParts& u);

// The firewall's own names and addresses: the machine's, "localhost", OPNsense's host name,
// host name + domain and alternative host names, and the reverse names of the addresses.
bridge::Names hostNames(const std::string& root);

class server {
 public:
  // Errors: loadConfig's, "not set up: run vantor-opnsense setup", LoadKey's, NewSignIn's.
  // client: the HTTP client of the sign-in (none: the SDK's default).
  static Result<std::unique_ptr<server>> newServer(const std::string& root,
                                                   std::shared_ptr<http::Client> client);
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) { mux(w, r); }

  void handleSignIn(http::ResponseWriter& w, http::Request& r);
  void finish(http::ResponseWriter& w, http::Request& r, const bridge::Flow& f);
  Result<std::string> result(const std::string& user, const std::string& state);

  std::string root;
  std::string dir;
  config cfg;
  std::optional<jose::Key> key;
  std::shared_ptr<const bridge::Pages> pages;
  std::unique_ptr<bridge::SignIn> signIn;
  std::unique_ptr<bridge::Hosts> hosts;
  std::unique_ptr<http::Certs> certs;
  Clock now = Now;
  http::Handler mux;

 private:
  server() = default;
  http::Router router;
};

// A started service: its port is bound and answering, its host set refreshed every minute.
// Destroying it stops the listener, then the refresh.
struct listening {
  std::shared_ptr<server> srv;
  std::jthread keep;
  std::unique_ptr<http::Server> https;
  uint16_t Port() const { return https->Port(); }
};

// Makes the server, binds address ("host:port", ":port"), starts the host refresh and logs
// "listening". Errors: newServer's, or "listen tcp <address>: <reason>" (nothing left running).
// client: the sign-in's HTTP client (none: the SDK's default); only tests and development tools
// pass one.
Result<std::unique_ptr<listening>> listen(const std::string& root, const std::string& address,
                                          std::shared_ptr<http::Client> client = nullptr);

// The HTTPS service on address (":7443" for serve), until the process ends; returns only
// listen's error.
Result<> serveAt(const std::string& root, const std::string& address,
                 std::shared_ptr<http::Client> client = nullptr);

}  // namespace vantor::opnsense
