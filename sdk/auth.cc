/*
 * Builds and serves the SDK's Auth object. New validates the Config and derives the relay slug,
 * API origin, browser origin, relying-party id and route paths. It then fills in defaults and
 * mounts the endpoints on the Auth's own router, with a 404 handler at "/". The rest reads the
 * session cookie through the session store to find the current user, and implements the me and
 * logout endpoints. Those endpoints answer JSON unless the client asks for HTML. Handlers capture
 * this and use the routes computed in New, so the Auth must outlive every router and handler taken
 * from it.
 */
#include "sdk/auth.h"

#include <set>

#include "lib/base/strings.h"
#include "sdk/url_internal.h"

namespace vantor::sdk {
namespace {

// Removes every trailing slash, so "/auth//" becomes "/auth" and "/" becomes "".
std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

sdk::Routes resolveRoutes(const sdk::Routes& in) {
  // An empty Prefix becomes "/auth", and a Prefix of "/" becomes "", so defaults then start at
  // "/login". pick keeps an explicitly set route as given, without the prefix. For example, Prefix
  // "/x/" yields Login "/x/login" unless Login is set.
  std::string prefix = trimTrailingSlashes(in.Prefix.empty() ? "/auth" : in.Prefix);
  auto pick = [&](const std::string& v, const char* tail) { return v.empty() ? prefix + tail : v; };
  sdk::Routes r;
  r.Prefix = prefix;
  r.Login = pick(in.Login, "/login");
  r.Status = pick(in.Status, "/status");
  r.Me = pick(in.Me, "/me");
  r.Logout = pick(in.Logout, "/logout");
  r.PasskeyRegister = pick(in.PasskeyRegister, "/passkey/register");
  return r;
}

json::object errorBody(const char* code) {
  json::object o;
  o["error"] = code;
  return o;
}

}  // namespace

Auth::~Auth() = default;

vantor::Result<std::shared_ptr<Auth>> Auth::New(Config cfg) {
  if (!cfg.OnIdentity) return ConfigError("OnIdentity is required");
  vantor::Result<std::string> slug = SlugOf(cfg.RelayURL);
  if (!slug) return slug.error();
  std::string api = cfg.APIURL;
  if (api.empty()) {
    vantor::Result<std::string> derived = APIOriginFor(cfg.RelayURL);
    if (!derived) return derived.error();
    api = *derived;
  }
  vantor::Result<relayAddress> addr = relayHost(cfg.RelayURL);
  if (!addr) return addr.error();
  if (addr->scheme != "https" && !cfg.AllowInsecureHTTP) {
    return MakeError("insecure_http",
                     cfg.RelayURL +
                         " uses plain http; LAN attackers can steal sessions. Set "
                         "AllowInsecureHTTP to acknowledge",
                     500);
  }
  sdk::Routes routes = resolveRoutes(cfg.Routes);
  // The set removes duplicates, so two equal routes leave fewer than five entries. "/" is refused
  // because New registers the 404 catch-all there; "" is refused as an empty path.
  std::set<std::string> paths{routes.Login, routes.Status, routes.Me, routes.Logout, routes.PasskeyRegister};
  if (paths.size() != 5 || paths.count("/") > 0 || paths.count("") > 0) {
    return ConfigError("routes must be five distinct paths other than \"/\"");
  }
  std::shared_ptr<Auth> a(new Auth());
  a->hc = cfg.HTTPClient ? cfg.HTTPClient : http::NewClient(http::ClientOptions{});
  a->routes = routes;
  a->store = cfg.Session.Store ? cfg.Session.Store : std::make_shared<MemoryStore>();
  // A TTL of zero or below falls back to 720 hours (30 days).
  a->ttl = cfg.Session.TTL > std::chrono::nanoseconds(0) ? cfg.Session.TTL : std::chrono::hours(720);
  a->cookieName = cfg.Session.CookieName.empty() ? "auth_session" : cfg.Session.CookieName;
  // Derived from the final cookie name, e.g. "auth_session_pending" by default.
  a->pendingName = a->cookieName + "_pending";
  a->client = std::make_shared<RelayClient>(trimTrailingSlashes(api), *slug, a->hc);
  // origin is scheme plus host:port from the relay URL, and rpID is the host alone. redirectURI is
  // always "/oauth/cb" on that origin.
  a->origin = addr->scheme + "://" + addr->hostPort;
  a->rpID = addr->host;
  a->redirectURI = a->origin + "/oauth/cb";
  // cfg is moved only after every value above has been read from it.
  a->cfg = std::move(cfg);
  a->Mount(a->mux);
  a->mux.Handle("/", [](http::ResponseWriter& w, http::Request&) {
    writeJSON(w, 404, errorBody("not_found"));
  });
  return a;
}

void Auth::Mount(http::Router& r) {
  // Wraps a member-function pointer into a handler that captures this. The Auth must outlive any
  // router this is mounted on.
  auto bind = [this](void (Auth::*h)(http::ResponseWriter&, http::Request&)) {
    return [this, h](http::ResponseWriter& w, http::Request& req) { (this->*h)(w, req); };
  };
  r.Handle(routes.Login, bind(&Auth::handleLogin));
  r.Handle(routes.Status, bind(&Auth::handleStatus));
  r.Handle(routes.Me, bind(&Auth::handleMe));
  r.Handle(routes.Logout, bind(&Auth::handleLogout));
  r.Handle(routes.PasskeyRegister, bind(&Auth::handlePasskeyRegister));
}

void Auth::Serve(http::ResponseWriter& w, http::Request& r) const { mux.Serve(w, r); }

http::Handler Auth::Handler() const {
  // Captures this rather than a shared_ptr, so the handler is valid only while the Auth lives.
  return [this](http::ResponseWriter& w, http::Request& r) { mux.Serve(w, r); };
}

vantor::Result<std::optional<SessionRecord>> Auth::session(const http::Request& r) const {
  std::string value = cookieValue(r, cookieName);
  // With no cookie the store is not consulted, and the answer is "no session" rather than an
  // error.
  if (value.empty()) return std::optional<SessionRecord>();
  return store->Get(r.ctx, value);
}

vantor::Result<std::optional<User>> Auth::CurrentUser(const http::Request& r) const {
  vantor::Result<std::optional<SessionRecord>> s = session(r);
  if (!s) return s.error();
  if (!s->has_value()) return std::optional<User>();
  return std::optional<User>((*s)->User);
}

http::Handler Auth::RequireUser(http::Handler next) const {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    vantor::Result<std::optional<User>> u = CurrentUser(r);
    // A store error is treated like a missing user: the request is refused, not failed.
    if (u && u->has_value()) {
      next(w, r);
      return;
    }
    // Only requests whose Accept header mentions text/html are redirected; other clients get 401
    // JSON. The whole request URI is escaped into "return".
    if (r.header.Get("Accept").find("text/html") == std::string::npos) {
      writeJSON(w, 401, errorBody("unauthenticated"));
      return;
    }
    http::Redirect(w, routes.Login + "?return=" + http::QueryEscape(r.RequestURI()), 302);
  };
}

