// The running service when what it depends on misbehaves: a relay that is down, slow past the
// client's timeout, failing, rate limiting, or answering garbage, at the start of a sign-in and at
// its status call; a provider that rotates its signing keys in the middle of sign-ins; the web
// GUI's certificate files replaced, broken and restored while clients connect. Every sign-in ends
// on its page, nothing hangs (the browser's own timeout bounds every request), and the service
// goes on serving once the fault is gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "integrations/opnsense/cmd/vantor-opnsense/service_testing.h"
#include "lib/http/testing/tls_probe.h"

namespace vantor::opnsense::testing {
namespace {

using namespace std::chrono_literals;
using Fault = standins::Relay::Fault;

constexpr const char* kFailed = "Sign-in failed. Start again from OPNsense.";
constexpr const char* kBackLink = R"(href="https://fw.example.test")";

// Where in a sign-in the relay fails.
enum class At { kStart, kStatus };

class FaultTest : public Firewall {
 protected:
  void SetUp() override {
    Firewall::SetUp();
    writeSettings();
  }

  // A whole Google sign-in of alice from a new browser; returns the verified token's payload.
  json::object signIn(const std::string& state) {
    std::unique_ptr<Browser> b = newBrowser();
    b->jar["opnsense_passkey_later"] = "1";
    http::ClientResponse started = Begin(*b, state);
    EXPECT_EQ(started.status, 302) << started.body;
    std::string txn = txnOf(started);
    proveWithGoogleAt(txn, "alice@example.test");
    return verifiedResult(ReturnFrom(*b, txn));
  }

