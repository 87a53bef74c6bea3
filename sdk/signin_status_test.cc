// The status endpoint, one answer at a time: with and without a pending transaction, the
// transaction's end at the relay, verification failures, the identity callback's verdicts and
// the session it leads to. A managed Google sign-in drives the completed cases.
#include <gtest/gtest.h>

#include "sdk/signin_fixture.h"

namespace vantor::sdk::testing {
namespace {

// A session store that fails, for the answers to a broken store.
class BrokenStore final : public SessionStore {
 public:
  vantor::Result<std::optional<SessionRecord>> Get(const Context&, const std::string&) override {
    return vantor::Error("session database is locked");
  }
  vantor::Result<> Set(const Context&, const std::string&, const SessionRecord&) override {
    return vantor::Error("session database is full");
  }
  vantor::Result<> Delete(const Context&, const std::string&) override { return Ok(); }
};

const std::string kUserJSON = R"({"email":"user@example.test","name":"Test User","sub":"1234"})";

class StatusTest : public SignInTest {
 protected:
  // A Google sign-in through the relay's client, started and waiting at the relay.
  void startGoogle(AuthSetup s = {}) {
    NewAuth(s.Provide("google", Managed()));
    ASSERT_EQ(Login().status, 200);
    txn_ = LastTxn();
    pendingID_ = browser_.jar.at("auth_session_pending");
    ASSERT_EQ(txn_.req.Methods.size(), 1u);
  }
  const MethodReq& method() const { return txn_.req.Methods[0]; }
  // The relay's result as the relay hands it back: the ID token Google gave its client.
  TxnResult googleResult() {
    TxnResult r = OAuthResult(method());
    r.IDToken = IDToken("google", kGoogleManaged, method().Nonce);
    return r;
  }
  void complete(TxnResult r) { relay_->Complete(txn_.id, 0, std::move(r)); }

  // The transaction is over for the SDK: the record is gone and the cookie cleared, so the next
  // status reports the session without asking the relay.
  void expectEnded(const Answer& a, const std::string& nextBody = R"({"status":"none"})") {
    EXPECT_EQ(a.CookieShape("auth_session_pending"), kPendingCleared);
    EXPECT_EQ(auth_->takePending(pendingID_), nullptr);
    relay_->Down();
    Answer next = Status();
    EXPECT_EQ(next.body, Line(nextBody));
    EXPECT_FALSE(next.header.Has("Set-Cookie"));
    ASSERT_TRUE(relay_->Up().ok());
  }

  standins::Relay::Txn txn_;
  std::string pendingID_;
};

TEST_F(StatusTest, OnlyGetAndHeadAreAnswered) {
  NewAuth(AuthSetup().WithPasskeys());
  struct Case {
    std::string method, target;
  } cases[] = {
      {"POST", "/auth/status"},          {"PUT", "/auth/status"},
      {"DELETE", "/auth/status"},        {"PUT", "/auth/login"},
      {"DELETE", "/auth/login"},         {"GET", "/auth/passkey/register"},
      {"PUT", "/auth/passkey/register"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Answer a = browser_.Call(*auth_, c.method, c.target);
    EXPECT_EQ(a.status, 405);
    EXPECT_EQ(a.body, Line(R"({"error":"method_not_allowed"})"));
    EXPECT_FALSE(relay_->Last().has_value());
  }
  Answer head = browser_.Call(*auth_, "HEAD", "/auth/status");
  EXPECT_EQ(head.status, 200);
}

TEST_F(StatusTest, WithoutPendingTransactionItReportsTheSession) {
  NewAuth(AuthSetup());
  EXPECT_EQ(Status().body, Line(R"({"status":"none"})"));
  SignInAs(User{"1234", "user@example.test", "Test User", "", {}});
  Answer a = Status();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, Line(R"({"status":"ok","user":)" + kUserJSON + "}"));
  // A forged session cookie reads as no session.
  browser_.jar["auth_session"] = "forged";
  EXPECT_EQ(Status().body, Line(R"({"status":"none"})"));
  // A pending cookie that names no record (a restart forgot it) counts as none.
  browser_.jar["auth_session_pending"] = "unknown-record";
  EXPECT_EQ(Status().body, Line(R"({"status":"none"})"));
}

TEST_F(StatusTest, BrokenSessionStoreIsAFailure) {
  NewAuth(AuthSetup().WithStore(std::make_shared<BrokenStore>()));
  // Without a session cookie the store is not asked.
  EXPECT_EQ(Status().body, Line(R"({"status":"none"})"));
  browser_.jar["auth_session"] = "some-session";
  Answer a = Status();
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, Line(R"({"error":"temporarily_unavailable","message":"session database )"
                         R"(is locked","status":"error"})"));
}

