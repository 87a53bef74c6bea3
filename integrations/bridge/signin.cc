#include "integrations/bridge/signin.h"

#include <boost/url/parse.hpp>

#include "lib/base/files.h"
#include "lib/base/log.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/jose/idtoken.h"

namespace vantor::bridge {
namespace {

constexpr auto kFlowLife = std::chrono::minutes(10);

// The host name of an origin, without port and IPv6 brackets.
std::string hostOf(const std::string& origin) {
  auto u = boost::urls::parse_uri(origin);
  if (!u) return "";
  std::string host(u->encoded_host());
  if (host.size() > 1 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return host;
}

// The cookie that binds a flow to the browser that started it. It lives as long as a flow.
http::Cookie flowCookie(const std::string& prefix, const std::string& value) {
  http::Cookie c;
  c.name = prefix + "_flow";
  c.value = value;
  c.path = "/";
  c.maxAge = std::chrono::duration_cast<std::chrono::seconds>(kFlowLife).count();
  c.secure = true;
  c.httpOnly = true;
  c.sameSite = http::SameSite::kLax;
  return c;
}

std::string statusOf(const json::object& answer) {
  const json::value* v = answer.if_contains("status");
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "";
}

}  // namespace

Result<std::unique_ptr<SignIn>> SignIn::NewSignIn(SignInConfig cfg) {
  std::unique_ptr<SignIn> s(new SignIn(std::move(cfg)));
  s->PK = std::make_shared<Passkeys>(JoinPath(s->c.Dir, "passkeys.json"));
  auto store = sdk::NewCookieStoreFromFile(JoinPath(s->c.Dir, "session.key"));
  if (!store) return store.error();
  s->Store = *store;
  auto providers = Providers(s->c.Dir, s->c.Providers);
  if (!providers) return providers.error();
  sdk::Config sc;
  sc.RelayURL = s->c.Relay;
  sc.Providers = std::move(*providers);
  SignIn* self = s.get();
  sc.OnIdentity = [self](const Context& ctx, const sdk::Identity& id) {
    return self->onIdentity(ctx, id);
  };
  sc.Session.TTL = kFlowLife;
  sc.Session.Store = s->Store;
  sc.Session.CookieName = s->c.Cookie + "_session";
  sc.Passkeys = sdk::PasskeyConfig{s->PK, [](const sdk::User& u) { return u.Email; }};
  sc.HTTPClient = s->c.HTTPClient;
  auto auth = sdk::Auth::New(std::move(sc));
  if (!auth) return auth.error();
  s->Auth = *auth;
  return s;
}

void SignIn::Mount(http::Router& r) {
  auto bind = [this](void (SignIn::*h)(http::ResponseWriter&, http::Request&)) {
    return [this, h](http::ResponseWriter& w, http::Request& req) { (this->*h)(w, req); };
  };
  r.Handle("GET /done", bind(&SignIn::handleDone));
  r.Handle("GET /retry", bind(&SignIn::handleRetry));
  r.Handle("POST /passkey", bind(&SignIn::handleOffer));
  r.Handle("GET /passkey/done", bind(&SignIn::handlePasskeyDone));
  r.Handle("GET /passkey/add", bind(&SignIn::handleLinkPage));
  r.Handle("POST /passkey/add", bind(&SignIn::handleLink));
}

void SignIn::prune() {
  SysTime now = Now();
  std::erase_if(flows, [&](const auto& kv) { return kv.second->exp < now; });
}

std::shared_ptr<Flow> SignIn::flow(const std::string& id) {
  if (id.empty()) return nullptr;
  std::lock_guard lock(mu);
  prune();
  auto it = flows.find(id);
  return it == flows.end() ? nullptr : it->second;
}

std::shared_ptr<Flow> SignIn::bound(const http::Request& r, const std::string& id) {
  std::shared_ptr<Flow> f = flow(id);
  if (!f) return nullptr;
  std::optional<std::string> cookie = r.CookieValue(c.Cookie + "_flow");
  if (!cookie || !jose::ConstantTimeEqual(*cookie, f->browser)) return nullptr;
  return f;
}

std::optional<Flow> SignIn::drop(const std::string& id) {
  std::lock_guard lock(mu);
  auto it = flows.find(id);
  if (it == flows.end()) return std::nullopt;
  Flow copy = *it->second;
  flows.erase(it);
  if (copy.exp < Now()) return std::nullopt;
  return copy;
}

void SignIn::expiredPage(http::ResponseWriter& w) {
  c.Pages->Render(w, 400, "message",
                  {{"Message", c.Pages->Text("expired")}, {"Bad", true}, {"Back", ""}});
}

void SignIn::finish(http::ResponseWriter& w, http::Request& r, const std::string& id) {
  std::optional<Flow> f = drop(id);
  if (f && !f->User.empty()) {
    c.Finish(w, r, *f);
    return;
  }
  expiredPage(w);
}

bool SignIn::hasCookie(const http::Request& r, const std::string& name) {
  return !name.empty() && r.CookieValue(name).has_value();
}

void SignIn::Start(http::ResponseWriter& w, http::Request& r, const std::string& redirect,
                   std::any data) {
  auto f = std::make_shared<Flow>();
  f->ID = Random();
  if (auto u = boost::urls::parse_uri(redirect)) {
    f->Back = AsciiLower(u->scheme()) + "://" + std::string(u->encoded_host_and_port());
  }
  f->Data = std::move(data);
  f->exp = Now() + kFlowLife;
  f->browser = Random();
  w.header().Add("Set-Cookie", flowCookie(c.Cookie, f->browser).String());
  {
    std::lock_guard lock(mu);
    prune();
    flows[f->ID] = f;
  }
  start(w, r, *f);
}

void SignIn::start(http::ResponseWriter& w, http::Request& r, const Flow& f) {
  http::Values params;
  params.Set("return", "/done?flow=" + f.ID);
  params.Set("message", ReplaceAll(c.Pages->Text("relayMessage"), "{host}", hostOf(f.Back)));
  json::object answer = sdk(w, r, "GET", "/auth/login", &params);
  const json::value* url = answer.if_contains("url");
  if (url != nullptr && url->is_string() && !url->get_string().empty()) {
    http::Redirect(w, std::string(url->get_string()), 302);
    return;
  }
  log::Error("relay transaction failed", {{"answer", json::Marshal(answer)}});
  c.Pages->Render(w, 503, "message",
                  {{"Message", c.Pages->Text("error")}, {"Bad", true}, {"Back", f.Back}});
}

json::object SignIn::sdk(http::ResponseWriter& w, const http::Request& r, const std::string& method,
                         const std::string& path, const http::Values* params) {
  http::Request copy = r;
  copy.method = method;
  copy.path = path;
  copy.rawPath = path;
  copy.rawQuery = params != nullptr ? params->Encode() : "";
  copy.header.Set("Accept", "application/json");
  http::Recorder rec;
  Auth->Serve(rec, copy);
  for (const std::string& line : rec.headers().Values("Set-Cookie"))
    w.header().Add("Set-Cookie", line);
  Result<json::value> v = json::Parse(rec.body());
  if (v && v->is_object()) return v->get_object();
  return json::object{};
}

Result<std::optional<sdk::User>> SignIn::onIdentity(const Context& ctx, const sdk::Identity& id) {
  std::shared_ptr<Flow> f = ctx.Get<flowKey>();
  std::string subject;
  if (id.Provider == "passkey") {
    subject = id.Sub;
  } else if (id.EmailVerified.value_or(false)) {
    subject = ToLower(TrimSpace(id.Email));
  }
  if (!f || subject.empty()) {
    log::Warn("sign-in refused: no verified email", {{"provider", id.Provider}});
    return std::optional<sdk::User>();
  }
  auto [name, ok] = c.Account(subject);
  std::lock_guard lock(mu);
  if (ok) {
    f->User = name;
    f->Email = subject;
    f->Provider = id.Provider;
    f->refused.clear();
    log::Info("signed in", {{"user", label(name)}, {"provider", id.Provider}});
    sdk::User u;
    u.Sub = subject;
    u.Email = subject;
    return std::optional<sdk::User>(std::move(u));
  }
  f->refused = subject;
  log::Warn("sign-in refused: not an active " + c.Device + " user",
            {{"user", label(subject)}, {"provider", id.Provider}});
  return std::optional<sdk::User>();
}

void SignIn::handleDone(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<Flow> f = bound(r, r.Query().Get("flow"));
  if (!f) return expiredPage(w);
  http::Request withFlow = r;
  withFlow.ctx.Put<flowKey>(f);
  json::object answer = sdk(w, withFlow, "GET", "/auth/status", nullptr);
  std::string email, provider, refused, user;
  {
    std::lock_guard lock(mu);
    email = f->Email, provider = f->Provider, refused = f->refused, user = f->User;
  }
  std::string status = statusOf(answer);
  if (status == "ok" && !user.empty()) {
    Result<std::vector<Passkey>> mine = PK->List(email);
    size_t count = mine ? mine->size() : 0;
    if (provider == "passkey" || count > 0 || hasCookie(r, c.Cookie + "_passkey_later")) {
      return finish(w, r, f->ID);
    }
    c.Pages->Render(w, 200, "offer", {{"Flow", f->ID}});
    return;
  }
  if (!refused.empty()) {
    c.Pages->Render(w, 403, "refused",
                    {{"Refused", ReplaceAll(c.Pages->Text("refused"), "{email}", refused)},
                     {"Ask", ReplaceAll(c.Pages->Text("askAdmin"), "{user}", label(refused))},
                     {"Flow", f->ID},
                     {"Back", f->Back}});
    return;
  }
  if (status == "denied") {
    drop(f->ID);
    http::Redirect(w, f->Back, 302);
    return;
  }
  log::Warn("sign-in failed", {{"answer", json::Marshal(answer)}});
  c.Pages->Render(w, 400, "message",
                  {{"Message", c.Pages->Text("error")}, {"Bad", true}, {"Back", f->Back}});
}

void SignIn::handleRetry(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<Flow> f = bound(r, r.Query().Get("flow"));
  if (!f) return expiredPage(w);
  Flow copy;
  {
    std::lock_guard lock(mu);
    f->refused.clear();
    copy = *f;
  }
  start(w, r, copy);
}

}  // namespace vantor::bridge