  // The relay fails at the start of a sign-in, or after the user proved who they are, in every
  // way it can; the browser lands on the error page (503 at the start, 400 after the relay) with
  // a link back to the web GUI, or back at the web GUI for a sign-in cancelled at the relay. Once
  // the relay is well again, the next sign-in succeeds. The service's client gives up on the
  // relay after 1.5 s; the slow relay takes 4 s.
  void relayFailures(At only);
};

void FaultTest::relayFailures(At only) {
  http::ClientOptions co = serviceClientOptions();
  co.timeout = 1500ms;
  startService(co);
  struct Case {
    std::string name;
    At at;
    std::function<void(const std::string& txn)> fault;
    std::function<void()> heal;
    int status = 0;  // 302: back at the web GUI without a page
  };
  auto healed = [this] { relay_->SetFault(Fault::kNone); };
  auto setFault = [this](Fault f) {
    return [this, f](const std::string&) { relay_->SetFault(f, 4000ms); };
  };
  auto down = [this](const std::string&) { relay_->Down(); };
  auto up = [this] { ASSERT_TRUE(relay_->Up().ok()); };
  auto none = [] {};
  std::vector<Case> cases;
  for (At at : {At::kStart, At::kStatus}) {
    int status = at == At::kStart ? 503 : 400;
    std::string where = at == At::kStart ? " at the start" : " at the status call";
    // A service that waits on a dead relay forever hangs the browser.
    cases.push_back({"down" + where, at, down, up, status});
    // A relay slower than the client's timeout must not hold the sign-in open.
    cases.push_back({"slow" + where, at, setFault(Fault::kSlow), healed, status});
    // 5xx, 429 with retry-after, a body that is not JSON and one over 1 MiB are failures, never
    // a sign-in.
    cases.push_back({"500" + where, at, setFault(Fault::kServerError), healed, status});
    cases.push_back({"429" + where, at, setFault(Fault::kRateLimited), healed, status});
    cases.push_back({"malformed" + where, at, setFault(Fault::kMalformed), healed, status});
    cases.push_back({"oversized" + where, at, setFault(Fault::kOversized), healed, status});
  }
  // The relay has lost or ended the transaction: no sign-in from a transaction that is gone.
  cases.push_back({"transaction gone", At::kStatus,
                   [this](const std::string& txn) { relay_->SetError(txn, "not_found", 404); },
                   none, 400});
  cases.push_back({"transaction expired", At::kStatus,
                   [this](const std::string& txn) { relay_->SetStatus(txn, "expired"); }, none,
                   400});
  // Cancelled at the relay: back to the web GUI, not an error.
  cases.push_back({"cancelled", At::kStatus,
                   [this](const std::string& txn) { relay_->SetStatus(txn, "cancelled"); }, none,
                   302});

  int n = 0;
  for (const Case& c : cases) {
    if (c.at != only) continue;
    SCOPED_TRACE(c.name);
    std::string state = "fault-state-" + std::to_string(++n) + "-0123456789";
    std::unique_ptr<Browser> b = newBrowser();
    b->jar["opnsense_passkey_later"] = "1";
    http::ClientResponse answer;
    if (c.at == At::kStart) {
      c.fault("");
      answer = Begin(*b, state);
    } else {
      http::ClientResponse started = Begin(*b, state);
      ASSERT_EQ(started.status, 302) << started.body;
      std::string txn = txnOf(started);
      proveWithGoogleAt(txn, "alice@example.test");
      c.fault(txn);
      answer = ReturnFrom(*b, txn);
    }
    c.heal();
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 302) {
      EXPECT_EQ(answer.header.Get("Location"), "https://fw.example.test");
    } else {
      EXPECT_NE(answer.body.find(kFailed), std::string::npos) << answer.body;
      EXPECT_NE(answer.body.find(kBackLink), std::string::npos) << answer.body;
      // No token reached the browser by any other way.
      EXPECT_EQ(answer.header.Get("Location"), "");
    }
    // The relay is well again: the service serves the next sign-in.
    json::object payload = signIn("after-" + state);
    EXPECT_EQ(payload["sub"].as_string(), "alice");
    EXPECT_EQ(payload["state"].as_string(), "after-" + state);
  }
  EXPECT_EQ(logsOf("relay transaction failed").size(), only == At::kStart ? 6u : 0u);
  EXPECT_EQ(logsOf("sign-in failed").size(), only == At::kStatus ? 8u : 0u);
}

TEST_F(FaultTest, RelayFailuresAtTheStartEndOnTheErrorPage) { relayFailures(At::kStart); }

TEST_F(FaultTest, RelayFailuresAtTheStatusCallEndOnTheErrorPage) { relayFailures(At::kStatus); }

// The provider rotates its signing keys between the start of sign-ins and their proofs. A token
// signed with a new key verifies once the service fetches the key set again (at most once a
// minute, so a flood of unknown key ids costs the provider one request a minute); a key that the
// provider kept verifies from the cache; a key that is no longer published is refused, also right
// after a fresh fetch. The SDK's clock is the test's, so "a minute later" needs no waiting.
TEST_F(FaultTest, ProviderKeyRotationDuringSignIns) {
  startService();
  std::atomic<int64_t> offset{0};
  service_->srv->signIn->Auth->SetClockForTest(
      [&offset] { return Now() + std::chrono::seconds(offset.load()); });
  enum class Rotate { kNo, kKeepOld, kDropOld };
  struct Step {
    std::string name;
    Rotate rotate;
    int advance;     // seconds, between the start and the proof
    int generation;  // of the signing key; 0: the newest
    bool ok;
    int fetches;  // key set requests so far
  } steps[] = {
      {"the first sign-in fetches the key set", Rotate::kNo, 0, 0, true, 1},
      // Unknown key ids may not make the service hammer the provider.
      {"a new key within a minute of the last fetch is not fetched", Rotate::kKeepOld, 0, 0, false,
       1},
      {"a minute later the new key is fetched and verifies", Rotate::kNo, 61, 0, true, 2},
      {"the kept old key verifies from the cache", Rotate::kNo, 0, 1, true, 2},
      {"after a rotation dropping the old keys the new key verifies", Rotate::kDropOld, 61, 0, true,
       3},
      // The refetch replaced the cached set: the retired keys went with it.
      {"a retired key is refused", Rotate::kNo, 0, 1, false, 3},
      {"a retired key is refused after another fetch", Rotate::kNo, 61, 2, false, 4},
  };
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    std::string state = "rotation-state-" + std::to_string(++n) + "-0123456789";
    std::unique_ptr<Browser> b = newBrowser();
    b->jar["opnsense_passkey_later"] = "1";
    http::ClientResponse started = Begin(*b, state);
    ASSERT_EQ(started.status, 302) << started.body;
    std::string txn = txnOf(started);
    if (s.rotate != Rotate::kNo) idps_->RotateKeys(s.rotate == Rotate::kKeepOld);
    offset += s.advance;
    proveWithGoogleAt(txn, "alice@example.test", s.generation);
    http::ClientResponse done = ReturnFrom(*b, txn);
    if (s.ok) {
      json::object payload = verifiedResult(done);
      EXPECT_EQ(payload["sub"].as_string(), "alice");
      EXPECT_EQ(payload["state"].as_string(), state);
    } else {
      EXPECT_EQ(done.status, 400) << done.body;
      EXPECT_NE(done.body.find(kFailed), std::string::npos) << done.body;
      EXPECT_NE(done.body.find(kBackLink), std::string::npos) << done.body;
    }
    EXPECT_EQ(idps_->Requests("jwks"), s.fetches);
  }
}

