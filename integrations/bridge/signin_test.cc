// The sign-in flow through the bridge's routes, driven like a browser: the start at the relay,
// completion and the identity check, refusal and retry, cancellation, failures of the relay and
// of the status call, and the life of a flow.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "integrations/bridge/signin_testing.h"
#include "lib/base/log.h"

namespace vantor::bridge::testing {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;

constexpr const char* kPendingSet =
    "opnsense_session_pending=*; Path=/; Max-Age=900; HttpOnly; Secure; SameSite=Lax";
constexpr const char* kPendingCleared =
    "opnsense_session_pending=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax";
constexpr const char* kFlowSet =
    "opnsense_flow=*; Path=/; Max-Age=600; HttpOnly; Secure; SameSite=Lax";
constexpr const char* kSessionSet =
    "opnsense_session=*; Path=/; Max-Age=600; HttpOnly; Secure; SameSite=Lax";

std::string line(const char* level, std::string_view msg, std::initializer_list<log::Attr> a) {
  return log::FormatLine(level, msg, a);
}

const MessageShape kExpired{"This sign-in expired.", true, ""};
const MessageShape kFailed{"Sign-in failed.", true, kGUI};

class SignInTest : public SignInFlowTest {
 protected:
  // The relay page of the last transaction, where the browser is sent.
  std::string relayPage() {
    return "https://api.example.test:" + std::to_string(relay_->Port()) + "/t/" + LastTxn().id;
  }
};

TEST_F(SignInTest, FullSignInReachesFinish) {
  browser_->jar["opnsense_passkey_later"] = "1";  // no offer in the way
  Page started = Begin(std::string(kGUI) + "/index.php?x=1", "state-1");
  ASSERT_EQ(started.status, 302) << started.body;
  EXPECT_EQ(started.Location(), relayPage());
  EXPECT_EQ(started.Cookies().size(), 2u);
  EXPECT_EQ(started.CookieShape("opnsense_flow"), kFlowSet);
  EXPECT_EQ(started.CookieShape("opnsense_session_pending"), kPendingSet);
  EXPECT_EQ(started.CookieValue("opnsense_flow").size(), 48u);

  standins::Relay::Txn t = LastTxn();
  std::string id = FlowID();
  EXPECT_EQ(id.size(), 48u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(t.req.ReturnURL, std::string("https://") + kServiceHost + "/done?flow=" + id);
  EXPECT_EQ(t.req.Message, "OPNsense on fw.example.test");
  // Every configured provider and the passkey are offered; no provider was picked.
  ASSERT_EQ(t.req.Methods.size(), 3u);
  EXPECT_EQ(t.req.Methods[0].Provider, "amazon");
  EXPECT_EQ(t.req.Methods[1].Provider, "google");
  EXPECT_EQ(t.req.Methods[2].Type, "passkey");

  // A mixed-case verified address is mapped in lower case.
  ProveWithGoogle(Person("Alice@Example.TEST"));
  Page done = Return();
  EXPECT_EQ(done.status, 302) << done.body;
  EXPECT_EQ(done.Location(), kFinished);
  // The SDK's cookies reach the browser in the order it set them.
  ASSERT_EQ(done.Cookies().size(), 2u);
  EXPECT_EQ(done.Cookies()[0], kPendingCleared);
  EXPECT_EQ(done.CookieShape("opnsense_session"), kSessionSet);
  EXPECT_EQ(done.Cookies()[1].rfind("opnsense_session=", 0), 0u);

  ASSERT_EQ(finished_.size(), 1u);
  const Flow& f = finished_[0].flow;
  EXPECT_EQ(f.ID, id);
  EXPECT_EQ(f.Back, kGUI);
  EXPECT_EQ(f.User, "alice");
  EXPECT_EQ(f.Email, "alice@example.test");
  EXPECT_EQ(f.Provider, "google");
  EXPECT_EQ(finished_[0].data, "state-1");
  EXPECT_EQ(accountCalls_, std::vector<std::string>{"alice@example.test"});
  EXPECT_EQ(LogsOf("signed in"),
            std::vector<std::string>{
                line("INFO", "signed in", {{"user", "alice"}, {"provider", "google"}})});
  EXPECT_EQ(signIn_->flow(id), nullptr);  // used up
}

TEST_F(SignInTest, ConcurrentSignInsKeepTheirOwnFlows) {
  const std::vector<std::string> users = {"alice", "carol", "dave", "erin"};
  for (const std::string& u : users) accounts_[u + "@example.test"] = {u, true};
  constexpr size_t kRounds = 3;
  std::vector<std::thread> threads;
  for (const std::string& u : users) {
    threads.emplace_back([this, u] {
      Browser b(*router_);
      b.jar["opnsense_passkey_later"] = "1";
      for (size_t i = 0; i < kRounds; ++i) {
        http::Values q;
        q.Set("redirect", std::string(kGUI) + "/");
        q.Set("state", u + "-" + std::to_string(i));
        Page started = b.Get("/signin?" + q.Encode());
        ASSERT_EQ(started.status, 302) << started.body;
        std::string at = started.Location();
        std::string txn = at.substr(at.rfind("/t/") + 3);
        ProveWithGoogle(Person(u + "@example.test"), txn);
        Page done = Return(txn, &b);
        EXPECT_EQ(done.status, 302) << done.body;
        EXPECT_EQ(done.Location(), kFinished);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(finished_.size(), users.size() * kRounds);
  std::set<std::string> ids;
  for (const Finished& f : finished_) {
    // Each flow finished with its own browser's proof and data, never another's.
    EXPECT_EQ(f.data.substr(0, f.data.find('-')), f.flow.User);
    EXPECT_EQ(f.flow.Email, f.flow.User + "@example.test");
    ids.insert(f.flow.ID);
  }
  EXPECT_EQ(ids.size(), finished_.size());
}

TEST_F(SignInTest, BackAndRelayMessageFromTheRedirect) {
  struct Case {
    std::string redirect, back, message;
  } cases[] = {
      {"https://fw.example.test/index.php", "https://fw.example.test",
       "OPNsense on fw.example.test"},
      // The port stays in Back but not in the message.
      {"https://fw.example.test:8443/ui/login?a=b#top", "https://fw.example.test:8443",
       "OPNsense on fw.example.test"},
      {"https://192.0.2.1:444/", "https://192.0.2.1:444", "OPNsense on 192.0.2.1"},
      // An IPv6 literal is named without its brackets.
      {"https://[fd00::1]:8443/", "https://[fd00::1]:8443", "OPNsense on fd00::1"},
      {"https://[2001:db8::2]/x", "https://[2001:db8::2]", "OPNsense on 2001:db8::2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirect);
    ASSERT_EQ(Begin(c.redirect).status, 302);
    EXPECT_EQ(LastTxn().req.Message, c.message);
    std::shared_ptr<Flow> f = signIn_->flow(FlowID());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Back, c.back);
  }
}

TEST_F(SignInTest, TheBrowsersAcceptHeaderHasNoEffect) {
  // Were the browser's header passed on, the SDK would redirect instead of answering JSON and
  // the start would fail.
  for (const char* accept : {"text/html,application/xhtml+xml,*/*;q=0.8", "*/*", "",
                             "application/json", "text/html, application/json;q=0.1"}) {
    SCOPED_TRACE(accept);
    http::Header h;
    h.Set("Accept", accept);
    http::Values q;
    q.Set("redirect", std::string(kGUI) + "/");
    Page p = browser_->Get("/signin?" + q.Encode(), h);
    EXPECT_EQ(p.status, 302) << p.body;
    EXPECT_EQ(p.Location(), relayPage());
  }
}

TEST_F(SignInTest, RefusalThenRetryWithAnotherAccount) {
  struct Case {
    std::string name, email;
    std::function<std::string(const std::string&)> label;
    std::string shown;  // the subject through the label
  } cases[] = {
      {"disabled user", "bob@example.test", nullptr, "bob@example.test"},
      {"no such user", "eve@example.test", nullptr, "eve@example.test"},
      // The label changes the request to the administrator and the log, not the heading.
      {"with a label", "bob@example.test", [](const std::string& s) { return "user " + s; },
       "user bob@example.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    label_ = c.label;
    Build();
    finished_.clear();
    browser_->jar["opnsense_passkey_later"] = "1";
    ASSERT_EQ(Begin().status, 302);
    std::string id = FlowID(), firstTxn = LastTxn().id;
    ProveWithGoogle(Person(c.email));
    Page refused = Return();
    EXPECT_EQ(refused.status, 403);
    EXPECT_NE(refused.body.find("<h1>" + c.email + " has no OPNsense account here.</h1>"),
              std::string::npos)
        << refused.body;
    EXPECT_NE(refused.body.find("<p>Ask an administrator to add " + c.shown + ".</p>"),
              std::string::npos)
        << refused.body;
    EXPECT_NE(refused.body.find("href=\"/retry?flow=" + id + "\""), std::string::npos);
    EXPECT_NE(refused.body.find(std::string("href=\"") + kGUI + "\""), std::string::npos);
    // The SDK's cleared pending cookie goes out with the bridge's own page; no session is made.
    EXPECT_EQ(refused.Cookies(), std::vector<std::string>{kPendingCleared});
    EXPECT_EQ(LastLog("sign-in refused: not an active OPNsense user"),
              line("WARN", "sign-in refused: not an active OPNsense user",
                   {{"user", c.shown}, {"provider", "google"}}));
    std::shared_ptr<Flow> f = signIn_->flow(id);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->refused, c.email);
    EXPECT_TRUE(f->User.empty());

    // A retry opens a new transaction for the same flow and forgets the refusal.
    Page retry = browser_->Get("/retry?flow=" + id);
    EXPECT_EQ(retry.status, 302) << retry.body;
    EXPECT_EQ(retry.Location(), relayPage());
    EXPECT_NE(LastTxn().id, firstTxn);
    EXPECT_EQ(FlowID(), id);
    EXPECT_TRUE(signIn_->flow(id)->refused.empty());
    ProveWithGoogle(Person("alice@example.test"));
    Page done = Return();
    EXPECT_EQ(done.status, 302) << done.body;
    EXPECT_EQ(done.Location(), kFinished);
    ASSERT_EQ(finished_.size(), 1u);
    EXPECT_EQ(finished_[0].flow.ID, id);
    EXPECT_EQ(finished_[0].flow.User, "alice");
    EXPECT_EQ(finished_[0].data, "state-1");
    std::string alice = c.label ? c.label("alice") : "alice";
    EXPECT_EQ(LastLog("signed in"),
              line("INFO", "signed in", {{"user", alice}, {"provider", "google"}}));
  }
}

TEST_F(SignInTest, RetryAfterTenMinutesIsExpired) {
  SysTime start = now_;
  ASSERT_EQ(Begin().status, 302);
  std::string id = FlowID(), txn = LastTxn().id;
  ProveWithGoogle(Person("bob@example.test"));
  ASSERT_EQ(Return().status, 403);
  // The retry counts against the first start's ten minutes, not from the refusal.
  now_ = start + minutes(10) + nanoseconds(1);
  Page p = browser_->Get("/retry?flow=" + id);
  EXPECT_EQ(p.status, 400);
  EXPECT_TRUE(IsMessage(p, kExpired));
  EXPECT_EQ(LastTxn().id, txn);  // no new transaction
}

TEST_F(SignInTest, CancelledAtTheRelayReturnsToTheWebGUI) {
  ASSERT_EQ(Begin().status, 302);
  std::string id = FlowID();
  relay_->SetStatus(LastTxn().id, "cancelled");
  Page p = Return();
  EXPECT_EQ(p.status, 302);
  EXPECT_EQ(p.Location(), kGUI);
  EXPECT_EQ(p.Cookies(), std::vector<std::string>{kPendingCleared});
  EXPECT_EQ(signIn_->flow(id), nullptr);  // dropped
  EXPECT_TRUE(finished_.empty());
  EXPECT_TRUE(LogsOf("sign-in failed").empty());
  EXPECT_TRUE(IsMessage(browser_->Get("/done?flow=" + id), kExpired));
}

TEST_F(SignInTest, AnUnverifiedEmailIsNeverMapped) {
  struct Case {
    std::string name, provider;
  } cases[] = {
      // An address the provider did not verify could be anybody's.
      {"email_verified false", "google"},
      // A provider that says nothing about verification proves no address either.
      {"no verification flag", "amazon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    accountCalls_.clear();
    ASSERT_EQ(Begin().status, 302);
    std::string id = FlowID();
    if (c.provider == "google") {
      ProveWithGoogle(Person("alice@example.test", false));
    } else {
      ProveWithAmazon(Person("alice@example.test"));
    }
    Page p = Return();
    EXPECT_EQ(p.status, 302) << p.body;
    EXPECT_EQ(p.Location(), kGUI);
    EXPECT_TRUE(p.CookieValue("opnsense_session").empty());
    EXPECT_TRUE(accountCalls_.empty());
    EXPECT_EQ(LastLog("sign-in refused: no verified email"),
              line("WARN", "sign-in refused: no verified email", {{"provider", c.provider}}));
    EXPECT_EQ(signIn_->flow(id), nullptr);
    EXPECT_TRUE(finished_.empty());
  }
}

TEST_F(SignInTest, RelayDownAtTheStart) {
  relay_->Down();
  Page p = Begin();
  EXPECT_EQ(p.status, 503);
  EXPECT_TRUE(IsMessage(p, kFailed));
  EXPECT_EQ(p.Cookies().size(), 1u);  // the flow cookie only: no transaction was opened
  EXPECT_EQ(p.CookieShape("opnsense_flow"), kFlowSet);
  std::vector<std::string> errors = LogsOf("relay transaction failed");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("ERROR relay transaction failed answer=", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find(R"(\"status\":\"error\")"), std::string::npos) << errors[0];
  ASSERT_TRUE(relay_->Up().ok());
}

TEST_F(SignInTest, AFlowOutlivesAFailedStartUntilItExpires) {
  SysTime start = now_;
  ASSERT_EQ(Begin().status, 302);
  std::string id = FlowID();
  relay_->Down();
  Page failed = browser_->Get("/retry?flow=" + id);
  EXPECT_EQ(failed.status, 503);
  EXPECT_TRUE(IsMessage(failed, kFailed));
  EXPECT_EQ(LogsOf("relay transaction failed").size(), 1u);
  ASSERT_TRUE(relay_->Up().ok());
  now_ = start + minutes(10);
  Page again = browser_->Get("/retry?flow=" + id);
  EXPECT_EQ(again.status, 302) << again.body;
  EXPECT_EQ(FlowID(), id);
  now_ += nanoseconds(1);
  EXPECT_TRUE(IsMessage(browser_->Get("/retry?flow=" + id), kExpired));
}

TEST_F(SignInTest, StatusCallFailures) {
  struct Case {
    std::string name;
    std::function<void()> at;  // what happened at the relay or in the browser meanwhile
    std::string answer;        // the logged answer; a prefix when it ends in ","
  } cases[] = {
      // The browser came back before the relay finished: no proof yet.
      {"still pending", [] {}, R"({"retry_after":1,"status":"pending"})"},
      // The relay gave up on the transaction: there is nothing to verify.
      {"expired at the relay", [this] { relay_->SetStatus(LastTxn().id, "expired"); },
       R"({"status":"expired"})"},
      // The relay cannot say how the transaction ended.
      {"relay error", [this] { relay_->SetError(LastTxn().id, "internal", 500); },
       R"({"error":"internal",)"},
      // A token minted for another login's nonce proves nothing.
      {"proof that does not verify",
       [this] {
         standins::Relay::Txn t = LastTxn();
         sdk::TxnResult r;
         r.Type = "oauth";
         r.Mode = "managed";
         r.Provider = "google";
         r.State = t.req.Methods[1].State;
         standins::IDTokenSpec claims;
         claims.provider = "google";
         claims.audience = kGoogleManaged;
         claims.nonce = "another-nonce";
         claims.user = Person("alice@example.test");
         r.IDToken = *idps_->MintIDToken(claims);
         relay_->Complete(t.id, 1, r);
       },
       R"({"error":"verification_failed",)"},
      // Another browser (or one without the pending cookie) cannot complete this flow.
      {"the browser lost its pending cookie",
       [this] { browser_->jar.erase("opnsense_session_pending"); }, R"({"status":"none"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    browser_->jar.clear();
    ASSERT_EQ(Begin().status, 302);
    std::string id = FlowID();
    c.at();
    Page p = Return();
    EXPECT_EQ(p.status, 400);
    EXPECT_TRUE(IsMessage(p, kFailed));
    std::string want = line("WARN", "sign-in failed", {{"answer", c.answer}});
    if (c.answer.ends_with(",")) want = want.substr(0, want.size() - 2);  // open quote and "\n"
    EXPECT_EQ(LastLog("sign-in failed").substr(0, want.size()), want);
    EXPECT_NE(signIn_->flow(id), nullptr);  // stays until it expires
    EXPECT_TRUE(finished_.empty());
  }
}

TEST_F(SignInTest, AnOlderSessionDoesNotFinishAnotherFlow) {
  // Alice signed in on this browser earlier; a new flow whose proof went missing must not
  // finish on the strength of her session ("ok" without an account for this flow).
  browser_->jar["opnsense_passkey_later"] = "1";
  ASSERT_EQ(Begin().status, 302);
  ProveWithGoogle(Person("alice@example.test"));
  ASSERT_EQ(Return().Location(), kFinished);
  ASSERT_FALSE(browser_->jar["opnsense_session"].empty());
  ASSERT_EQ(Begin().status, 302);
  std::string id = FlowID();
  browser_->jar.erase("opnsense_session_pending");
  Page p = Return();
  EXPECT_EQ(p.status, 400);
  EXPECT_TRUE(IsMessage(p, kFailed));
  std::string logged = LastLog("sign-in failed");
  EXPECT_NE(logged.find(R"(\"status\":\"ok\")"), std::string::npos) << logged;
  EXPECT_EQ(finished_.size(), 1u);
  EXPECT_NE(signIn_->flow(id), nullptr);
}

TEST_F(SignInTest, UnknownOrMissingFlowGivesTheExpiredPage) {
  ASSERT_EQ(Begin().status, 302);
  std::string live = FlowID(), txn = LastTxn().id;
  std::string unknown(48, 'a');
  // An id that was never issued (guessed, or from before a restart) or none at all must not
  // reach the SDK, open a transaction, set the later cookie or finish anything.
  struct Case {
    std::string name, method, target, flow;
  } cases[] = {
      {"done without flow", "GET", "/done", ""},
      {"done with an empty flow", "GET", "/done?flow=", ""},
      {"done with an unknown flow", "GET", "/done?flow=" + unknown, ""},
      {"retry without flow", "GET", "/retry", ""},
      {"retry with an unknown flow", "GET", "/retry?flow=" + unknown, ""},
      {"offer without flow", "POST", "/passkey", ""},
      {"offer with an unknown flow", "POST", "/passkey", unknown},
      // A live flow whose proof has not been mapped yet has nothing to finish or enrol.
      {"offer of a flow without an account", "POST", "/passkey", live},
  };
  for (const Case& c : cases) {
    for (const char* choice : {"skip", "add"}) {
      if (c.method == "GET" && std::string(choice) == "add") continue;
      SCOPED_TRACE(c.name + " " + choice);
      Page p;
      if (c.method == "GET") {
        p = browser_->Get(c.target);
      } else {
        http::Values form;
        if (!c.flow.empty()) form.Set("flow", c.flow);
        form.Set("choice", choice);
        p = browser_->Post(c.target, form);
      }
      EXPECT_EQ(p.status, 400);
      EXPECT_TRUE(IsMessage(p, kExpired));
      EXPECT_TRUE(p.Cookies().empty());  // no later cookie, no SDK call
      EXPECT_EQ(LastTxn().id, txn);
    }
  }
  EXPECT_NE(signIn_->flow(live), nullptr);
  EXPECT_TRUE(finished_.empty());
}

TEST_F(SignInTest, OnlyTheBrowserThatStartedAFlowCanUseIt) {
  // The flow id travels in addresses (the relay's return address, the offer form); whoever
  // learns it from a log or a history must not finish, retry or cancel the sign-in with it.
  accounts_["mallory@example.test"] = {"mallory", true};
  Browser other(*router_);
  other.jar["opnsense_passkey_later"] = "1";
  ASSERT_EQ(other.Get("/signin?redirect=https%3A%2F%2Ffw.example.test%2F&state=m").status, 302);
  ProveWithGoogle(Person("mallory@example.test"));
  ASSERT_EQ(Return("", &other).Location(), kFinished);  // the other browser has a session too
  ASSERT_FALSE(other.jar["opnsense_session"].empty());

  ASSERT_EQ(Begin().status, 302);
  std::string id = FlowID(), txn = LastTxn().id;
  ProveWithGoogle(Person("alice@example.test"));
  ASSERT_EQ(Return().status, 200);  // alice is offered a passkey; her flow now holds her account
  std::string mine = browser_->jar["opnsense_flow"];

  struct Case {
    std::string name;
    std::function<void(Browser&)> cookie;  // the other browser's flow cookie for the attempt
  } cookies[] = {
      {"its own flow cookie", [](Browser&) {}},
      {"no flow cookie", [](Browser& b) { b.jar.erase("opnsense_flow"); }},
      {"an empty flow cookie", [](Browser& b) { b.jar["opnsense_flow"] = ""; }},
      {"a flow cookie one character off",
       [&](Browser& b) {
         b.jar["opnsense_flow"] = mine.substr(0, 47) + (mine[47] == '0' ? "1" : "0");
       }},
  };
  for (const Case& c : cookies) {
    SCOPED_TRACE(c.name);
    c.cookie(other);
    http::Values skip, add;
    skip.Set("flow", id), skip.Set("choice", "skip");
    add.Set("flow", id), add.Set("choice", "add");
    for (const Page& p : {other.Get("/done?flow=" + id), other.Get("/retry?flow=" + id),
                          other.Post("/passkey", skip), other.Post("/passkey", add),
                          other.Get("/passkey/done?flow=" + id)}) {
      EXPECT_EQ(p.status, 400) << p.body;
      EXPECT_TRUE(IsMessage(p, kExpired));
    }
    EXPECT_EQ(LastTxn().id, txn);  // no retry was opened
    EXPECT_EQ(finished_.size(), 1u);
    ASSERT_NE(signIn_->flow(id), nullptr);
  }
  // The browser that started the flow still finishes it, as alice.
  http::Values skip;
  skip.Set("flow", id), skip.Set("choice", "skip");
  Page p = browser_->Post("/passkey", skip);
  EXPECT_EQ(p.Location(), kFinished) << p.body;
  ASSERT_EQ(finished_.size(), 2u);
  EXPECT_EQ(finished_[1].flow.User, "alice");
}

TEST_F(SignInTest, ASecondDoneAfterFinishingIsExpired) {
  browser_->jar["opnsense_passkey_later"] = "1";
  ASSERT_EQ(Begin().status, 302);
  std::string id = FlowID();
  ProveWithGoogle(Person("alice@example.test"));
  ASSERT_EQ(Return().Location(), kFinished);
  // A reloaded page: the browser's session would answer "ok" again, but the flow is used up.
  Page again = browser_->Get("/done?flow=" + id);
  EXPECT_EQ(again.status, 400);
  EXPECT_TRUE(IsMessage(again, kExpired));
  EXPECT_EQ(finished_.size(), 1u);
}

TEST_F(SignInTest, AProofAfterTenMinutesIsExpired) {
  SysTime start = now_;
  browser_->jar["opnsense_passkey_later"] = "1";
  ASSERT_EQ(Begin().status, 302);
  ProveWithGoogle(Person("alice@example.test"));
  now_ = start + minutes(10) + nanoseconds(1);
  Page p = Return();
  EXPECT_EQ(p.status, 400);
  EXPECT_TRUE(IsMessage(p, kExpired));
  EXPECT_TRUE(finished_.empty());
}

TEST_F(SignInTest, AFlowLivesUntilExactlyItsExpiry) {
  SysTime start = now_;
  ASSERT_EQ(Begin().status, 302);
  std::string first = FlowID();
  ASSERT_EQ(Begin().status, 302);
  std::string second = FlowID();
  now_ = start + minutes(10) + nanoseconds(1);
  // drop of an expired flow gives nothing and removes it all the same (drop does not prune).
  EXPECT_FALSE(signIn_->drop(second).has_value());
  now_ = start + minutes(10);
  EXPECT_EQ(signIn_->flow(second), nullptr);
  EXPECT_NE(signIn_->flow(first), nullptr);  // found exactly at its exp
  now_ += nanoseconds(1);
  EXPECT_EQ(signIn_->flow(first), nullptr);
  now_ = start + minutes(10);
  EXPECT_EQ(signIn_->flow(first), nullptr);  // removed by the later lookup's prune
}

TEST_F(SignInTest, FinishingAFlowWithoutAnAccountShowsTheExpiredPage) {
  ASSERT_EQ(Begin().status, 302);
  std::string id = FlowID();
  // The relay's return after an enrolment names a flow whose proof was never mapped.
  Page p = browser_->Get("/passkey/done?flow=" + id);
  EXPECT_EQ(p.status, 400);
  EXPECT_TRUE(IsMessage(p, kExpired));
  EXPECT_TRUE(finished_.empty());
  EXPECT_EQ(signIn_->flow(id), nullptr);  // used up all the same
}

TEST_F(SignInTest, AMappedProofClearsAnEarlierRefusal) {
  ASSERT_EQ(Begin().status, 302);
  std::string id = FlowID();
  std::shared_ptr<Flow> f = signIn_->flow(id);
  ASSERT_NE(f, nullptr);
  f->refused = "bob@example.test";  // left over from an earlier proof of this flow
  ProveWithGoogle(Person("alice@example.test"));
  Page offer = Return();
  EXPECT_EQ(offer.status, 200) << offer.body;
  EXPECT_TRUE(f->refused.empty());
  EXPECT_EQ(f->User, "alice");
}

TEST_F(SignInTest, APlainHTTPRelayIsRefused) {
  SignInConfig c;
  c.Dir = dir_;
  c.Relay = "http://acme.login.example.test";
  c.Pages = std::make_shared<const Pages>(NewPages("Vantor", {}));
  c.Cookie = "opnsense";
  c.Account = [](const std::string&) { return std::pair<std::string, bool>("", false); };
  c.Finish = [](http::ResponseWriter&, http::Request&, const Flow&) {};
  Result<std::unique_ptr<SignIn>> s = SignIn::NewSignIn(std::move(c));
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Text().find("plain http"), std::string::npos) << s.error().Text();
}

}  // namespace
}  // namespace vantor::bridge::testing
