// The login endpoint against the stand-in relay over real TLS: which methods are offered and in
// what order, the secrets kept in the pending record, the two answer forms and the pending
// cookie, the message sent to the relay, the record's expiry, and the answers to relay faults.
#include <gtest/gtest.h>

#include <algorithm>

#include "sdk/oauth.h"
#include "sdk/signin_fixture.h"

namespace vantor::sdk::testing {
namespace {

using LoginTest = SignInTest;

// A client that hands the relay's answers to a test for editing before the SDK reads them: a
// relay that answers differently from the stand-in.
class EditingClient final : public http::Client {
 public:
  using Edit = std::function<void(const http::ClientRequest&, http::ClientResponse&)>;
  EditingClient(std::shared_ptr<http::Client> inner, Edit edit)
      : inner_(std::move(inner)), edit_(std::move(edit)) {}
  // Only a successful response reaches edit; a transport failure is returned untouched.
  Result<http::ClientResponse> Do(const Context& ctx, const http::ClientRequest& req,
                                  size_t bodyLimit) override {
    Result<http::ClientResponse> resp = inner_->Do(ctx, req, bodyLimit);
    if (resp) edit_(req, *resp);
    return resp;
  }

 private:
  std::shared_ptr<http::Client> inner_;
  Edit edit_;
};

bool createsTransaction(const http::ClientRequest& req) {
  return req.method == "POST" && req.url.ends_with("/transactions");
}

// "oauth:<provider>:<mode>" or "passkey:<action>" for each method the relay received.
std::vector<std::string> offered(const standins::Relay::Txn& t) {
  std::vector<std::string> out;
  // The output follows t.req.Methods order, so comparing whole vectors also checks the order in
  // which methods were offered.
  for (const MethodReq& m : t.req.Methods) {
    out.push_back(m.Type == "oauth" ? "oauth:" + m.Provider + ":" + m.Mode
                                    : m.Type + ":" + m.Action);
  }
  return out;
}

// github sorts before google, so it comes first, and the passkey comes after every provider. The
// transaction carries slug acme, a 300-second TTL and the bare service origin as its return
// address.
TEST_F(LoginTest, OffersProvidersInIdOrderThenThePasskey) {
  NewAuth(AuthSetup().Provide("google", Managed()).Provide("github", Managed()).WithPasskeys());
  Answer a = Login();
  ASSERT_EQ(a.status, 200) << a.body;
  standins::Relay::Txn t = LastTxn();
  EXPECT_EQ(t.slug, "acme");
  EXPECT_EQ(t.req.TTLSec, 300);
  EXPECT_EQ(t.req.ReturnURL, "https://fw.example.test");
  ASSERT_EQ(offered(t), (std::vector<std::string>{"oauth:github:managed", "oauth:google:managed",
                                                  "passkey:authenticate"}));
  std::shared_ptr<pendingTxn> p = Pending();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->txnID, t.id);
  // The relay's "method" index points into the pending list: both must be in the same order.
  ASSERT_EQ(p->methods.size(), 3u);
  // Every state, nonce and challenge is collected here. After sorting, std::unique returns end
  // only when no two neighbours are equal, which means no secret appears twice across the methods.
  std::vector<std::string> secrets;
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const MethodReq& m = t.req.Methods[i];
    const pendingMethod& pm = p->methods[i];
    EXPECT_EQ(pm.kind, "oauth");
    EXPECT_EQ(pm.provider, m.Provider);
    EXPECT_EQ(pm.mode, "managed");
    EXPECT_EQ(pm.state, m.State);
    EXPECT_EQ(pm.nonce, m.Nonce);  // the relay's client puts it into the ID token
    EXPECT_EQ(pm.state.size(), 24u);
    EXPECT_EQ(pm.nonce.size(), 24u);
    // A managed method keeps no verifier and carries no authorize URL.
    EXPECT_TRUE(pm.verifier.empty());
    EXPECT_TRUE(m.AuthorizeURL.empty());
    secrets.push_back(pm.state);
    secrets.push_back(pm.nonce);
  }
  const pendingMethod& pk = p->methods[2];
  EXPECT_EQ(pk.kind, "passkey");
  EXPECT_EQ(pk.action, "authenticate");
  // The passkey challenge in the pending record is the same text the relay receives in the
  // method's options, and rpId is the relay's login host.
  EXPECT_EQ(pk.challenge.size(), 43u);
  EXPECT_EQ(t.req.Methods[2].Options.at("challenge").as_string(), pk.challenge);
  EXPECT_EQ(t.req.Methods[2].Options.at("rpId").as_string(), "acme.login.example.test");
  secrets.push_back(pk.challenge);
  std::sort(secrets.begin(), secrets.end());
  EXPECT_EQ(std::unique(secrets.begin(), secrets.end()), secrets.end()) << "a secret repeats";
}

