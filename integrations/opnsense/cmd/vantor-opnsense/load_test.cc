// Many whole sign-ins at once through the real service and the stand-ins, each in a browser of
// its own, from several threads, while the command line changes passkeys.json at the same time:
// no sign-in is lost or answered with another's token, and no passkey change is lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "integrations/opnsense/cmd/vantor-opnsense/service_testing.h"
#include "lib/base/encoding.h"

namespace vantor::opnsense::testing {
namespace {

// The number of sign-ins: 200, fewer under the sanitizers, VANTOR_LOAD_SIGNINS when set (a
// value that is no number fails the test).
int signInCount() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read before the test starts its threads
  if (const char* env = std::getenv("VANTOR_LOAD_SIGNINS")) {
    const std::string_view text(env);
    int n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size()) return std::max(1, n);
    ADD_FAILURE() << "VANTOR_LOAD_SIGNINS is no number: " << text;
  }
#if defined(__SANITIZE_ADDRESS__)
  return 60;
#else
  return 200;
#endif
}

constexpr int kUsers = 12;
constexpr int kThreads = 8;
constexpr int kPasskeyEvery = 10;  // every tenth sign-in is alice's passkey

std::string userName(int i) { return "user" + std::to_string(i); }
std::string userEmail(int i) { return "user" + std::to_string(i) + "@example.test"; }

class LoadTest : public Firewall {
 protected:
  void SetUp() override {
    Firewall::SetUp();
    standins::SandboxOptions opts;
    opts.users = {{"alice", "alice@example.test", "", ""}};
    for (int i = 0; i < kUsers; ++i) opts.users.push_back({userName(i), userEmail(i), "", ""});
    ASSERT_TRUE(standins::MakeOPNsenseRoot(root_, opts).ok());
    writeSettings();
    startService();
  }

  // alice adds a passkey during a sign-in; returns its credential id.
  std::string enrolAlice() {
    EXPECT_EQ(Begin(*browser_).status, 302);
    proveWithGoogle("alice@example.test");
    EXPECT_EQ(Return(*browser_).status, 200);
    EXPECT_EQ(answerOffer(*browser_, "add").status, 303);
    usePasskey("register");
    EXPECT_EQ(verifiedResult(Return(*browser_)).at("sub").as_string(), "alice");
    return Base64URL(device_->Credentials().at(0).id);
  }

  // Sign-in i from a browser of its own: a passkey one for alice, else user i's Google sign-in.
  // The passkey ones are serialised (one device, one counter). True when the callback's token
  // names the expected user and echoes this sign-in's state.
  bool signIn(int i) {
    std::unique_ptr<Browser> b = newBrowser();
    b->jar["opnsense_passkey_later"] = "1";
    std::string state = "load-state-" + std::to_string(i) + "-0123456789";
    bool passkey = i % kPasskeyEvery == 0;
    std::unique_lock<std::mutex> device(deviceMu_, std::defer_lock);
    if (passkey) device.lock();
    http::ClientResponse started = Begin(*b, state);
    if (started.status != 302) {
      ADD_FAILURE() << "start of sign-in " << i << ": " << started.status << " " << started.body;
      return false;
    }
    std::string txn = txnOf(started);
    if (passkey) {
      usePasskeyAt(txn, "authenticate");
    } else {
      proveWithGoogleAt(txn, userEmail(i % kUsers));
    }
    json::object payload = verifiedResult(ReturnFrom(*b, txn));
    std::string want = passkey ? "alice" : userName(i % kUsers);
    const json::value* sub = payload.if_contains("sub");
    const json::value* st = payload.if_contains("state");
    bool ok =
        sub != nullptr && st != nullptr && *sub == json::value(want) && *st == json::value(state);
    EXPECT_TRUE(ok) << "sign-in " << i << " got " << json::Marshal(payload);
    return ok;
  }

  std::mutex deviceMu_;
};

// The command line at work beside the service: kChanges entries saved to passkeys.json through
// a store of its own (as a second process would), every other one removed again with `passkeys
// remove`, spread over the sign-ins (change k waits until sign-in k * total / kChanges has
// started). Returns the ids it left in the file; reports every failed change.
constexpr int kChanges = 40;
std::vector<std::string> commandLine(const std::string& root, const std::atomic<int>& started,
                                     int total) {
  bridge::Passkeys store(JoinPath(settingsDir(root), "passkeys.json"));
  std::vector<std::string> kept;
  for (int k = 0; k < kChanges; ++k) {
    while (started < k * total / kChanges)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    char id[32];
    (void)std::snprintf(id, sizeof id, "cli-%06d", k);  // always fits
    sdk::PasskeyCredential c;
    c.UserID = "user0@example.test";
    c.CredentialID = id;
    c.PublicKey = "AQID";
    c.Name = "Key " + std::to_string(k);
    EXPECT_TRUE(store.Save(Context(), c).ok()) << id;
    if (k % 2 == 0) {
      kept.emplace_back(id);
      continue;
    }
    std::ostringstream out;
    Sys sys{root, out, Now, nullptr, nullptr};
    Result<> removed = passkeys(sys, {"remove", id});
    EXPECT_TRUE(removed.ok()) << id << ": " << removed.error().Text();
    EXPECT_EQ(out.str(), "Removed user0@example.test's passkey Key " + std::to_string(k) + ".\n");
  }
  return kept;
}

TEST_F(LoadTest, ConcurrentSignInsWhileTheCommandLineChangesPasskeys) {
  const std::string aliceKey = enrolAlice();
  const int total = signInCount();
  const size_t signedInBefore = logsOf("signed in").size();

  std::atomic<int> next{0}, succeeded{0};
  std::vector<std::string> kept;
  std::thread cli([&] { kept = commandLine(root_, next, total); });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (int i = next++; i < total; i = next++) {
        if (signIn(i)) ++succeeded;
      }
    });
  }
  for (std::thread& w : workers) w.join();
  cli.join();

  // None lost, none mixed up.
  EXPECT_EQ(succeeded.load(), total);
  EXPECT_EQ(logsOf("signed in").size() - signedInBefore, static_cast<size_t>(total));

  // passkeys.json is whole: alice's passkey with the counter of her last sign-in (a lost update
  // by the service would leave it lower, and the next sign-in would be refused as a clone), and
  // exactly the command line's entries that it did not remove.
  std::vector<bridge::Passkey> all =
      must(bridge::Passkeys(JoinPath(settingsDir(root_), "passkeys.json")).All());
  std::vector<std::string> ids;
  uint32_t aliceCounter = 0;
  for (const bridge::Passkey& p : all) {
    if (p.CredentialID == aliceKey) {
      aliceCounter = p.Counter;
      EXPECT_EQ(p.UserID, "alice@example.test");
    } else {
      ids.push_back(p.CredentialID);
    }
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, kept);
  EXPECT_EQ(aliceCounter, device_->Credentials().at(0).counter);
  EXPECT_EQ(aliceCounter, static_cast<uint32_t>((total + kPasskeyEvery - 1) / kPasskeyEvery));
  // The file still has the form the store writes (no torn or interleaved writes).
  std::string text = must(ReadFile(JoinPath(settingsDir(root_), "passkeys.json")));
  Result<json::value> parsed = json::Parse(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
  EXPECT_EQ(parsed->as_object().size(), kept.size() + 1);
}

}  // namespace
}  // namespace vantor::opnsense::testing