TEST_F(StatusTest, RecordPastItsTimeExpiresWithoutAskingTheRelay) {
  startGoogle();
  // Completed at the relay, but too late: the record's time decides.
  complete(googleResult());
  now_ += std::chrono::seconds(301);
  relay_->Down();
  Answer a = Status();
  ASSERT_TRUE(relay_->Up().ok());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, Line(R"({"status":"expired"})"));
  EXPECT_TRUE(identities.empty());
  expectEnded(a);
}

TEST_F(StatusTest, VanishedTransactionsExpire) {
  for (const char* code : {"transaction_expired", "not_found", "transaction_consumed"}) {
    SCOPED_TRACE(code);
    browser_ = Browser();
    startGoogle();
    relay_->SetError(txn_.id, code, code == std::string("not_found") ? 404 : 410);
    Answer a = Status();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, Line(R"({"status":"expired"})"));
    expectEnded(a);
  }
}

TEST_F(StatusTest, OtherRelayErrorsKeepTheRecord) {
  using Fault = standins::Relay::Fault;
  struct Case {
    std::string name;
    std::string code;  // set on the transaction
    int codeStatus;
    Fault fault;
    bool down;
    int status;
    std::string error, messagePrefix;
  } cases[] = {
      {"refusal", "forbidden", 403, Fault::kNone, false, 400, "forbidden", "transaction is gone"},
      {"rate limited", "rate_limited", 429, Fault::kNone, false, 503, "rate_limited",
       "transaction is gone"},
      {"server error", "", 0, Fault::kServerError, false, 503, "internal", "relay failed"},
      {"unreachable", "", 0, Fault::kNone, true, 503, "temporarily_unavailable",
       "relay unreachable: "},
  };
  startGoogle();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.code.empty()) relay_->SetError(txn_.id, c.code, c.codeStatus);
    relay_->SetFault(c.fault);
    if (c.down) relay_->Down();
    Answer a = Status();
    if (c.down) {
      ASSERT_TRUE(relay_->Up().ok());
    }
    relay_->SetFault(Fault::kNone);
    relay_->SetError(txn_.id, "", 0);
    EXPECT_EQ(ErrorMessage(a, c.status, c.error).rfind(c.messagePrefix, 0), 0u) << a.body;
    // Polling may go on: the cookie stays and the next call finds the record.
    EXPECT_FALSE(a.header.Has("Set-Cookie"));
    EXPECT_EQ(Status().body, Line(R"({"retry_after":1,"status":"pending"})"));
  }
}

TEST_F(StatusTest, PendingAnswersWhenToAskAgain) {
  startGoogle();
  struct Case {
    int64_t relaySays, want;
  } cases[] = {{4, 4}, {0, 1}, {30, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relaySays);
    relay_->SetStatus(txn_.id, "pending", c.relaySays);
    Answer a = Status();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body,
              Line(R"({"retry_after":)" + std::to_string(c.want) + R"(,"status":"pending"})"));
    EXPECT_FALSE(a.header.Has("Set-Cookie"));
    EXPECT_NE(Pending(), nullptr);
  }
}

TEST_F(StatusTest, EndsWithoutResult) {
  struct Case {
    std::string relayStatus, want;
  } cases[] = {
      {"cancelled", R"({"status":"denied"})"},
      {"expired", R"({"status":"expired"})"},
      {"failed", R"({"status":"expired"})"},
      // Completed, but the relay holds no result: nothing to verify.
      {"completed", R"({"status":"expired"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relayStatus);
    browser_ = Browser();
    startGoogle();
    relay_->SetStatus(txn_.id, c.relayStatus);
    Answer a = Status();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, Line(c.want));
    EXPECT_TRUE(identities.empty());
    expectEnded(a);
  }
}