// With the service's own client, the SDK builds the authorize URL itself. state, nonce, client_id
// and redirect_uri travel in the URL, and code_challenge is s256Challenge of the verifier kept in
// the pending record. The final check proves the verifier text itself never appears in the URL.
TEST_F(LoginTest, OwnClientGetsAnAuthorizeURLAndTheVerifierStaysHere) {
  NewAuth(AuthSetup().Provide("google", BYO("own-google", "own-secret")));
  ASSERT_EQ(Login().status, 200);
  standins::Relay::Txn t = LastTxn();
  ASSERT_EQ(offered(t), (std::vector<std::string>{"oauth:google:byo"}));
  const MethodReq& m = t.req.Methods[0];
  std::shared_ptr<pendingTxn> p = Pending();
  ASSERT_NE(p, nullptr);
  const pendingMethod& pm = p->methods[0];
  EXPECT_EQ(pm.mode, "byo");
  EXPECT_EQ(pm.state, m.State);
  EXPECT_EQ(pm.verifier.size(), 43u);
  // The relay sees neither the nonce nor the verifier: only the URL made from them.
  EXPECT_TRUE(m.Nonce.empty());
  const std::string base = "https://accounts.google.com/o/oauth2/v2/auth?";
  ASSERT_EQ(m.AuthorizeURL.rfind(base, 0), 0u) << m.AuthorizeURL;
  http::Values q = http::Values::Parse(m.AuthorizeURL.substr(base.size()));
  EXPECT_EQ(q.Get("client_id"), "own-google");
  EXPECT_EQ(q.Get("state"), pm.state);
  EXPECT_EQ(q.Get("nonce"), pm.nonce);
  EXPECT_EQ(q.Get("code_challenge"), s256Challenge(pm.verifier));
  EXPECT_EQ(q.Get("redirect_uri"), auth_->RedirectURI());
  EXPECT_EQ(m.AuthorizeURL.find(pm.verifier), std::string::npos);
}

// POST, and a GET whose Accept lists application/json, get a JSON answer; other GETs and HEAD get
// a 302 to the relay's transaction page. Every case sets no-store and the pending cookie.
TEST_F(LoginTest, JSONForScriptsRedirectForBrowsers) {
  NewAuth(AuthSetup().Provide("github", Managed()));
  struct Case {
    std::string name, method, accept;
    bool json;
  } cases[] = {
      {"POST", "POST", "", true},
      {"application/json among other types", "GET", "text/html, application/json;q=0.9", true},
      {"a browser's GET", "GET", "text/html,application/xhtml+xml", false},
      {"GET without Accept", "GET", "", false},
      {"HEAD", "HEAD", "", false},
  };
  const std::string relayOrigin = "https://api.example.test:" + std::to_string(relay_->Port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Browser per case keeps each jar down to that case's own pending cookie.
    Browser b;
    http::Header h;
    if (!c.accept.empty()) h.Set("Accept", c.accept);
    Answer a = b.Call(*auth_, c.method, "/auth/login", h);
    standins::Relay::Txn t = LastTxn();
    const std::string url = relayOrigin + "/t/" + t.id;
    EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
    EXPECT_EQ(a.CookieShape("auth_session_pending"), kPendingSet);
    std::shared_ptr<pendingTxn> p = auth_->takePending(b.jar["auth_session_pending"]);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->txnID, t.id);
    if (!c.json) {
      EXPECT_EQ(a.status, 302);
      EXPECT_EQ(a.header.Get("Location"), url);
      continue;
    }
    ASSERT_EQ(a.status, 200) << a.body;
    // expires_at is taken from the body and substituted into the expected line. The comparison
    // then pins every other byte and the key order, while the time itself is checked against the
    // pending record's expiry.
    std::string expiresAt = Str(a.Object(), "expires_at");
    EXPECT_EQ(a.body, Line(R"({"expires_at":")" + expiresAt + R"(","transaction_id":")" + t.id +
                           R"(","url":")" + url + R"("})"));
    std::optional<ZonedTime> exp = ParseRFC3339(expiresAt);
    ASSERT_TRUE(exp.has_value()) << expiresAt;
    EXPECT_EQ(p->expires, exp->t);
  }
}

