// The bridge's sign-in coordinator. One browser sign-in is a `Flow`: a record kept in memory for
// at most ten minutes under a random id; the browser carries the id from page to page, and a flow
// cookie set at the start binds the flow to that browser. `SignIn` owns the SDK
// object and drives it in-process (its endpoints are never on the public router): it opens the
// relay transaction, completes it, maps the proven identity to an account through the caller's
// `Account`, refuses or finishes, offers a passkey, and serves one-time enrolment links.
// The product-specific parts (cookie prefix, device name, texts, account rule, finishing step)
// come from `SignInConfig`.
// Threads: handlers run concurrently; `mu` guards the flow table and the fields of a flow that
// change after creation (User, Email, Provider, refused). `mu` is never held while the SDK, the
// passkey store or Finish is called.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "integrations/bridge/pages.h"
#include "integrations/bridge/passkeys.h"
#include "integrations/bridge/relay.h"
#include "lib/base/time.h"
#include "lib/http/client.h"
#include "lib/http/http.h"
#include "sdk/auth.h"

namespace vantor::bridge {

// One sign-in attempt of one browser.
struct Flow {
  std::string ID;        // 48 lowercase hex characters
  std::string Back;      // the calling web GUI's origin: scheme "://" host[:port]
  std::any Data;         // the caller's data, handed back through Finish
  std::string User;      // the account name once a proof was mapped
  std::string Email;     // the mapped subject
  std::string Provider;  // provider id of the proof, "passkey" for a passkey
  SysTime exp;           // creation + 10 minutes, never extended
  std::string refused;   // the subject Account refused
  std::string browser;   // the flow cookie given to the browser that started it (fixed at Start)
};

// The request-scoped key under which the status call carries the flow to onIdentity.
struct flowKey {
  using Value = Flow;
};

struct SignInConfig {
  std::string Dir;    // settings folder: passkeys.json, session.key, links/, <id>.p8
  std::string Relay;  // the relay's base URL
  ProviderList Providers;
  std::shared_ptr<http::Client> HTTPClient;  // none: the SDK's default client
  std::shared_ptr<const bridge::Pages> Pages;
  std::string Cookie;  // prefix of every cookie name ("opnsense")
  std::string Device;  // name of the target system in log lines ("OPNsense")
  // (account name, active) for a proven email or a passkey's user id.
  std::function<std::pair<std::string, bool>(const std::string& subject)> Account;
  // How a user is shown in log lines and on the refused page; none: unchanged.
  std::function<std::string(const std::string&)> Label;
  // Completes a successful sign-in (answers the browser).
  std::function<void(http::ResponseWriter&, http::Request&, const Flow&)> Finish;
};

class SignIn {
 public:
  // Opens the session key file (made when missing), turns the providers into the SDK's settings
  // (this may write <id>.p8 files) and builds the SDK. Errors: those of the session key file,
  // "provider id %q", a failed key file write, and the SDK's configuration errors (for example a
  // relay address that is not https).
  static Result<std::unique_ptr<SignIn>> NewSignIn(SignInConfig cfg);

  // "GET /done", "GET /retry", "POST /passkey", "GET /passkey/done", "GET /passkey/add",
  // "POST /passkey/add".
  void Mount(http::Router& r);
  // Opens a flow for a checked redirect (an absolute URL) and sends the browser to the relay.
  void Start(http::ResponseWriter& w, http::Request& r, const std::string& redirect, std::any data);

  // --- Internal operations, public for the bridge's own tests. ---
  std::shared_ptr<Flow> flow(const std::string& id);
  // The live flow with this id when the request carries the flow cookie of the browser that
  // started it; a flow id alone, seen in an address or a log, finishes nothing.
  std::shared_ptr<Flow> bound(const http::Request& r, const std::string& id);
  std::optional<Flow> drop(const std::string& id);
  void finish(http::ResponseWriter& w, http::Request& r, const std::string& id);
  static bool hasCookie(const http::Request& r, const std::string& name);
  void start(http::ResponseWriter& w, http::Request& r, const Flow& f);
  json::object sdk(http::ResponseWriter& w, const http::Request& r, const std::string& method,
                   const std::string& path, const http::Values* params);
  Result<std::optional<sdk::User>> onIdentity(const Context& ctx, const sdk::Identity& id);
  std::string registerPasskey(http::ResponseWriter& w, http::Request& r, const std::string& email,
                              const std::string& returnPath);

  void handleDone(http::ResponseWriter& w, http::Request& r);
  void handleRetry(http::ResponseWriter& w, http::Request& r);
  void handleOffer(http::ResponseWriter& w, http::Request& r);
  void handlePasskeyDone(http::ResponseWriter& w, http::Request& r);
  void handleLinkPage(http::ResponseWriter& w, http::Request& r);
  void handleLink(http::ResponseWriter& w, http::Request& r);

  const SignInConfig c;
  std::shared_ptr<sdk::Auth> Auth;
  std::shared_ptr<sdk::CookieStore> Store;
  std::shared_ptr<Passkeys> PK;
  Clock Now = vantor::Now;

 private:
  explicit SignIn(SignInConfig cfg) : c(std::move(cfg)) {}
  void prune();  // caller holds mu
  void expiredPage(http::ResponseWriter& w);
  std::string label(const std::string& s) const { return c.Label ? c.Label(s) : s; }

  std::mutex mu;
  std::map<std::string, std::shared_ptr<Flow>> flows;
};

}  // namespace vantor::bridge
