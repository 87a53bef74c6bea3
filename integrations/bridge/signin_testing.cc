#include "integrations/bridge/signin_testing.h"

#include <cstdio>
#include <cstdlib>

#include "lib/base/files.h"
#include "lib/base/log.h"
#include "lib/base/testing/must.h"

namespace vantor::bridge::testing {
namespace {

namespace wt = webauthn::testing;

using vantor::testing::must;

// Name and value of a Set-Cookie line.
std::pair<std::string, std::string> pairOf(const std::string& line) {
  // Only the part before the first ';' counts, and with no ';' find gives npos so the whole line
  // is kept: "sid=abc; Path=/" gives "sid=abc".
  std::string first = line.substr(0, line.find(';'));
  size_t eq = first.find('=');
  // A line with no '=' is read as a bare name with an empty value.
  if (eq == std::string::npos) return {first, ""};
  return {first.substr(0, eq), first.substr(eq + 1)};
}

std::string lastLine(const Page& p, const std::string& name) {
  std::string found;
  // Keeps overwriting found, so the last Set-Cookie for the name wins; "" when none matches.
  for (const std::string& l : p.Cookies()) {
    if (pairOf(l).first == name) found = l;
  }
  return found;
}

// The service's texts, shortened.
Texts texts() {
  return {
      {"title", "Firewall sign-in"},
      {"relayMessage", "OPNsense on {host}"},
      {"expired", "This sign-in expired."},
      {"error", "Sign-in failed."},
      {"refused", "{email} has no OPNsense account here."},
      {"askAdmin", "Ask an administrator to add {user}."},
      {"back", "Back to the firewall"},
      {"linkTitle", "Add a passkey"},
  };
}

// Returns the first method of the given type; for "oauth" the provider must match too, and for
// other types provider is ignored. index receives the method's position, which Relay::Complete
// needs. When nothing matches, the test is marked failed, nullptr is returned and index is left
// unchanged.
const sdk::MethodReq* methodOf(const standins::Relay::Txn& t, const std::string& type,
                               const std::string& provider, int64_t& index) {
  for (size_t i = 0; i < t.req.Methods.size(); ++i) {
    const sdk::MethodReq& m = t.req.Methods[i];
    if (m.Type == type && (type != "oauth" || m.Provider == provider)) {
      index = static_cast<int64_t>(i);
      return &m;
    }
  }
  ADD_FAILURE() << "the transaction offers no " << type << " method " << provider;
  return nullptr;
}

// The relay's answer for a passkey method: the authenticator's response to that action.
sdk::TxnResult passkeyResult(const std::string& action, json::object response) {
  sdk::TxnResult r;
  r.Type = "passkey";
  r.Action = action;
  r.Response = std::move(response);
  return r;
}

}  // namespace

std::string Page::CookieShape(const std::string& name) const {
  std::string l = lastLine(*this, name);
  auto [n, v] = pairOf(l);
  if (l.empty() || v.empty()) return l;
  // The tail starts after name, '=' and value, so the attributes stay intact: "sid=abc; Path=/"
  // becomes "sid=*; Path=/".
  return n + "=*" + l.substr(n.size() + 1 + v.size());
}

std::string Page::CookieValue(const std::string& name) const {
  return pairOf(lastLine(*this, name)).second;
}

::testing::AssertionResult IsMessage(const Page& p, const MessageShape& want) {
  // The paragraph must match exactly, and the class attribute is present only for a bad message.
  std::string text =
      std::string("<p id=\"m\"") + (want.bad ? " class=\"bad\"" : "") + ">" + want.text + "</p>";
  if (p.body.find(text) == std::string::npos) {
    return ::testing::AssertionFailure() << "no " << text << " in\n" << p.body;
  }
  size_t links = 0;
  // Counts every "<a " in the body; restarting at at + 1 keeps the same match from being counted
  // twice.
  for (size_t at = p.body.find("<a "); at != std::string::npos; at = p.body.find("<a ", at + 1)) {
    ++links;
  }
  std::string back = "<a class=\"btn\" href=\"" + want.back + "\">Back to the firewall</a>";
  // The ternary binds as empty ? (links != 0) : (links != 1 || back missing). With no back link
  // expected, the page may hold no link at all. Otherwise it must hold exactly one, and that one
  // must be the back button with the wanted href.
  if (want.back.empty() ? links != 0 : links != 1 || p.body.find(back) == std::string::npos) {
    return ::testing::AssertionFailure()
           << (want.back.empty() ? "a link" : "not exactly " + back) << " in\n"
           << p.body;
  }
  return ::testing::AssertionSuccess();
}

Page Browser::Get(const std::string& target, const http::Header& extra) {
  http::Request r;
  r.method = "GET";
  // Splits at the first '?': the path is what comes before it and the raw query what follows; with
  // no '?', substr keeps the whole target and the query stays empty.
  size_t q = target.find('?');
  r.path = r.rawPath = target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  for (const auto& [name, value] : extra.Fields()) r.header.Set(name, value);
  return send(std::move(r));
}

Page Browser::Post(const std::string& target, const http::Values& form, const http::Header& extra) {
  http::Request r;
  r.method = "POST";
  // The whole target becomes the path, with no query split. Content-Type and Origin are set before
  // extra, so extra can replace them.
  r.path = r.rawPath = target;
  r.body = form.Encode();
  r.header.Set("Content-Type", "application/x-www-form-urlencoded");
  r.header.Set("Origin", std::string("https://") + kServiceHost);
  for (const auto& [name, value] : extra.Fields()) r.header.Set(name, value);
  return send(std::move(r));
}

// Fills in the fixed host, TLS flag and client address. The Accept default is added only when the
// caller gave no Accept, while a non-empty userAgent is set after the caller's headers.
Page Browser::send(http::Request r) {
  r.proto = "HTTP/1.1";
  r.host = kServiceHost;
  r.tls = true;
  r.remoteAddr = "192.0.2.10:50000";
  if (!r.header.Has("Accept")) r.header.Set("Accept", "text/html,application/xhtml+xml,*/*;q=0.8");
  if (!userAgent.empty()) r.header.Set("User-Agent", userAgent);
  // Every cookie in the jar is sent, whatever its path or attributes.
  for (const auto& [name, value] : jar) r.AddCookie(name, value);
  http::Recorder w;
  router_->Serve(w, r);
  Page p{w.status(), w.headers(), w.body()};
  for (const std::string& line : p.Cookies()) {
    auto [name, value] = pairOf(line);
    // A line carrying "; Max-Age=0" drops the cookie from the jar. Any other line stores or
    // replaces its value, even an empty one.
    if (line.find("; Max-Age=0") != std::string::npos) {
      jar.erase(name);
    } else {
      jar[name] = value;
    }
  }
  return p;
}

void SignInFlowTest::SetUp() {
  log::SetSink([this](std::string_view line) {
    std::lock_guard lock(logMu_);
    logs_.emplace_back(line.substr(std::min<size_t>(line.size(), 20)));  // "YYYY/MM/DD hh:mm:ss "
  });
  // mkdtemp rewrites the XXXXXX in tmpl in place, so tmpl then holds the created folder's path.
  char tmpl[] = "/tmp/vantor-signin-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  pki_ = must(http::testing::PKI::New());
  relay_ = must(standins::Relay::Start(*pki_, {"api.example.test", "acme.login.example.test"}));
  idps_ = must(standins::Providers::Start(*pki_));
  // The providers read now_, so a test moves token time by changing now_.
  idps_->SetClock([this] { return now_; });
  sdk::ProviderInfo google, amazon;
  google.ID = "google";
  google.Managed = true;
  google.ManagedClientID = kGoogleManaged;
  amazon.ID = "amazon";
  amazon.Managed = true;
  amazon.ManagedClientID = kAmazonManaged;
  // Both providers are managed, with the client IDs that the ProveWith helpers mint tokens for.
  relay_->SetProviders({google, amazon}, true);
  // bob is inactive, so Account answers ("", false) for him just as for an unknown subject.
  accounts_ = {{"alice@example.test", {"alice", true}}, {"bob@example.test", {"bob", false}}};
  Build();
}

void SignInFlowTest::TearDown() {
  browser_.reset();
  router_.reset();
  signIn_.reset();
  log::SetSink(nullptr);
  EXPECT_TRUE(RemoveAll(dir_).ok());
}

void SignInFlowTest::Build() {
  http::ClientOptions opts = idps_->ClientOptions();
  std::string port = std::to_string(relay_->Port());
  // Connections to the api host at the relay's port are sent to loopback on the same port.
  opts.connectTo["api.example.test:" + port] = "127.0.0.1:" + port;
  SignInConfig c;
  c.Dir = dir_;
  c.Relay = "https://acme.login.example.test:" + port;
  c.Providers = {{"google", Managed()}, {"amazon", Managed()}};
  c.HTTPClient = http::NewClient(opts);
  c.Pages = std::make_shared<const Pages>(NewPages("Vantor", texts()));
  c.Cookie = "opnsense";
  c.Device = "OPNsense";
  // Records each subject under mu_, then runs onAccount_ outside the lock before looking the
  // subject up.
  c.Account = [this](const std::string& subject) -> std::pair<std::string, bool> {
    {
      std::lock_guard lock(mu_);
      accountCalls_.push_back(subject);
    }
    if (onAccount_) onAccount_(subject);
    auto it = accounts_.find(subject);
    if (it == accounts_.end() || !it->second.active) return {"", false};
    return {it->second.name, true};
  };
  c.Label = label_;
  c.Finish = [this](http::ResponseWriter& w, http::Request&, const Flow& f) {
    // Data the entry did not store as a std::string is recorded as "<not a string>".
    const std::string* state = std::any_cast<std::string>(&f.Data);
    std::lock_guard lock(mu_);
    finished_.push_back({f, state != nullptr ? *state : "<not a string>"});
    http::Redirect(w, kFinished, 302);
  };
  // The browser points at the router, so both go before the router is replaced; the new browser
  // starts with an empty jar.
  browser_.reset();
  router_.reset();
  signIn_ = must(SignIn::NewSignIn(std::move(c)));
  signIn_->Now = [this] { return now_; };
  router_ = std::make_unique<http::Router>();
  signIn_->Mount(*router_);
  router_->Handle("GET /signin", [this](http::ResponseWriter& w, http::Request& r) {
    http::Values q = r.Query();
    // state goes in as a std::string inside std::any, which is the type Finish casts back.
    signIn_->Start(w, r, q.Get("redirect"), std::any(q.Get("state")));
  });
  browser_ = std::make_unique<Browser>(*router_);
  wt::AuthenticatorConfig dc;
  // The authenticator takes its origin from the sign-in's Auth, so its answers carry the origin
  // that Auth reports.
  dc.origin = signIn_->Auth->Origin();
  device_ = std::make_unique<wt::Authenticator>(dc);
}

Page SignInFlowTest::Begin(const std::string& redirect, const std::string& state) {
  http::Values q;
  q.Set("redirect", redirect);
  q.Set("state", state);
  // Encoding escapes the redirect URL so that it survives inside the query.
  return browser_->Get("/signin?" + q.Encode());
}

standins::Relay::Txn SignInFlowTest::LastTxn() {
  std::optional<standins::Relay::Txn> t = relay_->Last();
  EXPECT_TRUE(t.has_value()) << "the relay holds no transaction";
  // On failure, an empty Txn is returned so the caller can go on without a value.
  return t.value_or(standins::Relay::Txn{});
}

std::string SignInFlowTest::FlowID() {
  std::string url = LastTxn().req.ReturnURL;
  size_t at = url.find("flow=");
  EXPECT_NE(at, std::string::npos) << url;
  // Takes everything after "flow=", including any parameters that follow it.
  return at == std::string::npos ? "" : url.substr(at + 5);
}

standins::Relay::Txn SignInFlowTest::TxnOf(const std::string& txn) {
  if (txn.empty()) return LastTxn();
  std::optional<standins::Relay::Txn> t = relay_->Get(txn);
  EXPECT_TRUE(t.has_value()) << "the relay holds no transaction " << txn;
  return t.value_or(standins::Relay::Txn{});
}

void SignInFlowTest::ProveWithGoogle(const standins::ProviderUser& u, const std::string& txn) {
  standins::Relay::Txn t = TxnOf(txn);
  int64_t index = 0;
  const sdk::MethodReq* m = methodOf(t, "oauth", "google", index);
  if (m == nullptr) return;
  sdk::TxnResult r = standins::OAuthResult(*m);
  standins::IDTokenSpec claims;
  claims.provider = "google";
  claims.audience = kGoogleManaged;
  // The nonce is copied from the method so the ID token answers that request.
  claims.nonce = m->Nonce;
  claims.user = u;
  r.IDToken = must(idps_->MintIDToken(claims));
  relay_->Complete(t.id, index, r);
}

void SignInFlowTest::ProveWithAmazon(const standins::ProviderUser& u) {
  standins::Relay::Txn t = LastTxn();
  int64_t index = 0;
  const sdk::MethodReq* m = methodOf(t, "oauth", "amazon", index);
  if (m == nullptr) return;
  sdk::TxnResult r = standins::OAuthResult(*m);
  // Amazon is completed with an access token only, and no ID token.
  r.AccessToken = idps_->IssueAccessToken("amazon", u);
  r.TokenType = "bearer";
  relay_->Complete(t.id, index, r);
}

void SignInFlowTest::ProveWithPasskey() {
  standins::Relay::Txn t = LastTxn();
  int64_t index = 0;
  const sdk::MethodReq* m = methodOf(t, "passkey", "", index);
  if (m == nullptr) return;
  Result<json::object> answer = device_->Assert(json::value(m->Options));
  // ASSERT in a void helper ends only this helper, not the test body.
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  relay_->Complete(t.id, index, passkeyResult("authenticate", *answer));
}

void SignInFlowTest::RegisterPasskey(const wt::RegisterParams& p) {
  standins::Relay::Txn t = LastTxn();
  int64_t index = 0;
  const sdk::MethodReq* m = methodOf(t, "passkey", "", index);
  if (m == nullptr) return;
  // Registration is completed only when the relay asked the device to register.
  ASSERT_EQ(m->Action, "register");
  Result<json::object> answer = device_->Register(json::value(m->Options), p);
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  relay_->Complete(t.id, index, passkeyResult("register", *answer));
}

Page SignInFlowTest::Return(const std::string& txn, Browser* b) {
  std::string url = TxnOf(txn).req.ReturnURL;
  std::string origin = std::string("https://") + kServiceHost;
  // rfind at 0 tests the prefix; the trailing "/" keeps a longer port such as ":74430" from
  // matching the origin.
  if (url.rfind(origin + "/", 0) != 0) {
    ADD_FAILURE() << "return address " << url << " is not on " << origin;
    return Page{};
  }
  // The path keeps its query, which Get splits off again.
  return (b != nullptr ? b : browser_.get())->Get(url.substr(origin.size()));
}

std::vector<std::string> SignInFlowTest::Logs() {
  std::lock_guard lock(logMu_);
  // Returns a copy taken under the lock.
  return logs_;
}

std::vector<std::string> SignInFlowTest::LogsOf(const std::string& msg) {
  std::vector<std::string> out;
  for (const std::string& l : Logs()) {
    // Skips the first word, the level. With no blank, npos + 1 wraps to 0 and the whole line is
    // compared.
    size_t blank = l.find(' ');
    std::string_view rest = std::string_view(l).substr(blank + 1);
    if (rest.starts_with(msg) &&
        (rest.size() == msg.size() || rest[msg.size()] == ' ' || rest[msg.size()] == '\n')) {
      out.push_back(l);
    }
  }
  return out;
}

std::string SignInFlowTest::LastLog(const std::string& msg) {
  std::vector<std::string> lines = LogsOf(msg);
  return lines.empty() ? "" : lines.back();
}

std::vector<Passkey> SignInFlowTest::PasskeysOf(const std::string& user) {
  Result<std::vector<Passkey>> l = signIn_->PK->List(user);
  // A listing error fails the test and yields an empty list.
  if (!l) {
    ADD_FAILURE() << l.error().Text();
    return {};
  }
  return *l;
}

standins::ProviderUser SignInFlowTest::Person(const std::string& email, bool verified) {
  standins::ProviderUser u;
  u.sub = "sub-" + email.substr(0, email.find('@'));
  u.email = email;
  u.emailVerified = verified;
  return u;
}

}  // namespace vantor::bridge::testing
