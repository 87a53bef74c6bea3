// The SDK's sign-in object. A relying service builds one `Auth` with New from a `Config`, serves
// its endpoints (login, status, me, logout, passkey registration) and supplies `OnIdentity`,
// which turns a proven identity into a signed-in `User` or refuses it (no user, no error).
// Everything else happens inside: the relay API, OAuth and passkey verification, sessions.
// Every endpoint answers JSON with "no-store" caching; failures never escape as transport errors.
// Threads: the configuration, routes and clients are read-only after New; `mu` guards the pending
// transactions and the caches and is held only around map access, never across a network call;
// the provider table has a lock of its own held while a table is built.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/json.h"
#include "lib/base/time.h"
#include "lib/http/client.h"
#include "lib/http/http.h"
#include "sdk/client.h"
#include "sdk/errors.h"
#include "sdk/passkeys.h"
#include "sdk/providers.h"
#include "sdk/session.h"

namespace vantor::jose {
class RemoteKeySet;
}

namespace vantor::sdk {

// What a login method proved.
struct Identity {
  std::string Provider;  // provider id, or "passkey"
  std::string Sub;
  std::string Email;
  std::optional<bool> EmailVerified;
  std::string Name;
  std::string Picture;
  std::string CredentialID;
  json::object Raw;
};

using OnIdentityFunc =
    std::function<vantor::Result<std::optional<User>>(const Context& ctx, const Identity& id)>;
using AfterLoginFunc = std::function<void(const Context& ctx, const User& u, const Identity& id)>;

struct SessionConfig {
  std::chrono::nanoseconds TTL{0};       // 720 hours when zero or below
  std::shared_ptr<SessionStore> Store;   // a new MemoryStore when empty
  std::string CookieName;                // "auth_session" when empty
};

struct Routes {
  std::string Prefix;  // "/auth"; trailing "/" removed
  std::string Login;   // prefix + "/login"
  std::string Status;  // prefix + "/status"
  std::string Me;      // prefix + "/me"
  std::string Logout;  // prefix + "/logout"
  std::string PasskeyRegister;  // prefix + "/passkey/register"
};

struct PasskeyConfig {
  std::shared_ptr<PasskeyStore> Store;
  std::function<std::string(const User&)> UserName;  // optional
};

struct Config {
  std::string RelayURL;
  std::string APIURL;
  std::map<std::string, Provider> Providers;
  OnIdentityFunc OnIdentity;
  AfterLoginFunc AfterLogin;
  SessionConfig Session;
  sdk::Routes Routes;
  std::string Message;
  std::optional<PasskeyConfig> Passkeys;
  std::shared_ptr<http::Client> HTTPClient;  // a client with a 15-second timeout when empty
  bool AllowInsecureHTTP = false;
};

// The slug of a relay address: the first label of "<slug>.login.<domain>", or the whole host of
// a custom domain. Errors "config" (500): "%q is not a URL", "cannot derive the service slug from
// %s; it must be https://<slug>.login.<domain> or your custom domain" (an IP address).
vantor::Result<std::string> SlugOf(const std::string& relayURL);
// The API origin: "https://api.<domain>[:port]", or the relay's own origin for a custom domain.
// Errors "config": "%q is not a URL", "cannot derive the API origin from %s; pass APIURL".
vantor::Result<std::string> APIOriginFor(const std::string& relayURL);

// One offered method's private half.
struct pendingMethod {
  std::string kind;  // "oauth" or "passkey"
  std::string provider;
  std::string mode;
  std::string state;
  std::string nonce;
  std::string verifier;
  std::string action;
  std::string challenge;
  std::string userID;
};

struct pendingTxn {
  std::string txnID;
  SysTime expires;
  std::vector<pendingMethod> methods;
};

class Auth {
 public:
  // Builds an Auth; the first failing check is returned: "OnIdentity is required", the slug and
  // API origin errors, "insecure_http" (500) "%s uses plain http; LAN attackers can steal
  // sessions. Set AllowInsecureHTTP to acknowledge".
  static vantor::Result<std::shared_ptr<Auth>> New(Config cfg);
  ~Auth();

  // Registers the five endpoints on r under their exact paths, for every method.
  void Mount(http::Router& r);
  // The Auth's own router: the five endpoints and a catch-all 404 {"error":"not_found"}.
  void Serve(http::ResponseWriter& w, http::Request& r) const;
  http::Handler Handler() const;
  const RelayClient& Client() const { return *client; }

  // The signed-in user of a request, or nullopt; the error of the session store.
  vantor::Result<std::optional<User>> CurrentUser(const http::Request& r) const;
  // Lets only signed-in requests through: others get 401 {"error":"unauthenticated"}, or a 302 to
  // the login route with "?return=" when they accept text/html.
  http::Handler RequireUser(http::Handler next) const;

  // Read-only views for the service and tests.
  const std::string& Origin() const { return origin; }
  const std::string& RPID() const { return rpID; }
  const std::string& RedirectURI() const { return redirectURI; }
  const sdk::Routes& ResolvedRoutes() const { return routes; }
  const std::string& CookieName() const { return cookieName; }
  const std::string& PendingName() const { return pendingName; }
  std::chrono::nanoseconds TTL() const { return ttl; }
  SessionStore& Store() const { return *store; }