TEST_F(StatusTest, ResultMatchingNoMethodIsUnknown) {
  struct Case {
    std::string name;
    std::function<void(TxnResult&, int64_t&)> change;
  } cases[] = {
      // A state the SDK never issued: a result of another transaction or a forgery.
      {"foreign state", [](TxnResult& r, int64_t&) { r.State = "state-of-someone-else"; }},
      {"no state", [](TxnResult& r, int64_t&) { r.State.clear(); }},
      // A passkey answer where only OAuth was offered: no passkey method to fall back to.
      {"passkey for an oauth-only transaction",
       [](TxnResult& r, int64_t& index) {
         r = TxnResult{};
         r.Type = "passkey";
         r.Action = "authenticate";
         index = 3;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    browser_ = Browser();
    startGoogle();
    TxnResult r = googleResult();
    int64_t index = 0;
    c.change(r, index);
    relay_->Complete(txn_.id, index, r);
    Answer a = Status();
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body, Line(R"({"error":"unknown_method","status":"error"})"));
    EXPECT_TRUE(identities.empty());
    expectEnded(a);
  }
}

TEST_F(StatusTest, VerificationFailuresAreFinal) {
  const std::string rejected = "id_token from \"google\" rejected: ";
  struct Case {
    std::string name;
    std::function<void(TxnResult&)> change;
    std::string message;  // exact, or a prefix when it ends in ": "
  } cases[] = {
      // A token minted for another login: its nonce is not this transaction's.
      {"nonce of another login",
       [this](TxnResult& r) {
         r.IDToken = IDToken("google", kGoogleManaged, "nonce-of-another-login");
       },
       "id_token from \"google\" has the wrong nonce"},
      // A token for another client must not sign anyone in here.
      {"another audience",
       [this](TxnResult& r) { r.IDToken = IDToken("google", "some-other-client", method().Nonce); },
       rejected},
      {"signed by an unknown key",
       [this](TxnResult& r) {
         standins::IDTokenSpec s;
         s.provider = "google";
         s.audience = kGoogleManaged;
         s.nonce = method().Nonce;
         s.unpublishedKey = true;
         r.IDToken = *idps_->MintIDToken(s);
       },
       rejected},
      {"no ID token", [](TxnResult& r) { r.IDToken.clear(); },
       "no managed id_token for \"google\""},
      // The relay claims another mode or provider for the offered state.
      {"mode mismatch", [](TxnResult& r) { r.Mode = "byo"; }, "oauth method mismatch"},
      {"provider mismatch", [](TxnResult& r) { r.Provider = "github"; }, "oauth method mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    browser_ = Browser();
    startGoogle();
    TxnResult r = googleResult();
    c.change(r);
    complete(r);
    Answer a = Status();
    ExpectMessage(ErrorMessage(a, 401, "verification_failed"), c.message);
    EXPECT_TRUE(identities.empty());
    EXPECT_FALSE(a.CookieValue("auth_session").has_value());
    expectEnded(a);
  }
}

TEST_F(StatusTest, IdentityCallbackErrorsAreFailures) {
  struct Case {
    std::string name;
    vantor::Error err;
    int status;
    std::string body;
  } cases[] = {
      {"plain error", vantor::Error("account directory offline"), 503,
       R"({"error":"temporarily_unavailable","message":"account directory offline","status":"error"})"},
      {"configuration error", ConfigError("no account rule"), 500,
       R"({"error":"config","message":"no account rule","status":"error"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    decide = [&](const Context&, const Identity&) -> vantor::Result<std::optional<User>> {
      return c.err;
    };
    browser_ = Browser();
    startGoogle();
    complete(googleResult());
    Answer a = Status();
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, Line(c.body));
    EXPECT_FALSE(a.CookieValue("auth_session").has_value());
    EXPECT_TRUE(afterLogins.empty());
    expectEnded(a);
  }
}

TEST_F(StatusTest, RefusedIdentityIsDeniedWithoutSession) {
  decide = [](const Context&, const Identity&) -> vantor::Result<std::optional<User>> {
    return std::optional<User>();
  };
  auto store = std::make_shared<MemoryStore>();
  startGoogle(AuthSetup().WithStore(store));
  complete(googleResult());
  Answer a = Status();
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, Line(R"({"status":"denied"})"));
  EXPECT_EQ(identities.size(), 1u);
  EXPECT_FALSE(a.CookieValue("auth_session").has_value());
  EXPECT_EQ(store->size(), 0u);
  EXPECT_TRUE(afterLogins.empty());
  expectEnded(a);
}

