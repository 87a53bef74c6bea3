// Passkey enrolment links: the link page, the one-time POST that opens a short session for the
// link's email and starts the registration, its completion, and the links that are refused.
#include <gtest/gtest.h>

#include "integrations/bridge/links.h"
#include "integrations/bridge/signin_testing.h"
#include "lib/base/encoding.h"
#include "lib/base/files.h"
#include "lib/base/log.h"

namespace vantor::bridge::testing {
namespace {

namespace wt = webauthn::testing;
using std::chrono::minutes;
using std::chrono::nanoseconds;

constexpr const char* kLinkSession =
    "opnsense_session=*; Path=/; Max-Age=600; HttpOnly; Secure; SameSite=Lax";
const MessageShape kLinkExpired{"This link expired or was already used. Ask for a new one.", true,
                                ""};

std::string line(const char* level, std::string_view msg, std::initializer_list<log::Attr> a) {
  return log::FormatLine(level, msg, a);
}

class LinkTest : public SignInFlowTest {
 protected:
  std::string newLink(const std::string& email) {
    Result<std::string> code = NewLink(dir_, email, now_);
    EXPECT_TRUE(code.ok()) << code.error().Text();
    return code.ok() ? *code : "";
  }
  Page post(const std::string& code) {
    http::Values form;
    form.Set("code", code);
    return browser_->Post("/passkey/add", form);
  }
  std::string fileOf(const std::string& code) { return links(dir_).PathOf(code); }
};

TEST_F(LinkTest, ALinkEnrolsAPasskeyOnce) {
  label_ = [](const std::string& s) { return "user " + s; };
  Build();
  // Carol signed in on this browser earlier: the link's session, not hers, gets the passkey.
  accounts_["carol@example.test"] = {"carol", true};
  browser_->jar["opnsense_passkey_later"] = "1";
  ASSERT_EQ(Begin().status, 302);
  ProveWithGoogle(Person("carol@example.test"));
  ASSERT_EQ(Return().Location(), kFinished);
  ASSERT_FALSE(browser_->jar["opnsense_session"].empty());

  std::string code = newLink("alice@example.test");
  for (int i = 0; i < 3; ++i) {  // the page neither reads nor uses up the code
    Page page = browser_->Get("/passkey/add?code=" + code);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find(R"(<form method="post" action="/passkey/add">)"), std::string::npos);
    EXPECT_NE(page.body.find(R"(<input type="hidden" name="code" value=")" + code + "\">"),
              std::string::npos)
        << page.body;
    EXPECT_TRUE(page.Cookies().empty());
  }
  EXPECT_TRUE(Exists(fileOf(code)));

  browser_->userAgent = kSafari;
  Page started = post(code);
  EXPECT_EQ(started.status, 303) << started.body;
  standins::Relay::Txn t = LastTxn();
  EXPECT_EQ(started.Location(),
            "https://api.example.test:" + std::to_string(relay_->Port()) + "/t/" + t.id);
  ASSERT_EQ(started.Cookies().size(), 2u);
  EXPECT_EQ(started.CookieShape("opnsense_session"), kLinkSession);
  EXPECT_EQ(started.Cookies()[0].rfind("opnsense_session=", 0), 0u);
  EXPECT_EQ(started.Cookies()[1].rfind("opnsense_session_pending=", 0), 0u);
  EXPECT_FALSE(Exists(fileOf(code)));
  EXPECT_EQ(LastLog("passkey link used"),
            line("INFO", "passkey link used", {{"user", "user alice@example.test"}}));
  EXPECT_EQ(t.req.ReturnURL, std::string("https://") + kServiceHost + "/passkey/done");
  ASSERT_EQ(t.req.Methods.size(), 1u);
  EXPECT_EQ(t.req.Methods[0].Action, "register");
  const json::object& user = t.req.Methods[0].Options.at("user").as_object();
  EXPECT_EQ(user.at("id").as_string(), Base64URL("alice@example.test"));
  EXPECT_EQ(user.at("name").as_string(), "alice@example.test");

  RegisterPasskey();
  Page done = Return();
  EXPECT_EQ(done.status, 200);
  EXPECT_TRUE(IsMessage(done, {"Passkey added. You can close this window.", false, ""}));
  EXPECT_EQ(
      LastLog("passkey registration"),
      line("INFO", "passkey registration", {{"ok", true}, {"answer", "ok"}, {"error", nullptr}}));
  std::vector<Passkey> saved = PasskeysOf("alice@example.test");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].Name, "Safari on iPhone");
  EXPECT_TRUE(PasskeysOf("carol@example.test").empty());
  EXPECT_EQ(finished_.size(), 1u);  // Carol's sign-in only: a link finishes no flow

  Page again = post(code);
  EXPECT_EQ(again.status, 400);
  EXPECT_TRUE(IsMessage(again, kLinkExpired));
  EXPECT_TRUE(again.Cookies().empty());
  EXPECT_EQ(LastTxn().id, t.id);
}

