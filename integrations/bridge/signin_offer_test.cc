// The passkey offer after a first OAuth sign-in: declining it, when it is not shown, adding a
// passkey at the relay with a software authenticator, and signing in with that passkey alone.
#include <gtest/gtest.h>

#include "integrations/bridge/signin_testing.h"
#include "lib/base/encoding.h"
#include "lib/base/files.h"
#include "lib/base/log.h"

namespace vantor::bridge::testing {
namespace {

namespace wt = webauthn::testing;
using std::chrono::minutes;
using std::chrono::nanoseconds;

constexpr const char* kLater =
    "opnsense_passkey_later=1; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Lax";

std::string line(const char* level, std::string_view msg, std::initializer_list<log::Attr> a) {
  return log::FormatLine(level, msg, a);
}

class OfferTest : public SignInFlowTest {
 protected:
  // A Google sign-in of email up to the offer page; returns the flow id.
  std::string toOffer(const std::string& email = "alice@example.test") {
    Page started = Begin();
    EXPECT_EQ(started.status, 302) << started.body;
    std::string id = FlowID();
    ProveWithGoogle(Person(email));
    Page offer = Return();
    EXPECT_EQ(offer.status, 200) << offer.body;
    EXPECT_NE(offer.body.find(R"(<form method="post" action="/passkey">)"), std::string::npos)
        << offer.body;
    EXPECT_NE(offer.body.find(R"(<input type="hidden" name="flow" value=")" + id + "\">"),
              std::string::npos);
    return id;
  }
  Page choose(const std::string& id, const std::string& choice) {
    http::Values form;
    form.Set("flow", id);
    if (!choice.empty()) form.Set("choice", choice);
    return browser_->Post("/passkey", form);
  }
  // A passkey stored for user, as an earlier enrolment left it.
  void storePasskey(const std::string& user) {
    sdk::PasskeyCredential c;
    c.UserID = user;
    c.CredentialID = Base64URL("credential-of-" + user);
    c.PublicKey = Base64URL("key");
    ASSERT_TRUE(signIn_->PK->Save(Context(), c).ok());
  }
};

TEST_F(OfferTest, NotNowSetsTheLaterCookieAndFinishes) {
  for (const std::string choice : {"skip", "", "anything else"}) {
    SCOPED_TRACE("choice \"" + choice + "\"");
    browser_->jar.clear();
    finished_.clear();
    std::string id = toOffer();
    EXPECT_TRUE(finished_.empty());  // the offer waits for an answer
    Page p = choose(id, choice);
    EXPECT_EQ(p.status, 302) << p.body;
    EXPECT_EQ(p.Location(), kFinished);
    EXPECT_EQ(p.Cookies(), std::vector<std::string>{kLater});
    ASSERT_EQ(finished_.size(), 1u);
    EXPECT_EQ(finished_[0].flow.ID, id);
    EXPECT_EQ(finished_[0].flow.User, "alice");
    EXPECT_EQ(finished_[0].flow.Provider, "google");
    EXPECT_EQ(finished_[0].data, "state-1");
    // The next sign-in from this browser goes straight to the result.
    ASSERT_EQ(Begin().status, 302);
    ProveWithGoogle(Person("alice@example.test"));
    Page next = Return();
    EXPECT_EQ(next.status, 302) << next.body;
    EXPECT_EQ(next.Location(), kFinished);
    EXPECT_EQ(finished_.size(), 2u);
  }
}

TEST_F(OfferTest, WhenTheOfferIsShown) {
  struct Case {
    std::string name;
    std::function<void()> before;
    bool offered;
  } cases[] = {
      {"first sign-in", [] {}, true},
      {"later cookie", [this] { browser_->jar["opnsense_passkey_later"] = "1"; }, false},
      // Whatever the cookie's value says: its presence is the answer.
      {"later cookie with another value", [this] { browser_->jar["opnsense_passkey_later"] = "0"; },
       false},
      {"a passkey stored for the email", [this] { storePasskey("alice@example.test"); }, false},
      // Someone else's passkey says nothing about this user.
      {"a passkey of another user", [this] { storePasskey("carol@example.test"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(RemoveAll(signIn_->PK->Path).ok());
    browser_->jar.clear();
    finished_.clear();
    c.before();
    ASSERT_EQ(Begin().status, 302);
    ProveWithGoogle(Person("alice@example.test"));
    Page p = Return();
    if (c.offered) {
      EXPECT_EQ(p.status, 200);
      EXPECT_NE(p.body.find("action=\"/passkey\""), std::string::npos);
      EXPECT_TRUE(finished_.empty());
    } else {
      EXPECT_EQ(p.status, 302);
      EXPECT_EQ(p.Location(), kFinished);
      EXPECT_EQ(finished_.size(), 1u);
    }
  }
}

TEST_F(OfferTest, AddPasskeyThenSignInWithItAlone) {
  std::string id = toOffer();
  browser_->userAgent = kSafari;
  Page add = choose(id, "add");
  EXPECT_EQ(add.status, 303) << add.body;
  standins::Relay::Txn t = LastTxn();
  EXPECT_EQ(add.Location(),
            "https://api.example.test:" + std::to_string(relay_->Port()) + "/t/" + t.id);
  EXPECT_EQ(add.CookieShape("opnsense_passkey_later"), "");
  EXPECT_FALSE(add.CookieValue("opnsense_session_pending").empty());
  EXPECT_TRUE(finished_.empty());
  EXPECT_EQ(t.req.ReturnURL, std::string("https://") + kServiceHost + "/passkey/done?flow=" + id);
  ASSERT_EQ(t.req.Methods.size(), 1u);
  const json::object& user = t.req.Methods[0].Options.at("user").as_object();
  EXPECT_EQ(user.at("id").as_string(), Base64URL("alice@example.test"));
  EXPECT_EQ(user.at("name").as_string(), "alice@example.test");

  RegisterPasskey();
  Page done = Return();
  EXPECT_EQ(done.status, 302) << done.body;
  EXPECT_EQ(done.Location(), kFinished);
  EXPECT_EQ(
      LastLog("passkey registration"),
      line("INFO", "passkey registration", {{"ok", true}, {"answer", "ok"}, {"error", nullptr}}));
  ASSERT_EQ(finished_.size(), 1u);
  EXPECT_EQ(finished_[0].flow.ID, id);
  EXPECT_EQ(finished_[0].flow.User, "alice");
  std::vector<Passkey> saved = PasskeysOf("alice@example.test");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].Name, "Safari on iPhone");  // the browser that asked for it
  EXPECT_EQ(saved[0].CredentialID, Base64URL(device_->Credentials().at(0).id));

  // The passkey signs in alone, without an offer.
  browser_->jar.clear();
  accountCalls_.clear();
  ASSERT_EQ(Begin(std::string(kGUI) + "/", "state-2").status, 302);
  std::string second = FlowID();
  ProveWithPasskey();
  Page signedIn = Return();
  EXPECT_EQ(signedIn.status, 302) << signedIn.body;
  EXPECT_EQ(signedIn.Location(), kFinished);
  ASSERT_EQ(finished_.size(), 2u);
  const Flow& f = finished_[1].flow;
  EXPECT_EQ(f.ID, second);
  EXPECT_EQ(f.User, "alice");
  EXPECT_EQ(f.Email, "alice@example.test");
  EXPECT_EQ(f.Provider, "passkey");
  EXPECT_EQ(finished_[1].data, "state-2");
  EXPECT_EQ(accountCalls_, std::vector<std::string>{"alice@example.test"});
  EXPECT_EQ(LastLog("signed in"),
            line("INFO", "signed in", {{"user", "alice"}, {"provider", "passkey"}}));

  // A passkey is checked against the account rule again: a disabled user is refused.
  accounts_["alice@example.test"].active = false;
  ASSERT_EQ(Begin().status, 302);
  ProveWithPasskey();
  Page refused = Return();
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("<h1>alice@example.test has no OPNsense account here.</h1>"),
            std::string::npos);
  EXPECT_EQ(LastLog("sign-in refused: not an active OPNsense user"),
            line("WARN", "sign-in refused: not an active OPNsense user",
                 {{"user", "alice@example.test"}, {"provider", "passkey"}}));
  EXPECT_EQ(finished_.size(), 2u);

  // A passkey sign-in is never offered another passkey, even when the store shows none for the
  // user by then (an administrator removed it while the sign-in ran).
  accounts_["alice@example.test"].active = true;
  onAccount_ = [this](const std::string&) { EXPECT_TRUE(RemoveAll(signIn_->PK->Path).ok()); };
  ASSERT_EQ(Begin().status, 302);
  ProveWithPasskey();
  Page again = Return();
  EXPECT_EQ(again.status, 302) << again.body;
  EXPECT_EQ(again.Location(), kFinished);
  EXPECT_EQ(finished_.size(), 3u);
}

TEST_F(OfferTest, AFailedRegistrationStillFinishesTheSignIn) {
  struct Case {
    std::string name;
    std::function<void()> atRelay;
    std::string answer;
    std::optional<std::string> error;
  } cases[] = {
      // The answer signs another challenge: verification fails and nothing is stored.
      {"answer that does not verify",
       [this] {
         wt::RegisterParams p;
         p.tamper.clientData = [](json::object& cd) { cd["challenge"] = Base64URL("other"); };
         RegisterPasskey(p);
       },
       "error", "verification_failed"},
      // The user gave up at the relay: the sign-in that was already proven still completes.
      {"cancelled at the relay", [this] { relay_->SetStatus(LastTxn().id, "cancelled"); }, "denied",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    browser_->jar.clear();
    finished_.clear();
    std::string id = toOffer();
    ASSERT_EQ(choose(id, "add").status, 303);
    c.atRelay();
    Page done = Return();
    EXPECT_EQ(done.status, 302) << done.body;
    EXPECT_EQ(done.Location(), kFinished);
    EXPECT_EQ(finished_.size(), 1u);
    log::Value error = c.error ? log::Value(*c.error) : log::Value(nullptr);
    EXPECT_EQ(LastLog("passkey registration"),
              line("INFO", "passkey registration",
                   {{"ok", false}, {"answer", c.answer}, {"error", error}}));
    EXPECT_TRUE(PasskeysOf("alice@example.test").empty());
  }
}

TEST_F(OfferTest, RegistrationNotStartedStillFinishes) {
  struct Case {
    std::string name;
    std::function<void(http::Header&)> before;
    std::string answer;  // the logged answer
  } cases[] = {
      // A form posted from another site must not start an enrolment.
      {"another site's form", [](http::Header& h) { h.Set("Origin", "https://evil.example.test"); },
       R"({"error":"cross_origin"})"},
      // Without the sign-in's session the SDK has nobody to enrol.
      {"no session", [this](http::Header&) { browser_->jar.erase("opnsense_session"); },
       R"({"error":"unauthenticated"})"},
      // The relay cannot open the registration: the sign-in must not hang on it.
      {"relay down", [this](http::Header&) { relay_->Down(); },
       R"({"error":"temporarily_unavailable",)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    browser_->jar.clear();
    finished_.clear();
    std::string id = toOffer();
    std::string txn = LastTxn().id;
    http::Header h;
    c.before(h);
    http::Values form;
    form.Set("flow", id);
    form.Set("choice", "add");
    Page p = browser_->Post("/passkey", form, h);
    if (c.name == "relay down") {
      ASSERT_TRUE(relay_->Up().ok());
    }
    EXPECT_EQ(p.status, 302) << p.body;
    EXPECT_EQ(p.Location(), kFinished);
    EXPECT_EQ(p.CookieShape("opnsense_passkey_later"), "");
    EXPECT_EQ(finished_.size(), 1u);
    std::string want = line("WARN", "passkey registration not started", {{"answer", c.answer}});
    if (c.answer.ends_with(",")) want = want.substr(0, want.size() - 2);
    EXPECT_EQ(LastLog("passkey registration not started").substr(0, want.size()), want);
    if (c.name != "relay down") {
      EXPECT_EQ(LastTxn().id, txn);  // nothing opened at the relay
    }
  }
}

TEST_F(OfferTest, TheOfferCountsAgainstTheTenMinutes) {
  SysTime start = now_;
  std::string id = toOffer();
  now_ = start + minutes(10) + nanoseconds(1);
  Page late = choose(id, "skip");
  EXPECT_EQ(late.status, 400);
  EXPECT_TRUE(IsMessage(late, {"This sign-in expired.", true, ""}));
  EXPECT_TRUE(late.Cookies().empty());
  EXPECT_TRUE(finished_.empty());

  // A registration that ends after the flow's time saves the passkey but cannot finish.
  now_ = Now();
  start = now_;
  browser_->jar.clear();
  id = toOffer();
  ASSERT_EQ(choose(id, "add").status, 303);
  RegisterPasskey();
  now_ = start + minutes(10) + nanoseconds(1);
  Page done = Return();
  EXPECT_EQ(done.status, 400);
  EXPECT_TRUE(IsMessage(done, {"This sign-in expired.", true, ""}));
  EXPECT_TRUE(finished_.empty());
  EXPECT_EQ(PasskeysOf("alice@example.test").size(), 1u);
}

}  // namespace
}  // namespace vantor::bridge::testing