// Each case rebuilds both the Auth and the Browser. For a refusal, the 400 body, the missing
// pending cookie and the unchanged last transaction id together show that nothing reached the
// relay.
TEST_F(LoginTest, ProviderFilterAndNoMethods) {
  std::map<std::string, Provider> both = {{"github", Managed()}, {"google", Managed()}};
  struct Case {
    std::string name;
    std::map<std::string, Provider> providers;
    bool passkeys;
    std::string query;
    std::vector<std::string> offered;  // empty: refused with message
    std::string message;
  } cases[] = {
      {"google only", both, true, "provider=google", {"oauth:google:managed"}, ""},
      {"passkey only", both, true, "provider=passkey", {"passkey:authenticate"}, ""},
      {"the first provider value counts",
       both,
       true,
       "provider=github&provider=google",
       {"oauth:github:managed"},
       ""},
      {"an empty value filters nothing",
       both,
       false,
       "provider=",
       {"oauth:github:managed", "oauth:google:managed"},
       ""},
      // Refused: a passkey asked for where none is configured must not fall back to others.
      {"passkey without passkeys", both, false, "provider=passkey", {}, "no login method passkey"},
      // Refused: an unconfigured provider, even one the relay manages, is not offered.
      {"provider not configured", {}, true, "provider=gitlab", {}, "no login method gitlab"},
      // Refused: nothing at all to offer.
      {"nothing configured", {}, false, "", {}, "no login methods configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuthSetup s;
    s.providers = c.providers;
    s.passkeys = c.passkeys;
    NewAuth(s);
    browser_ = Browser();
    std::optional<standins::Relay::Txn> before = relay_->Last();
    Answer a = Login(c.query);
    if (!c.offered.empty()) {
      ASSERT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(offered(LastTxn()), c.offered);
      continue;
    }
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body,
              Line(R"({"error":"no_methods","message":")" + c.message + R"(","status":"error"})"));
    EXPECT_EQ(a.CookieShape("auth_session_pending"), "");
    std::optional<standins::Relay::Txn> after = relay_->Last();
    // "" stands for "no transaction yet", so the comparison also works before the relay has seen
    // any transaction.
    EXPECT_EQ(after ? after->id : "", before ? before->id : "") << "a transaction was opened";
  }
}

