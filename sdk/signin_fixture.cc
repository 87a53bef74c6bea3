#include "sdk/signin_fixture.h"

#include "lib/base/strings.h"
#include "lib/base/testing/must.h"

namespace vantor::sdk::testing {
namespace {

using vantor::testing::must;

// name and value of a Set-Cookie line.
std::pair<std::string, std::string> pairOf(const std::string& line) {
  // Only the text before the first ';' counts, so attributes are dropped. The split is at the
  // first '=', so "a=b=c; Path=/" gives name "a" and value "b=c". A line without '=' gives its
  // whole first part as the name, with an empty value.
  std::string first = line.substr(0, line.find(';'));
  size_t eq = first.find('=');
  if (eq == std::string::npos) return {first, ""};
  return {first.substr(0, eq), first.substr(eq + 1)};
}

// The header's Set-Cookie values are copied into lines, and the result points into that vector, so
// the caller must keep lines alive while using it. The loop runs to the end, so a later line for
// the same name wins. Returns nullptr when no line matches.
const std::string* lastSetCookie(const http::Header& h, const std::string& name,
                                 std::vector<std::string>& lines) {
  lines = h.Values("Set-Cookie");
  const std::string* found = nullptr;
  for (const std::string& l : lines) {
    if (pairOf(l).first == name) found = &l;
  }
  return found;
}

}  // namespace

// The masked line is rebuilt as the name, then "=*", then everything after the value, so
// attributes keep their exact text. For example, "auth_session_pending=abc; Path=/" becomes
// "auth_session_pending=*; Path=/". An empty value returns the line unchanged, which is how a
// clearing line keeps its "name=;" form for comparison with kPendingCleared.
std::string Answer::CookieShape(const std::string& name) const {
  std::vector<std::string> lines;
  const std::string* l = lastSetCookie(header, name, lines);
  if (l == nullptr) return "";
  auto [n, v] = pairOf(*l);
  if (v.empty()) return *l;
  return n + "=*" + l->substr(n.size() + 1 + v.size());
}

// A cleared cookie gives an empty string, not nullopt. That lets a test tell a cookie that was
// cleared from one that was never set.
std::optional<std::string> Answer::CookieValue(const std::string& name) const {
  std::vector<std::string> lines;
  const std::string* l = lastSetCookie(header, name, lines);
  if (l == nullptr) return std::nullopt;
  return pairOf(*l).second;
}

// A parse failure and a JSON value that is not an object both collapse to an empty object, so Str
// then reports "<absent>" rather than the call failing.
json::object Answer::Object() const {
  vantor::Result<json::value> v = json::Parse(body);
  if (!v || !v->is_object()) return {};
  return v->as_object();
}

std::string Line(std::string_view json) { return std::string(json) + "\n"; }

std::string Str(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return "<absent>";
  if (!it->value().is_string()) return "<not a string>";
  return std::string(it->value().as_string());
}

// Uses EXPECT rather than ASSERT, so a mismatch is recorded and the message is still returned. The
// size check of 3 rejects any member beyond status, error and message.
std::string ErrorMessage(const Answer& a, int status, const std::string& error) {
  EXPECT_EQ(a.status, status) << a.body;
  json::object o = a.Object();
  EXPECT_EQ(o.size(), 3u) << a.body;
  EXPECT_EQ(Str(o, "status"), "error");
  EXPECT_EQ(Str(o, "error"), error);
  return Str(o, "message");
}

// rfind(want, 0) only looks at position 0, so it returns 0 exactly when message starts with want.
// For example, want "relay unreachable: " matches "relay unreachable: connection refused".
void ExpectMessage(const std::string& message, const std::string& want) {
  if (want.ends_with(": ")) {
    EXPECT_EQ(message.rfind(want, 0), 0u) << message;
  } else {
    EXPECT_EQ(message, want);
  }
}

Answer Browser::Call(const Auth& auth, const std::string& method, const std::string& target,
                     const http::Header& header, const Context& ctx) {
  http::Request r;
  r.method = method;
  size_t q = target.find('?');
  r.path = r.rawPath = target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  r.proto = "HTTP/1.1";
  r.header = header;
  r.host = kServiceHost;
  r.tls = true;
  r.ctx = ctx;
  for (const auto& [name, value] : jar) r.AddCookie(name, value);
  http::Recorder w;
  auth.Serve(w, r);
  Answer a{w.status(), w.headers(), w.body()};
  // Lines are applied in the order received. A line containing "; Max-Age=0" removes the name from
  // the jar, and any other line stores its value, so a later line for the same name overrides an
  // earlier one.
  for (const std::string& line : a.header.Values("Set-Cookie")) {
    auto [name, value] = pairOf(line);
    if (line.find("; Max-Age=0") != std::string::npos) {
      jar.erase(name);
    } else {
      jar[name] = value;
    }
  }
  return a;
}

// A missing id is a successful empty optional, not an error. A found credential is returned as a
// copy of the map entry.
vantor::Result<std::optional<PasskeyCredential>> MemoryPasskeys::Find(const Context&,
                                                                      const std::string& id) {
  auto it = saved.find(id);
  if (it == saved.end()) return std::optional<PasskeyCredential>();
  return std::optional<PasskeyCredential>(it->second);
}

vantor::Result<std::vector<PasskeyCredential>> MemoryPasskeys::ListByUser(const Context&,
                                                                          const std::string& user) {
  // listError fails every listing while it is non-empty, before saved is looked at. Otherwise
  // matches come back in the map's credential-ID order.
  if (!listError.empty()) return vantor::Error(listError);
  std::vector<PasskeyCredential> out;
  for (const auto& [id, c] : saved) {
    if (c.UserID == user) out.push_back(c);
  }
  return out;
}

vantor::Result<> MemoryPasskeys::Save(const Context&, const PasskeyCredential& c) {
  // A set saveError fails the call without storing anything. Saving an existing CredentialID
  // replaces that entry.
  if (!saveError.empty()) return vantor::Error(saveError);
  saved[c.CredentialID] = c;
  return Ok();
}

vantor::Result<> MemoryPasskeys::Touch(const Context&, const std::string& id, uint32_t counter) {
  // An unknown id is ignored and still reports success. Only the Counter of a known credential
  // changes.
  auto it = saved.find(id);
  if (it != saved.end()) it->second.Counter = counter;
  return Ok();
}

void SignInTest::SetUp() {
  // The PKI comes first because the relay and the providers are started on it. The providers read
  // now_ through this lambda, so later changes to now_ reach them.
  pki_ = must(http::testing::PKI::New());
  relay_ = must(standins::Relay::Start(*pki_, {"api.example.test", "acme.login.example.test"}));
  idps_ = must(standins::Providers::Start(*pki_));
  idps_->SetClock([this] { return now_; });
  web_ = http::NewClient(idps_->ClientOptions());
  ProviderInfo google, github;
  google.ID = "google";
  google.Managed = true;
  google.ManagedClientID = kGoogleManaged;
  github.ID = "github";
  github.Managed = true;
  github.ManagedClientID = kGitHubManaged;
  relay_->SetProviders({google, github}, true);
  // The default decide accepts every identity, building the User from its Sub, Email and Name with
  // no further data.
  decide = [](const Context&, const Identity& id) -> vantor::Result<std::optional<User>> {
    return std::optional<User>(User{id.Sub, id.Email, id.Name, "", {}});
  };
}

void SignInTest::NewAuth(AuthSetup s) {
  http::ClientOptions opts = idps_->ClientOptions();
  std::string port = std::to_string(relay_->Port());
  // Requests naming api.example.test on the relay's port are sent to the loopback relay.
  opts.connectTo["api.example.test:" + port] = "127.0.0.1:" + port;
  Config cfg;
  cfg.RelayURL = "https://acme.login.example.test:" + port;
  cfg.HTTPClient = http::NewClient(opts);
  cfg.Providers = std::move(s.providers);
  cfg.Message = s.message;
  // Without a store from the test, sessions go into a CookieStore made with a fixed 32-byte key.
  cfg.Session.Store = s.store ? s.store : must(NewCookieStore(std::string(32, 'k')));
  // Sharing passkeys_ lets a test inspect saved credentials or set listError and saveError.
  if (s.passkeys) cfg.Passkeys = PasskeyConfig{passkeys_, s.userName};
  // decide is read at call time, so a test may replace it after NewAuth.
  cfg.OnIdentity = [this](const Context& ctx, const Identity& id) {
    identities.push_back(id);
    return decide(ctx, id);
  };
  cfg.AfterLogin = [this](const Context&, const User& u, const Identity& id) {
    afterLogins.emplace_back(u, id);
  };
  // tweak runs last, so it can override anything set above, for example wrapping HTTPClient.
  if (s.tweak) s.tweak(cfg);
  auth_ = must(Auth::New(std::move(cfg)));
  auth_->SetClockForTest([this] { return now_; });
}

Answer SignInTest::Login(const std::string& query) {
  http::Header h;
  h.Set("Accept", "application/json");
  // The '?' is added only for a non-empty query.
  return browser_.Call(*auth_, "GET", "/auth/login" + (query.empty() ? "" : "?" + query), h);
}

Answer SignInTest::Status(const Context& ctx) {
  return browser_.Call(*auth_, "GET", "/auth/status", {}, ctx);
}

standins::Relay::Txn SignInTest::LastTxn() {
  std::optional<standins::Relay::Txn> t = relay_->Last();
  EXPECT_TRUE(t.has_value()) << "the relay holds no transaction";
  // A default Txn is returned after the failed expectation, so the test keeps running.
  return t.value_or(standins::Relay::Txn{});
}

std::shared_ptr<pendingTxn> SignInTest::Pending() {
  auto it = browser_.jar.find(auth_->PendingName());
  // Gives nullptr when the browser holds no pending cookie. Otherwise the Auth looks up the
  // cookie's value.
  return it == browser_.jar.end() ? nullptr : auth_->takePending(it->second);
}

TxnResult SignInTest::OAuthResult(const MethodReq& m) {
  TxnResult r;
  r.Type = "oauth";
  r.Mode = m.Mode;
  r.Provider = m.Provider;
  r.State = m.State;
  return r;
}

std::string SignInTest::IDToken(const std::string& provider, const std::string& audience,
                                const std::string& nonce, const standins::ProviderUser& u) {
  standins::IDTokenSpec spec;
  spec.provider = provider;
  spec.audience = audience;
  spec.nonce = nonce;
  spec.user = u;
  return must(idps_->MintIDToken(spec));
}

SignInTest::Code SignInTest::Authorize(const MethodReq& m) {
  http::ClientRequest req;
  req.url = m.AuthorizeURL;
  // The response body is limited to 1 << 16 bytes, 65536.
  vantor::Result<http::ClientResponse> resp = web_->Do(Context(), req, 1 << 16);
  EXPECT_TRUE(resp.ok()) << resp.error().Text();
  // A failed request yields empty code and state.
  if (!resp) return {};
  EXPECT_EQ(resp->status, 302) << resp->body;
  std::string location = resp->header.Get("Location");
  EXPECT_EQ(location.rfind(auth_->RedirectURI() + "?", 0), 0u) << location;
  size_t q = location.find('?');
  // A Location without '?' parses an empty query, so code and state come back empty.
  http::Values back = http::Values::Parse(q == std::string::npos ? "" : location.substr(q + 1));
  return {back.Get("code"), back.Get("state")};
}

void SignInTest::SignInAs(const User& u) {
  // The record expires one hour after Now() and is stored under "session-of-" plus the Sub.
  SessionRecord rec{u, UnixSeconds(Now() + std::chrono::hours(1))};
  std::string id = "session-of-" + u.Sub;
  ASSERT_TRUE(auth_->Store().Set(Context(), id, rec).ok());
  std::string value = id;
  // When the store is an Encoder, the cookie carries the encoded record; otherwise it carries the
  // id itself.
  if (auto* enc = dynamic_cast<Encoder*>(&auth_->Store()))
    value = must(enc->Encode(Context(), id, rec));
  browser_.jar[auth_->CookieName()] = value;
}

}  // namespace vantor::sdk::testing