// The web GUI's certificate files are replaced, broken and restored while clients keep
// connecting. New connections get a replaced certificate only once 30 s have passed since the
// files were last examined; a broken replacement (a certificate not matching the key, one that is
// not PEM, a missing key) keeps the old certificate serving; a good pair takes over again. No
// handshake fails at any point. The certificate source's clock is the test's.
TEST_F(FaultTest, CertificateFilesReplacedBrokenAndRestored) {
  std::string gui = JoinPath(root_, "usr/local/etc/lighttpd_webgui");
  std::string certFile = JoinPath(gui, "cert.pem"), keyFile = JoinPath(gui, "key.pem");
  int stamp = 0;
  // Writes the files of leaf name (the key first: a certificate change alone is what is watched),
  // each with a modification time of its own.
  auto install = [&](const std::string& name, bool withCert, bool withKey) {
    http::testing::LeafFiles leaf = must(pki_->Issue(name, {"fw.example.test", "127.0.0.1"}));
    if (withKey) {
      ASSERT_TRUE(WriteFile(keyFile, must(ReadFile(leaf.key))).ok());
    }
    if (withCert) {
      ASSERT_TRUE(WriteFile(certFile, must(ReadFile(leaf.cert))).ok());
    }
    struct timespec times[2] = {{1700000000 + ++stamp, 0}, {1700000000 + stamp, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, certFile.c_str(), times, 0), 0);
  };
  install("webgui-1", true, true);
  std::atomic<int64_t> offset{0};
  startServiceWith({}, [&offset] { return Now() + std::chrono::seconds(offset.load()); });

  // Clients connecting all along: every handshake succeeds with a certificate that was served.
  std::mutex seenMu;
  std::set<std::string> seen;
  std::vector<std::string> failures;
  std::atomic<int> handshakes{0};
  std::jthread clients([&](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      Result<http::testing::TlsProbe> p = http::testing::ProbeTLS(service_->Port(), pki_->CAFile());
      std::lock_guard lock(seenMu);
      if (p) {
        seen.insert(p->commonName);
      } else {
        failures.push_back(p.error().Text());
      }
      ++handshakes;
    }
  });

  struct Step {
    std::string name;
    std::function<void()> change;
    int advance;  // seconds
    std::string want;
  } steps[] = {
      {"first handshake loads the files", [] {}, 0, "webgui-1"},
      // Reading the files on every handshake would cost a file system call each time.
      {"replaced, 10 s after the last examination", [&] { install("webgui-2", true, true); }, 10,
       "webgui-1"},
      {"replaced, 35 s after the last examination", [] {}, 25, "webgui-2"},
      // A broken replacement must not take the service off the air.
      {"a certificate not matching the key", [&] { install("webgui-3", true, false); }, 31,
       "webgui-2"},
      {"a certificate that is not PEM",
       [&] {
         ASSERT_TRUE(WriteFile(certFile, "not a certificate").ok());
         install("unused", false, false);
       },
       31, "webgui-2"},
      {"a missing key",
       [&] {
         install("webgui-4", true, false);
         ASSERT_EQ(::unlink(keyFile.c_str()), 0);
       },
       31, "webgui-2"},
      {"a missing certificate",
       [&] {
         install("webgui-5", false, true);
         ASSERT_EQ(::unlink(certFile.c_str()), 0);
       },
       31, "webgui-2"},
      {"a good pair again", [&] { install("webgui-6", true, true); }, 31, "webgui-6"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    offset += s.advance;
    Result<http::testing::TlsProbe> p = http::testing::ProbeTLS(service_->Port(), pki_->CAFile());
    ASSERT_TRUE(p.ok()) << p.error().Text();
    EXPECT_EQ(p->commonName, s.want);
    // Let the other clients connect at least once in this state too.
    for (int seenNow = handshakes, i = 0; handshakes < seenNow + 2 && i < 5000; ++i)
      std::this_thread::sleep_for(1ms);
  }
  // The service still answers a whole request on the restored certificate.
  std::unique_ptr<Browser> b = newBrowser();
  EXPECT_EQ(b->Get("/").status, 200);

  clients.request_stop();
  clients.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  const std::set<std::string> served = {"webgui-1", "webgui-2", "webgui-6"};
  for (const std::string& name : seen) EXPECT_EQ(served.count(name), 1u) << name;
  EXPECT_GE(handshakes.load(), 2 * static_cast<int>(std::size(steps)));
}

}  // namespace
}  // namespace vantor::opnsense::testing