// Control characters and runs of blanks collapse to single spaces, and the ends are trimmed. Only
// the first message value counts, and it is cut to 200 bytes. A query message with nothing visible
// falls back to the configured message, cleaned the same way. When both are blank, an empty
// message is sent, as in the last case.
TEST_F(LoginTest, MessageIsCleanedAndFallsBackToTheConfiguredOne) {
  struct Case {
    std::string name, query, configured, sent;
  } cases[] = {
      {"control characters and runs of blanks",
       "message=" + http::QueryEscape("  Sign in\tto\r\n  fw \x01 now  "), "", "Sign in to fw now"},
      {"only the first value", "message=first&message=second", "Configured", "first"},
      {"cut to 200 bytes", "message=" + std::string(300, 'm'), "", std::string(200, 'm')},
      // A message made of nothing visible falls back to the configuration's, cleaned too.
      {"blank query", "message=" + http::QueryEscape("\x01\x02 \x7f\t"), " OPNsense\x1b on fw ",
       "OPNsense on fw"},
      {"no query", "", "OPNsense on fw", "OPNsense on fw"},
      {"neither", "message=%20", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewAuth(AuthSetup().Provide("github", Managed()).WithMessage(c.configured));
    ASSERT_EQ(Login(c.query).status, 200);
    EXPECT_EQ(LastTxn().req.Message, c.sent);
  }
}

// A relative value is joined to the service origin, and an absolute one must match scheme, host
// and port exactly. A refused value falls to the Referer when that is on the origin, otherwise to
// the bare origin. The "too long" value is 501 bytes before escaping and is refused although it is
// a plain relative path.
TEST_F(LoginTest, ReturnAddressForTheRelay) {
  NewAuth(AuthSetup().Provide("github", Managed()));
  struct Case {
    std::string name, query, referer, sent;
  } cases[] = {
      {"relative return", "return=" + http::QueryEscape("/done?flow=abc"), "",
       "https://fw.example.test/done?flow=abc"},
      {"absolute on the origin", "return=" + http::QueryEscape("https://fw.example.test/x"), "",
       "https://fw.example.test/x"},
      // Refused: a scheme-relative value would leave the origin.
      {"scheme-relative", "return=" + http::QueryEscape("//evil.example.test/x"), "",
       "https://fw.example.test"},
      // Refused: another host, port or scheme; the Referer is the next candidate.
      {"another host", "return=" + http::QueryEscape("https://evil.example.test/"),
       "https://fw.example.test/from", "https://fw.example.test/from"},
      {"another port", "return=" + http::QueryEscape("https://fw.example.test:8443/"), "",
       "https://fw.example.test"},
      {"another scheme", "return=" + http::QueryEscape("http://fw.example.test/"), "",
       "https://fw.example.test"},
      // Refused: longer than 500 bytes.
      {"too long", "return=" + http::QueryEscape("/" + std::string(500, 'a')), "",
       "https://fw.example.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Header h;
    h.Set("Accept", "application/json");
    if (!c.referer.empty()) h.Set("Referer", c.referer);
    ASSERT_EQ(browser_.Call(*auth_, "GET", "/auth/login?" + c.query, h).status, 200);
    EXPECT_EQ(LastTxn().req.ReturnURL, c.sent);
  }
}

// An unreadable expires_at still goes into the body as received, but the pending record falls back
// to now_ plus 300 seconds.
TEST_F(LoginTest, RecordExpiresAtTheRelaysTimeOrAfterFiveMinutes) {
  // The relay's "expires_at" is replaced by text that is no RFC 3339 time.
  auto unreadable = [](const http::ClientRequest& req, http::ClientResponse& resp) {
    if (!createsTransaction(req)) return;
    json::object o = json::Parse(resp.body)->as_object();
    o["expires_at"] = "in five minutes";
    resp.body = json::Marshal(o);
  };
  NewAuth(AuthSetup().Provide("github", Managed()).WithTweak([&](Config& c) {
    c.HTTPClient = std::make_shared<EditingClient>(c.HTTPClient, unreadable);
  }));
  Answer a = Login();
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Str(a.Object(), "expires_at"), "in five minutes");  // passed on unchanged
  std::shared_ptr<pendingTxn> p = Pending();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->expires, now_ + std::chrono::seconds(300));

  // At 299 seconds one second is left and status reports pending with retry_after 1; at 301
  // seconds the record is past its expiry.
  now_ += std::chrono::seconds(299);
  EXPECT_EQ(Status().body, Line(R"({"retry_after":1,"status":"pending"})"));
  now_ += std::chrono::seconds(2);
  EXPECT_EQ(Status().body, Line(R"({"status":"expired"})"));
}