TEST_F(LinkTest, AFailedRegistrationShowsPasskeyFailed) {
  std::string code = newLink("alice@example.test");
  ASSERT_EQ(post(code).status, 303);
  wt::RegisterParams p;
  p.tamper.clientData = [](json::object& cd) { cd["origin"] = "https://evil.example.test"; };
  RegisterPasskey(p);
  Page done = Return();
  EXPECT_EQ(done.status, 400);
  EXPECT_TRUE(IsMessage(done, {"The passkey wasn&apos;t added. Ask for a new link.", true, ""}));
  EXPECT_EQ(LastLog("passkey registration"),
            line("INFO", "passkey registration",
                 {{"ok", false}, {"answer", "error"}, {"error", "verification_failed"}}));
  EXPECT_TRUE(PasskeysOf("alice@example.test").empty());
}

TEST_F(LinkTest, ASessionAloneIsNoAddedPasskey) {
  // Returning to the done page with a session but no registration (a reload after the pending
  // cookie was used, or a direct visit) answers "ok" from the session: nothing was added.
  browser_->jar["opnsense_passkey_later"] = "1";
  ASSERT_EQ(Begin().status, 302);
  ProveWithGoogle(Person("alice@example.test"));
  ASSERT_EQ(Return().Location(), kFinished);
  Page p = browser_->Get("/passkey/done");
  EXPECT_EQ(p.status, 400);
  EXPECT_TRUE(IsMessage(p, {"The passkey wasn&apos;t added. Ask for a new link.", true, ""}));
  EXPECT_EQ(
      LastLog("passkey registration"),
      line("INFO", "passkey registration", {{"ok", true}, {"answer", "ok"}, {"error", nullptr}}));
  EXPECT_TRUE(PasskeysOf("alice@example.test").empty());
}

TEST_F(LinkTest, RegistrationNotStartedFromALink) {
  std::string code = newLink("alice@example.test");
  relay_->Down();
  Page p = post(code);
  ASSERT_TRUE(relay_->Up().ok());
  EXPECT_EQ(p.status, 503);
  EXPECT_TRUE(IsMessage(p, {"Sign-in failed.", true, ""}));
  EXPECT_EQ(LastLog("passkey registration not started").rfind("WARN ", 0), 0u);
  EXPECT_FALSE(Exists(fileOf(code)));  // used up all the same
}

TEST_F(LinkTest, RefusedLinks) {
  struct Case {
    std::string name;
    std::string email;                                    // the link's email; "" makes no link
    std::function<std::string(const std::string&)> code;  // what the form posts
    nanoseconds after;                                    // time passed since the link was made
    bool accepted;
  } cases[] = {
      {"valid up to its expiry", "alice@example.test", [](const std::string& c) { return c; },
       minutes(10), true},
      // A link is good for ten minutes only.
      {"expired", "alice@example.test", [](const std::string& c) { return c; },
       minutes(10) + nanoseconds(1), false},
      // The administrator disabled the user after making the link.
      {"email of a disabled user", "bob@example.test", [](const std::string& c) { return c; },
       nanoseconds(0), false},
      {"email without an account", "eve@example.test", [](const std::string& c) { return c; },
       nanoseconds(0), false},
      {"no code", "", [](const std::string&) { return ""; }, nanoseconds(0), false},
      // A guessed code, or the file name itself, opens nothing.
      {"unknown code", "alice@example.test",
       [](const std::string&) { return std::string(48, 'a'); }, nanoseconds(0), false},
      {"the code's file name", "alice@example.test",
       [this](const std::string& c) { return fileOf(c).substr(dir_.size() + 7); }, nanoseconds(0),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    browser_->jar.clear();
    SysTime made = Now();
    now_ = made;
    std::string code = c.email.empty() ? "" : newLink(c.email);
    now_ = made + c.after;
    std::optional<standins::Relay::Txn> before = relay_->Last();
    Page p = post(c.code(code));
    if (c.accepted) {
      EXPECT_EQ(p.status, 303) << p.body;
      EXPECT_EQ(p.CookieShape("opnsense_session"), kLinkSession);
      continue;
    }
    EXPECT_EQ(p.status, 400);
    EXPECT_TRUE(IsMessage(p, kLinkExpired));
    EXPECT_TRUE(p.Cookies().empty());
    std::optional<standins::Relay::Txn> after = relay_->Last();
    EXPECT_EQ(after ? after->id : "", before ? before->id : "") << "a transaction was opened";
    // A link that was tried is gone, whatever the outcome; a guessed code leaves it alone.
    if (!code.empty()) {
      EXPECT_EQ(Exists(fileOf(code)), c.code(code) != code);
    }
  }
  EXPECT_EQ(LogsOf("passkey link used").size(), 1u);
}

}  // namespace
}  // namespace vantor::bridge::testing
