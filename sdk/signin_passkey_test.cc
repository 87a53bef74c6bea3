// Passkeys through the SDK's endpoints with a software authenticator in the browser's place: the
// registration endpoint and its refusals, the completion that saves the credential only for the
// same signed-in user, and sign-ins with the saved passkey.
#include <gtest/gtest.h>

#include "lib/base/encoding.h"
#include "lib/webauthn/testing/authenticator.h"
#include "sdk/signin_fixture.h"

namespace vantor::sdk::testing {
namespace {

namespace wt = webauthn::testing;

class PasskeySignInTest : public SignInTest {
 protected:
  // An Auth with Google through the relay's client and passkeys, and a device for its origin.
  void newAuth(std::function<std::string(const User&)> userName = nullptr) {
    NewAuth(AuthSetup().Provide("google", Managed()).WithPasskeys(std::move(userName)));
    wt::AuthenticatorConfig c;
    c.origin = auth_->Origin();
    device_ = std::make_unique<wt::Authenticator>(c);
  }
  // Starts a table case afresh: a new browser, passkey store and Auth, with u signed in.
  void restartSignedInAs(const User& u) {
    browser_ = Browser();
    passkeys_ = std::make_shared<MemoryPasskeys>();
    newAuth();
    SignInAs(u);
  }
  Answer startRegistration(const http::Header& h = {}) {
    return browser_.Call(*auth_, "POST", "/auth/passkey/register", h);
  }
  // The offered method of the relay's last transaction.
  MethodReq lastMethod(size_t i = 0) {
    standins::Relay::Txn t = LastTxn();
    EXPECT_LT(i, t.req.Methods.size());
    return i < t.req.Methods.size() ? t.req.Methods[i] : MethodReq{};
  }
  // The browser performs the registration on the relay's page; the relay hands its answer back.
  void completeRegistration(const wt::RegisterParams& p = {}) {
    completeWith("register", device_->Register(json::value(lastMethod().Options), p));
  }
  void completeSignIn(size_t method = 0, int64_t index = 0, const wt::AssertParams& p = {}) {
    completeWith("authenticate", device_->Assert(json::value(lastMethod(method).Options), p),
                 index);
  }
  void completeWith(const std::string& action, const vantor::Result<json::object>& response,
                    int64_t index = 0) {
    ASSERT_TRUE(response.ok()) << response.error().Text();
    TxnResult r;
    r.Type = "passkey";
    r.Action = action;
    r.Response = *response;
    relay_->Complete(LastTxn().id, index, r);
  }
  // A Google sign-in through the endpoints; the browser holds the session afterwards.
  void signInWithGoogle() {
    ASSERT_EQ(Login("provider=google").status, 200);
    MethodReq m = lastMethod();
    TxnResult r = OAuthResult(m);
    r.IDToken = IDToken("google", kGoogleManaged, m.Nonce);
    relay_->Complete(LastTxn().id, 0, r);
    ASSERT_EQ(Status().status, 200);
  }

  std::unique_ptr<wt::Authenticator> device_;
};

const User kAlice{"alice-sub", "alice@example.test", "Alice", "", {}};
const User kBob{"bob-sub", "bob@example.test", "Bob", "", {}};

TEST_F(PasskeySignInTest, RegisterThenSignInWithThePasskey) {
  newAuth();
  signInWithGoogle();
  Answer started = startRegistration();
  ASSERT_EQ(started.status, 200) << started.body;
  standins::Relay::Txn t = LastTxn();
  json::object o = started.Object();
  EXPECT_EQ(o.size(), 3u);
  EXPECT_EQ(Str(o, "transaction_id"), t.id);
  EXPECT_EQ(started.CookieShape("auth_session_pending"), kPendingSet);
  ASSERT_EQ(t.req.Methods.size(), 1u);
  const MethodReq& m = t.req.Methods[0];
  EXPECT_EQ(m.Type, "passkey");
  EXPECT_EQ(m.Action, "register");
  const json::object& user = m.Options.at("user").as_object();
  EXPECT_EQ(Str(user, "id"), Base64URL("1234"));
  EXPECT_EQ(Str(user, "name"), "user@example.test");
  EXPECT_EQ(Str(m.Options.at("rp").as_object(), "id"), "acme.login.example.test");
  std::shared_ptr<pendingTxn> p = Pending();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->methods[0].userID, "1234");
  EXPECT_EQ(p->methods[0].challenge, Str(m.Options, "challenge"));