// Two logins within the TTL leave two records, while the jar keeps only the second cookie. After
// 301 seconds, a third login's start removes both earlier records, and its own record is still
// found through Pending.
TEST_F(LoginTest, ExpiredRecordsAreSweptWhenATransactionStarts) {
  NewAuth(AuthSetup().Provide("github", Managed()));
  ASSERT_EQ(Login().status, 200);
  std::string first = browser_.jar.at("auth_session_pending");
  // A second login in time: the browser keeps the later cookie, the earlier record stays.
  ASSERT_EQ(Login().status, 200);
  std::string second = browser_.jar.at("auth_session_pending");
  EXPECT_NE(first, second);
  EXPECT_NE(auth_->takePending(first), nullptr);
  EXPECT_NE(auth_->takePending(second), nullptr);

  now_ += std::chrono::seconds(301);
  ASSERT_EQ(Login().status, 200);
  EXPECT_EQ(auth_->takePending(first), nullptr);
  EXPECT_EQ(auth_->takePending(second), nullptr);
  EXPECT_NE(Pending(), nullptr);
}

TEST_F(LoginTest, RelayFaultsAnswerAsFailures) {
  // The relay refuses the transaction with an error of its own.
  auto refuse = [](const http::ClientRequest& req, http::ClientResponse& resp) {
    if (!createsTransaction(req)) return;
    resp.status = 403;
    resp.body = R"({"error":{"code":"service_suspended","message":"service is suspended"}})";
  };
  // refusing gates the edit, so the first login passes untouched.
  bool refusing = false;
  NewAuth(AuthSetup().Provide("github", Managed()).WithTweak([&](Config& c) {
    c.HTTPClient = std::make_shared<EditingClient>(
        c.HTTPClient, [&](const http::ClientRequest& q, http::ClientResponse& r) {
          if (refusing) refuse(q, r);
        });
  }));
  ASSERT_EQ(Login().status, 200);  // the provider table is built and kept from here on
  // A fresh browser drops the pending cookie the first login left.
  browser_ = Browser();
  using Fault = standins::Relay::Fault;
  struct Case {
    std::string name;
    Fault fault;
    bool down, refuse;
    int status;
    std::string code, messagePrefix;
  } cases[] = {
      {"server error", Fault::kServerError, false, false, 503, "internal", "relay failed"},
      {"rate limited", Fault::kRateLimited, false, false, 503, "rate_limited", "slow down"},
      {"not JSON", Fault::kMalformed, false, false, 503, "temporarily_unavailable",
       "malformed relay response: "},
      {"unreachable", Fault::kNone, true, false, 503, "temporarily_unavailable",
       "relay unreachable: "},
      // A refusal is not worth retrying: 400.
      {"refused", Fault::kNone, false, true, 400, "service_suspended", "service is suspended"},
  };
  // Each case resets the fault, the refusal flag and the relay's up state right after its Login,
  // so the next case starts clean. Transient faults answer 503, and the relay's own refusal
  // answers 400 with the relay's code and message passed through. ErrorMessage also checks that
  // the body has exactly three members.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay_->SetFault(c.fault);
    if (c.down) relay_->Down();
    refusing = c.refuse;
    Answer a = Login();
    refusing = false;
    if (c.down) {
      ASSERT_TRUE(relay_->Up().ok());
    }
    relay_->SetFault(Fault::kNone);
    EXPECT_EQ(ErrorMessage(a, c.status, c.code).rfind(c.messagePrefix, 0), 0u) << a.body;
    // Nothing is recorded: no pending cookie.
    EXPECT_FALSE(a.header.Has("Set-Cookie"));
  }
}

// The relay lists google without a managed client, so configuring google as Managed fails as a
// configuration error: 500 with a hint to use BYO. The check happens before any transaction
// exists, as shown by the missing cookie and the relay holding no transaction.
TEST_F(LoginTest, ProviderTableFailureIsAConfigurationFailure) {
  ProviderInfo unmanaged;
  unmanaged.ID = "google";
  relay_->SetProviders({unmanaged}, false);
  NewAuth(AuthSetup().Provide("google", Managed()).WithPasskeys());
  Answer a = Login();
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, Line(R"({"error":"config","message":"provider \"google\" has no managed )"
                         R"(client at the relay; use BYO","status":"error"})"));
  EXPECT_FALSE(a.header.Has("Set-Cookie"));
  EXPECT_FALSE(relay_->Last().has_value());
}

}  // namespace
}  // namespace vantor::sdk::testing