  // --- Internal operations, public so that the SDK's own tests can reach them. ---

  // Providers (providers.cc): the memoised table of configured providers (rebuilt at most once
  // an hour while builds succeed), one provider's resolution, OIDC discovery with its cache.
  vantor::Result<std::shared_ptr<const std::map<std::string, resolved>>> providerTable(const Context& ctx);
  vantor::Result<resolved> resolveProvider(const Context& ctx, const std::string& id,
                                           const ProviderInfo* info, const Provider& provider);
  vantor::Result<std::map<std::string, std::string>> discover(const Context& ctx, const std::string& issuer);

  // OAuth code flow (oauth.cc).
  vantor::Result<tokenResponse> exchangeCode(const Context& ctx, const resolved& p, const std::string& code,
                                             const std::string& verifier, const std::string& redirectURI);
  vantor::Result<std::string> clientSecretFor(const resolved& p);

  // Token and userinfo checks (tokens.cc).
  std::shared_ptr<jose::RemoteKeySet> keySet(const std::string& url);
  vantor::Result<json::object> verifyIDToken(const Context& ctx, const resolved& p, const std::string& token,
                                             const std::string& audience, const std::string& nonce);
  vantor::Result<Identity> oauth2Identity(const Context& ctx, const resolved& p, const std::string& token);
  vantor::Result<> getJSON(const Context& ctx, const std::string& url, const std::string& token,
                           json::value& dest);

  // Login, status and registration (login.cc, status.cc, register.cc).
  void startTxn(http::ResponseWriter& w, http::Request& r, std::vector<MethodReq> methods,
                std::vector<pendingMethod> pendingMethods);
  std::shared_ptr<pendingTxn> takePending(const std::string& id);
  void dropPending(const std::string& id);
  vantor::Result<Identity> identityOf(const Context& ctx, const TxnResult& result, const pendingMethod& m);
  vantor::Result<> issueSession(http::ResponseWriter& w, http::Request& r, const User& u);
  void finishRegistration(http::ResponseWriter& w, http::Request& r, const TxnResult& result,
                          const pendingMethod& m);

  // The clock of the caches' lifetimes (provider table, client secrets); tests move it.
  void SetClockForTest(Clock c) { now = std::move(c); }

 private:
  Auth() = default;

  // Endpoints.
  void handleLogin(http::ResponseWriter& w, http::Request& r);
  void handleStatus(http::ResponseWriter& w, http::Request& r);
  void handleMe(http::ResponseWriter& w, http::Request& r);
  void handleLogout(http::ResponseWriter& w, http::Request& r);
  void handlePasskeyRegister(http::ResponseWriter& w, http::Request& r);

  // Sessions.
  vantor::Result<std::optional<SessionRecord>> session(const http::Request& r) const;

  Config cfg;
  std::shared_ptr<RelayClient> client;
  std::shared_ptr<http::Client> hc;
  std::shared_ptr<SessionStore> store;
  std::chrono::nanoseconds ttl{0};
  std::string cookieName;
  std::string pendingName;
  sdk::Routes routes;
  http::Router mux;
  std::string origin;
  std::string redirectURI;
  std::string rpID;
  Clock now = Now;

  mutable std::mutex mu;
  std::map<std::string, std::map<std::string, std::string>> discovery;
  std::map<std::string, std::shared_ptr<jose::RemoteKeySet>> keySets;
  struct mintedSecret {
    std::string jwt;
    SysTime at;
  };
  std::map<std::string, mintedSecret> secrets;
  std::map<std::string, std::shared_ptr<pendingTxn>> pending;

  struct memo {
    std::mutex mu;
    SysTime at{};
    std::shared_ptr<const std::map<std::string, resolved>> val;
    bool ok = false;
  };
  memo table;
};

// Shared routines of the endpoints.
// Writes status and the JSON of v (map-shaped answers sorted by key) with "no-store".
void writeJSON(http::ResponseWriter& w, int status, const json::value& v);
// {"status":"error","error":code,"message":text}: a RelayError answers 503 when transient, else
// 400; an sdk Error 500; anything else 503 "temporarily_unavailable".
void failure(http::ResponseWriter& w, const vantor::Error& err);
// Control characters to blanks, runs of white space to one blank, at most 200 bytes, trimmed.
std::string cleanMessage(std::string_view text);
// "https" (TLS, or X-Forwarded-Proto exactly "https") or "http", "://", the Host as received.
std::string requestOrigin(const http::Request& r);
// No Origin header, or one equal to requestOrigin.
bool sameOrigin(const http::Request& r);
// Adds a Set-Cookie: Path "/", HttpOnly, SameSite=Lax, Secure over TLS (or forwarded https),
// Max-Age = maxAge seconds (negative: 0, delete).
void setCookie(http::ResponseWriter& w, const http::Request& r, const std::string& name,
               const std::string& value, int64_t maxAge);
// Where the relay sends the browser back: the "return" query value, else the Referer, when it
// is on the request's own origin (a path starting with one "/" is resolved against it; at most
// 500 bytes); else the origin itself.
std::string returnURLFor(const http::Request& r);
// The first cookie of that name; "" when none or name is empty.
std::string cookieValue(const http::Request& r, const std::string& name);

}  // namespace vantor::sdk
