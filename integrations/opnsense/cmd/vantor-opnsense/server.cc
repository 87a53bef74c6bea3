/*
 * Builds and runs the HTTPS sign-in service for an OPNsense firewall. newServer loads the settings
 * and signing key, wires a bridge::SignIn together with its own /signin entry and ready page onto
 * one router, and wraps the router in a request logger. handleSignIn checks the return address and
 * state against OPNsense's config.xml on every request before handing off to SignIn::Start. The
 * sign-in then calls finish, which signs a 60-second RS256 token and redirects back with it.
 * listen binds the port and starts a thread that refreshes the host names; serveAt blocks forever.
 */
#include "integrations/opnsense/cmd/vantor-opnsense/server.h"

#include <re2/re2.h>

#include <thread>

#include "integrations/bridge/files.h"
#include "integrations/bridge/logged.h"
#include "integrations/opnsense/cmd/vantor-opnsense/commands.h"
#include "integrations/opnsense/cmd/vantor-opnsense/main.h"
#include "integrations/opnsense/cmd/vantor-opnsense/opnsense.h"
#include "integrations/opnsense/cmd/vantor-opnsense/text.h"
#include "lib/base/files.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/jose/jws.h"

namespace vantor::opnsense {
namespace {

// Compared byte for byte with the parsed path, so another letter case or a trailing slash refuses
// the request.
constexpr const char* kCallbackPath = "/api/vantor/auth/callback";

// The request log line's attributes: method, host, path, status, remote.
http::Handler logged(http::Handler h) {
  return bridge::Logged(std::move(h), [](const http::Request& r, int status) {
    return std::vector<log::Attr>{{"method", r.method},
                                  {"host", r.host},
                                  {"path", r.path},
                                  {"status", status},
                                  {"remote", r.remoteAddr}};
  });
}

}  // namespace

std::string urlPort(const bridge::URLParts& u) { return u.Port.empty() ? "443" : u.Port; }

bridge::Names hostNames(const std::string& root) {
  bridge::Names names = bridge::Own();
  names.Add("localhost");
  // If config.xml can't be read it is skipped, leaving only the machine's own names, "localhost"
  // and the reverse names.
  if (Result<opnConfig> c = readConfig(root); c) {
    const auto& s = c->System;
    names.Add(s.Hostname);
    // Joined only when both parts are set; "fw" and "example.test" give "fw.example.test", while
    // the domain on its own is never added.
    if (!s.Hostname.empty() && !s.Domain.empty()) names.Add(s.Hostname + "." + s.Domain);
    // Fields splits the list so that runs of spaces don't produce empty names (the tests use two
    // spaces).
    for (const std::string& alt : Fields(s.WebGUI.AltHostnames)) names.Add(alt);
  }
  names.AddReverse();
  return names;
}

// Pages and certificates are set up first; the config must load and have a Slug before the key is
// read, and any failure returns before routes exist.
Result<std::unique_ptr<server>> server::newServer(const std::string& root,
                                                  std::shared_ptr<http::Client> client) {
  std::unique_ptr<server> s(new server());
  s->root = root;
  std::string gui = JoinPath(root, "usr/local/etc/lighttpd_webgui");
  s->dir = settingsDir(root);
  s->pages = std::make_shared<const bridge::Pages>(bridge::NewPages(productName, mainTexts()));
  // The service presents the web GUI's own certificate pair.
  s->certs = std::make_unique<http::Certs>(std::vector<std::pair<std::string, std::string>>{
      {JoinPath(gui, "cert.pem"), JoinPath(gui, "key.pem")}});
  Result<config> cfg = loadConfig(s->dir);
  if (!cfg) return cfg.error();
  s->cfg = std::move(*cfg);
  if (s->cfg.Slug.empty()) return Error("not set up: run vantor-opnsense setup");
  Result<jose::Key> key = bridge::LoadKey(JoinPath(s->dir, "result.key"));
  if (!key) return key.error();
  s->key = std::move(*key);
  // root is captured by value, so the refresh never touches the server object.
  s->hosts = bridge::NewHosts([root] { return hostNames(root); });
  // The callbacks below capture this raw pointer; they live in signIn and router, which the server
  // owns, and the unique_ptr keeps the address fixed when it is moved.
  server* self = s.get();
  bridge::SignInConfig sc;
  sc.Dir = s->dir;
  sc.Relay = s->cfg.relay();
  sc.Providers = s->cfg.Providers;
  sc.HTTPClient = std::move(client);
  sc.Pages = s->pages;
  sc.Cookie = "opnsense";
  sc.Device = "OPNsense";
  // config.xml is reread for every lookup, so account changes in OPNsense apply without a restart;
  // an unreadable file logs and refuses the account.
  sc.Account = [root, self](const std::string& email) -> std::pair<std::string, bool> {
    Result<opnConfig> c = readConfig(root);
    if (!c) {
      log::Error("config.xml", {{"err", c.error().Text()}});
      return {"", false};
    }
    return c->account(email, self->now());
  };
  sc.Finish = [self](http::ResponseWriter& w, http::Request& r, const bridge::Flow& f) {
    self->finish(w, r, f);
  };
  Result<std::unique_ptr<bridge::SignIn>> signIn = bridge::SignIn::NewSignIn(std::move(sc));
  if (!signIn) return signIn.error();
  s->signIn = std::move(*signIn);
  s->signIn->Mount(s->router);
  s->router.Handle("GET /signin",
                   [self](http::ResponseWriter& w, http::Request& r) { self->handleSignIn(w, r); });
  // "{$}" matches only "/" exactly, so other paths such as "/x" get 404.
  s->router.Handle("GET /{$}", [self](http::ResponseWriter& w, http::Request&) {
    self->pages->Render(w, 200, "message",
                        {{"Message", self->pages->Text("ready")}, {"Bad", false}, {"Back", ""}});
  });
  // Wrapping the whole router gives one log line per request, including 404 and 405 answers.
  s->mux = logged(s->router.AsHandler());
  return s;
}

void server::handleSignIn(http::ResponseWriter& w, http::Request& r) {
  http::Values q = r.Query();
  request req{q.Get("redirect_uri"), q.Get("state")};
  // Read on each request; if it fails the port is "", which urlPort never returns, so every entry
  // is refused.
  Result<opnConfig> c = readConfig(root);
  std::string port = c ? c->webPort() : "";
  // Compiled once on first use and shared by all later requests.
  static const RE2 kState(statePattern, RE2::Quiet);
  std::optional<bridge::URLParts> u = hosts->URL(req.Redirect);
  bool ok = u && u->Scheme == "https" && urlPort(*u) == port && u->Path == kCallbackPath &&
            u->Query.empty() && u->Fragment.empty() && RE2::FullMatch(req.State, kState);
  if (!ok) {
    // Logs only whether a state was given, never its value.
    log::Warn("sign-in request refused", {{"redirect_uri", req.Redirect},
                                          {"state", !req.State.empty()},
                                          {"web_gui_port", port},
                                          {"allowed_hosts", hosts->List()}});
    pages->Render(w, 400, "message",
                  {{"Message", pages->Text("invalidRequest")}, {"Bad", true}, {"Back", ""}});
    return;
  }
  // req travels with the flow as std::any, and finish casts it back.
  signIn->Start(w, r, req.Redirect, std::any(req));
}

void server::finish(http::ResponseWriter& w, http::Request&, const bridge::Flow& f) {
  // A pointer any_cast yields nullptr, not an exception, if Data holds another type.
  const request* req = std::any_cast<request>(&f.Data);
  VT_CHECK(req != nullptr);
  Result<std::string> token = result(f.User, req->State);
  if (!token) {
    log::Error("sign", {{"err", token.error().Text()}});
    pages->Render(w, 500, "message",
                  {{"Message", pages->Text("error")}, {"Bad", true}, {"Back", f.Back}});
    return;
  }
  // The fragment is cut before the query, so "cb?" becomes "cb?result=<token>" and no "?" is
  // doubled.
  std::string base = req->Redirect.substr(0, req->Redirect.find('#'));
  base = base.substr(0, base.find('?'));
  http::Redirect(w, base + "?result=" + http::QueryEscape(*token), 302);
}

Result<std::string> server::result(const std::string& user, const std::string& state) {
  // Whole seconds: 1800000000.9 s gives iat 1800000000 and exp 1800000060.
  int64_t t = UnixSeconds(now());
  json::object payload;
  payload["exp"] = t + 60;
  payload["iat"] = t;
  payload["state"] = state;
  payload["sub"] = user;
  // key was set by newServer before the server was returned, so dereferencing it here is defined.
  return jose::Sign("RS256", *key, json::object{{"typ", "JWT"}}, json::Marshal(payload));
}

Result<std::unique_ptr<listening>> listen(const std::string& root, const std::string& address,
                                          std::shared_ptr<http::Client> client) {
  Result<std::unique_ptr<server>> s = server::newServer(root, std::move(client));
  if (!s) return s.error();
  auto l = std::make_unique<listening>();
  l->srv = std::move(*s);
  // Bound before anything else runs, so a port in use ends the command with nothing left behind.
  std::shared_ptr<server> srv = l->srv;
  auto https = http::Server::Start(
      address, [srv](http::ResponseWriter& w, http::Request& q) { srv->ServeHTTP(w, q); },
      srv->certs.get());
  // Returning here destroys l before the refresh thread is ever started.
  if (!https) return https.error();
  l->https = std::move(*https);
  // jthread requests a stop through stop and joins when listening is destroyed.
  l->keep = std::jthread(
      [srv](const std::stop_token& stop) { srv->hosts->Keep(std::chrono::seconds(60), stop); });
  log::Info("listening", {{"browser", address},
                          {"relay", srv->cfg.relay()},
                          {"app_url", srv->cfg.AppURL},
                          {"hosts", srv->hosts->List()}});
  return l;
}

Result<> serveAt(const std::string& root, const std::string& address,
                 std::shared_ptr<http::Client> client) {
  Result<std::unique_ptr<listening>> l = listen(root, address, std::move(client));
  if (!l) return l.error();
  // l stays in scope for the loop, keeping the listener and the refresh alive.
  while (true)
    std::this_thread::sleep_for(std::chrono::hours(24));  // serves until the process ends
}

Result<> serve(const std::string& root) { return serveAt(root, ":" + std::string(portText)); }

}  // namespace vantor::opnsense