  completeRegistration();
  Answer done = Status();
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, Line(R"({"status":"ok","user":{"email":"user@example.test",)"
                            R"("name":"Test User","sub":"1234"}})"));
  EXPECT_EQ(done.CookieShape("auth_session_pending"), kPendingCleared);
  EXPECT_FALSE(done.CookieValue("auth_session").has_value());  // the session stays as it was
  EXPECT_EQ(identities.size(), 1u);  // a registration proves no new identity
  ASSERT_EQ(passkeys_->saved.size(), 1u);
  const PasskeyCredential& saved = passkeys_->saved.begin()->second;
  EXPECT_EQ(saved.UserID, "1234");
  EXPECT_EQ(saved.CredentialID, Base64URL(device_->Credentials().at(0).id));

  http::Header json;
  json.Set("Accept", "application/json");
  ASSERT_EQ(browser_.Call(*auth_, "POST", "/auth/logout", json).status, 200);
  ASSERT_EQ(Status().body, Line(R"({"status":"none"})"));

  ASSERT_EQ(Login("provider=passkey").status, 200);
  EXPECT_FALSE(lastMethod().Options.contains("allowCredentials"));  // discoverable
  completeSignIn();
  Answer signedIn = Status();
  EXPECT_EQ(signedIn.status, 200) << signedIn.body;
  EXPECT_EQ(signedIn.body, Line(R"({"status":"ok","user":{"sub":"1234"}})"));
  EXPECT_EQ(signedIn.CookieShape("auth_session"), kSessionSet);
  ASSERT_EQ(identities.size(), 2u);
  const Identity& id = identities[1];
  EXPECT_EQ(id.Provider, "passkey");
  EXPECT_EQ(id.Sub, "1234");
  EXPECT_EQ(id.CredentialID, saved.CredentialID);
  EXPECT_TRUE(id.Email.empty());
  EXPECT_TRUE(id.Raw.empty());
  EXPECT_EQ(passkeys_->saved.begin()->second.Counter, 1u);

  // A second registration leaves out the passkey the user already has.
  ASSERT_EQ(startRegistration().status, 200);
  vantor::Result<json::object> again = device_->Register(json::value(lastMethod().Options));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "credential excluded");
}

TEST_F(PasskeySignInTest, RegistrationEndpointRefusals) {
  struct Case {
    std::string name;
    bool passkeys;
    std::optional<std::string> session;  // the session cookie's value; nullopt: Alice's
    std::string origin;                  // the Origin header; "" sends none
    int status;
    std::string body;  // "" for an accepted start
  } cases[] = {
      {"no Origin header", true, std::nullopt, "", 200, ""},
      {"own origin", true, std::nullopt, "https://fw.example.test", 200, ""},
      // A page of another site must not add a passkey to the user's account.
      {"another site", true, std::nullopt, "https://evil.example.test", 403,
       R"({"error":"cross_origin"})"},
      {"own host over http", true, std::nullopt, "http://fw.example.test", 403,
       R"({"error":"cross_origin"})"},
      {"own host on another port", true, std::nullopt, "https://fw.example.test:8443", 403,
       R"({"error":"cross_origin"})"},
      {"passkeys off", false, std::nullopt, "", 400,
       R"({"error":"passkeys_disabled","status":"error"})"},
      {"passkeys off, signed out", false, "", "", 400,
       R"({"error":"passkeys_disabled","status":"error"})"},
      // Without a session there is nobody to register for.
      {"signed out", true, "", "", 401, R"({"error":"unauthenticated"})"},
      {"forged session", true, "forged-session-value", "", 401, R"({"error":"unauthenticated"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    browser_ = Browser();
    NewAuth(c.passkeys ? AuthSetup().WithPasskeys() : AuthSetup());
    SignInAs(kAlice);
    if (c.session) browser_.jar["auth_session"] = *c.session;
    if (c.session && c.session->empty()) browser_.jar.erase("auth_session");
    std::optional<standins::Relay::Txn> before = relay_->Last();
    http::Header h;
    if (!c.origin.empty()) h.Set("Origin", c.origin);
    Answer a = startRegistration(h);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.body.empty()) {
      EXPECT_EQ(a.CookieShape("auth_session_pending"), kPendingSet);
      EXPECT_EQ(lastMethod().Action, "register");
      continue;
    }
    EXPECT_EQ(a.body, Line(c.body));
    EXPECT_FALSE(a.header.Has("Set-Cookie"));
    std::optional<standins::Relay::Txn> after = relay_->Last();
    EXPECT_EQ(after ? after->id : "", before ? before->id : "") << "a transaction was opened";
  }
}