void Auth::handleMe(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") {
    writeJSON(w, 405, errorBody("method_not_allowed"));
    return;
  }
  vantor::Result<std::optional<User>> u = CurrentUser(r);
  // Store errors also answer 401, the same as having no session.
  if (!u || !u->has_value()) {
    writeJSON(w, 401, errorBody("unauthenticated"));
    return;
  }
  writeJSON(w, 200, ToJSON(**u));
}

void Auth::handleLogout(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    writeJSON(w, 405, errorBody("method_not_allowed"));
    return;
  }
  // Refused when an Origin header is present and differs from the request's own origin, so another
  // site cannot sign the user out with a cross-site POST.
  if (!sameOrigin(r)) {
    writeJSON(w, 403, errorBody("cross_origin"));
    return;
  }
  // A failure to delete from the store is ignored; the cookie is cleared either way.
  if (std::string value = cookieValue(r, cookieName); !value.empty()) {
    (void)store->Delete(r.ctx, value);
  }
  // A negative maxAge makes setCookie send Max-Age 0 with an empty value, which deletes the cookie
  // in the browser.
  setCookie(w, r, cookieName, "", -1);
  if (r.header.Get("Accept").find("text/html") == std::string::npos) {
    json::object ok;
    ok["ok"] = true;
    writeJSON(w, 200, ok);
    return;
  }
  // 303 makes the browser follow with GET. no-store keeps the redirect itself out of caches.
  w.header().Set("Cache-Control", "no-store");
  http::Redirect(w, returnURLFor(r), 303);
}

}  // namespace vantor::sdk