TEST_F(StatusTest, SessionThatCannotBeIssuedIsAFailure) {
  startGoogle(AuthSetup().WithStore(std::make_shared<BrokenStore>()));
  complete(googleResult());
  Answer a = Status();
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, Line(R"({"error":"temporarily_unavailable","message":"session database )"
                         R"(is full","status":"error"})"));
  EXPECT_FALSE(a.CookieValue("auth_session").has_value());
  EXPECT_TRUE(afterLogins.empty());
  EXPECT_EQ(a.CookieShape("auth_session_pending"), kPendingCleared);
}

struct requestTag {
  using Value = std::string;
};

TEST_F(StatusTest, AcceptedIdentityGetsASession) {
  struct Case {
    std::string name;
    std::shared_ptr<SessionStore> store;
  } cases[] = {
      {"sealed cookie", nullptr},
      {"memory", std::make_shared<MemoryStore>()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    browser_ = Browser();
    identities.clear();
    afterLogins.clear();
    std::string seenTag;
    decide = [&](const Context& ctx, const Identity& id) -> vantor::Result<std::optional<User>> {
      if (auto tag = ctx.Get<requestTag>()) seenTag = *tag;
      return std::optional<User>(User{id.Sub, id.Email, id.Name, "", {}});
    };
    startGoogle(AuthSetup().WithStore(c.store));
    complete(googleResult());
    Context ctx;
    ctx.Put<requestTag>(std::make_shared<std::string>("flow-7"));
    Answer a = Status(ctx);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, Line(R"({"status":"ok","user":)" + kUserJSON + "}"));
    EXPECT_EQ(a.CookieShape("auth_session"), kSessionSet);
    EXPECT_EQ(seenTag, "flow-7");  // the caller's request values reach the callback
    ASSERT_EQ(identities.size(), 1u);
    const Identity& id = identities[0];
    EXPECT_EQ(id.Provider, "google");
    EXPECT_EQ(id.Sub, "1234");
    EXPECT_EQ(id.Email, "user@example.test");
    EXPECT_EQ(id.EmailVerified, std::optional<bool>(true));
    EXPECT_EQ(id.Name, "Test User");
    EXPECT_EQ(Str(id.Raw, "aud"), kGoogleManaged);
    ASSERT_EQ(afterLogins.size(), 1u);
    EXPECT_EQ(afterLogins[0].first, (User{"1234", "user@example.test", "Test User", "", {}}));
    EXPECT_EQ(afterLogins[0].second.Sub, "1234");
    // From now on the session answers, without the relay and without a second identity.
    expectEnded(a, R"({"status":"ok","user":)" + kUserJSON + "}");
    EXPECT_EQ(identities.size(), 1u);
    Answer me = browser_.Call(*auth_, "GET", "/auth/me");
    EXPECT_EQ(me.status, 200);
    EXPECT_EQ(me.body, Line(kUserJSON));
  }
}

TEST_F(StatusTest, NewSessionReplacesTheOldOne) {
  auto store = std::make_shared<MemoryStore>();
  startGoogle(AuthSetup().WithStore(store));
  complete(googleResult());
  ASSERT_EQ(Status().status, 200);
  std::string first = browser_.jar.at("auth_session");
  ASSERT_EQ(Login().status, 200);
  txn_ = LastTxn();
  complete(googleResult());
  ASSERT_EQ(Status().status, 200);
  std::string second = browser_.jar.at("auth_session");
  EXPECT_NE(first, second);
  // The earlier session id no longer signs anyone in.
  EXPECT_EQ(store->size(), 1u);
  auto old = store->Get(Context(), first);
  ASSERT_TRUE(old.ok());
  EXPECT_FALSE(old->has_value());
}

}  // namespace
}  // namespace vantor::sdk::testing