TEST_F(PasskeySignInTest, OptionsThatCannotBeMadeAreFailures) {
  newAuth();
  // WebAuthn user handles hold at most 64 bytes.
  SignInAs(User{std::string(65, 'u'), "", "", "", {}});
  Answer tooLong = startRegistration();
  EXPECT_EQ(tooLong.status, 500);
  EXPECT_EQ(Str(tooLong.Object(), "error"), "config");
  EXPECT_EQ(Str(tooLong.Object(), "message").rfind("cannot build passkey options: ", 0), 0u);

  SignInAs(kAlice);
  passkeys_->listError = "passkeys.json is unreadable";
  Answer unreadable = startRegistration();
  EXPECT_EQ(unreadable.status, 503);
  EXPECT_EQ(unreadable.body, Line(R"({"error":"temporarily_unavailable","message":)"
                                  R"("passkeys.json is unreadable","status":"error"})"));
  EXPECT_FALSE(relay_->Last().has_value());
}

TEST_F(PasskeySignInTest, NameOfTheRegisteringUser) {
  struct Case {
    std::string name;
    User user;
    std::function<std::string(const User&)> callback;
    std::string want;
  } cases[] = {
      {"email", kAlice, nullptr, "alice@example.test"},
      {"no email: the subject", User{"alice-sub", "", "Alice", "", {}}, nullptr, "alice-sub"},
      {"the service's name", kAlice, [](const User& u) { return u.Name + " (admin)"; },
       "Alice (admin)"},
      // An empty name from the service falls back to the subject, not to the email.
      {"empty from the service", kAlice, [](const User&) { return std::string(); }, "alice-sub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    browser_ = Browser();
    newAuth(c.callback);
    SignInAs(c.user);
    ASSERT_EQ(startRegistration().status, 200);
    MethodReq m = lastMethod();
    const json::object& user = m.Options.at("user").as_object();
    EXPECT_EQ(Str(user, "name"), c.want);
    EXPECT_EQ(Str(user, "id"), Base64URL(c.user.Sub));
  }
}

TEST_F(PasskeySignInTest, CompletionNeedsTheSameSignedInUser) {
  struct Case {
    std::string name;
    std::function<void()> between;  // what happens to the session between the two steps
  } cases[] = {
      {"signed out", [this] { browser_.jar.erase("auth_session"); }},
      // Bob's session must not receive the passkey Alice's registration created.
      {"another user", [this] { SignInAs(kBob); }},
      {"forged session", [this] { browser_.jar["auth_session"] = "forged"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    browser_ = Browser();
    newAuth();
    SignInAs(kAlice);
    ASSERT_EQ(startRegistration().status, 200);
    completeRegistration();
    c.between();
    Answer a = Status();
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body, Line(R"({"error":"unauthenticated","status":"error"})"));
    EXPECT_EQ(a.CookieShape("auth_session_pending"), kPendingCleared);
    EXPECT_FALSE(a.CookieValue("auth_session").has_value());
    EXPECT_TRUE(passkeys_->saved.empty());
  }
}

TEST_F(PasskeySignInTest, RefusedRegistrationsSaveNothing) {
  const std::string rejected = "passkey registration rejected: ";
  struct Case {
    std::string name;
    std::function<void(wt::RegisterParams&)> change;
    std::string message;  // a prefix when it ends in ": "
  } cases[] = {
      {"wrong challenge",
       [](wt::RegisterParams& p) {
         p.tamper.clientData = [](json::object& cd) {
           cd["challenge"] = Base64URL("a challenge this registration never made");
         };
       },
       rejected},
      // A page of another origin ran the ceremony.
      {"another origin",
       [this](wt::RegisterParams&) { device_->config().origin = "https://evil.example.test"; },
       rejected},
      {"not a registration response",
       [](wt::RegisterParams& p) {
         p.tamper.response = [](json::object& r) { r.erase("response"); };
       },
       rejected},
      {"store cannot save",
       [this](wt::RegisterParams&) { passkeys_->saveError = "passkeys.json is read-only"; },
       "passkeys.json is read-only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restartSignedInAs(kAlice);
    ASSERT_EQ(startRegistration().status, 200);
    wt::RegisterParams p;
    c.change(p);
    completeRegistration(p);
    Answer a = Status();
    ExpectMessage(ErrorMessage(a, 401, "verification_failed"), c.message);
    EXPECT_TRUE(passkeys_->saved.empty());
    EXPECT_FALSE(a.CookieValue("auth_session").has_value());
    EXPECT_EQ(a.CookieShape("auth_session_pending"), kPendingCleared);
  }
}

TEST_F(PasskeySignInTest, AnEarlierRegistrationsAnswerIsRefused) {
  newAuth();
  SignInAs(kAlice);
  ASSERT_EQ(startRegistration().status, 200);
  json::object earlierOptions = lastMethod().Options;
  ASSERT_EQ(startRegistration().status, 200);
  completeWith("register", device_->Register(json::value(earlierOptions)));
  Answer a = Status();
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(Str(a.Object(), "message").rfind("passkey registration rejected: ", 0), 0u) << a.body;
  EXPECT_TRUE(passkeys_->saved.empty());
}

TEST_F(PasskeySignInTest, AssertionCannotCompleteARegistration) {
  newAuth();
  SignInAs(kAlice);
  ASSERT_EQ(startRegistration().status, 200);
  completeRegistration();
  ASSERT_EQ(Status().status, 200);
  // A registration transaction answered with a valid assertion over its challenge must not
  // become a sign-in.
  ASSERT_EQ(startRegistration().status, 200);
  MethodReq m = lastMethod();
  json::object request;
  request["challenge"] = m.Options.at("challenge");
  request["rpId"] = m.Options.at("rp").as_object().at("id");
  completeWith("authenticate", device_->Assert(json::value(request)));
  Answer a = Status();
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, Line(R"({"error":"verification_failed","message":"passkey method mismatch",)"
                         R"("status":"error"})"));
  EXPECT_TRUE(identities.empty());
  EXPECT_FALSE(a.CookieValue("auth_session").has_value());
}

TEST_F(PasskeySignInTest, SignInRefusals) {
  struct Case {
    std::string name;
    bool enrolled;  // the device's passkey is in the store
    std::string action;
    size_t method;  // the offered method the device answers
    int64_t index;  // the relay's "method"
    std::function<void(wt::AssertParams&)> change;
    int status;
    std::string error, message;  // message: a prefix when it ends in ": "
  } cases[] = {
      // The relay's index may be absent or out of range: the passkey method is found anyway.
      {"index out of range", true, "authenticate", 1, 7, nullptr, 200, "", ""},
      // A passkey the store does not hold belongs to nobody here.
      {"unknown passkey", false, "authenticate", 1, 1, nullptr, 401, "verification_failed",
       "unknown passkey"},
      {"bad signature", true, "authenticate", 1, 1,
       [](wt::AssertParams& p) { p.tamper.signature = [](std::string& s) { s.back() ^= 1; }; }, 401,
       "verification_failed", "passkey rejected: "},
      {"wrong challenge", true, "authenticate", 1, 1,
       [](wt::AssertParams& p) {
         p.tamper.clientData = [](json::object& cd) { cd["challenge"] = Base64URL("other"); };
       },
       401, "verification_failed", "passkey rejected: "},
      // The index names the Google method: a passkey answer cannot complete it.
      {"index of an oauth method", true, "authenticate", 1, 0, nullptr, 401, "verification_failed",
       "passkey method mismatch"},
      // A sign-in transaction holds no user to register for, even for a signed-in browser.
      {"registration answer to a sign-in", true, "register", 1, 1, nullptr, 401, "unauthenticated",
       "<absent>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restartSignedInAs(kAlice);
    if (c.enrolled) {
      ASSERT_EQ(startRegistration().status, 200);
      completeRegistration();
      ASSERT_EQ(Status().status, 200);
      ASSERT_EQ(passkeys_->saved.size(), 1u);
    } else {
      ASSERT_EQ(startRegistration().status, 200);
      ASSERT_TRUE(device_->Register(json::value(lastMethod().Options)).ok());
    }
    identities.clear();
    ASSERT_EQ(Login().status, 200);  // Google, then the passkey
    ASSERT_EQ(LastTxn().req.Methods.size(), 2u);
    wt::AssertParams p;
    if (c.change) c.change(p);
    vantor::Result<json::object> response =
        device_->Assert(json::value(lastMethod(c.method).Options), p);
    completeWith(c.action, response, c.index);
    Answer a = Status();
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 200) {
      EXPECT_EQ(a.body, Line(R"({"status":"ok","user":{"sub":"alice-sub"}})"));
      continue;
    }
    json::object o = a.Object();
    EXPECT_EQ(Str(o, "status"), "error");
    EXPECT_EQ(Str(o, "error"), c.error);
    ExpectMessage(Str(o, "message"), c.message);
    EXPECT_TRUE(identities.empty());
    EXPECT_FALSE(a.CookieValue("auth_session").has_value());
    EXPECT_LE(passkeys_->saved.size(), 1u);  // nothing new saved
  }
}

}  // namespace
}  // namespace vantor::sdk::testing
