// Test support for the sign-in flow's tests: a SignIn on a temporary settings folder, wired to
// the stand-in relay and the stand-in providers over real TLS (test CA, host names mapped to
// loopback), mounted on a router next to a sign-in entry like the service's; a browser that
// keeps its cookies; and the browser's part at the relay: ID tokens for the relay's managed
// client, access tokens, and answers of a software authenticator. The relay completes a
// transaction only with what the test hands it. Log lines are captured while a test runs.
// Test support only; one fixture per test, used from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "integrations/bridge/signin.h"
#include "lib/http/testing/pki.h"
#include "lib/webauthn/testing/authenticator.h"
#include "standins/providers.h"
#include "standins/relay.h"

namespace vantor::bridge::testing {

// The relay's managed clients.
inline constexpr const char* kGoogleManaged = "relay-google-client";
inline constexpr const char* kAmazonManaged = "relay-amazon-client";
// Where the browser reaches the service, and the web GUI that sent it there.
inline constexpr const char* kServiceHost = "fw.example.test:7443";
inline constexpr const char* kGUI = "https://fw.example.test";
// Where Finish sends the browser.
inline constexpr const char* kFinished = "https://fw.example.test/finished";
inline constexpr const char* kFirefox =
    "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0";
inline constexpr const char* kSafari =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) Version/17.5 Mobile/15E148 Safari/604.1";

// One answer as the browser got it.
struct Page {
  int status = 0;
  http::Header header;
  std::string body;

  std::string Location() const { return header.Get("Location"); }
  std::vector<std::string> Cookies() const { return header.Values("Set-Cookie"); }
  // The last Set-Cookie line for name with its value replaced by "*" (when it has one); ""
  // when the answer sets no such cookie.
  std::string CookieShape(const std::string& name) const;
  // The value of the last Set-Cookie line for name; "" when there is none.
  std::string CookieValue(const std::string& name) const;
};

// The "message" page as Render writes it, for comparing the whole visible part of a page.
struct MessageShape {
  std::string text;
  bool bad = true;
  std::string back;  // "" when the page has no back link
};
// True when body is the message page with exactly that text, flag and back link.
::testing::AssertionResult IsMessage(const Page& p, const MessageShape& want);

// A browser at https://fw.example.test:7443 that serves its requests on a router in-process:
// sends a browser's Accept header, its User-Agent, its cookies and, on POST, its Origin and a
// form body (extra headers replace those); stores what Set-Cookie gives it and forgets a cookie
// whose Max-Age is 0.
class Browser {
 public:
  explicit Browser(const http::Router& router) : router_(&router) {}

  Page Get(const std::string& target, const http::Header& extra = http::Header());
  Page Post(const std::string& target, const http::Values& form,
            const http::Header& extra = http::Header());

  std::map<std::string, std::string> jar;
  std::string userAgent = kFirefox;

 private:
  Page send(http::Request r);
  const http::Router* router_;
};

// A user of the in-test account table.
struct TestAccount {
  std::string name;
  bool active = true;
};

class SignInFlowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // (Re)builds signIn_ over the same settings folder, with label_ and the fixture's clock, and
  // a new router with the sign-in entry "GET /signin?redirect=&state=" and the six routes.
  void Build();
  // The browser opens the sign-in entry for redirect (state is the caller's data).
  Page Begin(const std::string& redirect = std::string(kGUI) + "/index.php",
             const std::string& state = "state-1");

  // The transaction the relay created last; fails the test when there is none.
  standins::Relay::Txn LastTxn();
  // The flow id of the last transaction, read from its return address.
  std::string FlowID();
  // The transaction txn, or the last one when txn is empty; fails the test when there is none.
  standins::Relay::Txn TxnOf(const std::string& txn);
  // The relay ends the transaction txn (the last when empty) with Google's ID token for u
  // (managed client).
  void ProveWithGoogle(const standins::ProviderUser& u, const std::string& txn = "");
  // The relay ends the last transaction with an Amazon access token for u; Amazon's userinfo
  // carries no verification flag.
  void ProveWithAmazon(const standins::ProviderUser& u);
  // The relay ends the last transaction with the device's assertion (or registration).
  void ProveWithPasskey();
  void RegisterPasskey(const webauthn::testing::RegisterParams& p = {});
  // The relay sends the browser back: GET of the return address of txn (the last transaction
  // when empty), which must be on the service's origin, by browser b (browser_ when none).
  Page Return(const std::string& txn = "", Browser* b = nullptr);

  // Log lines in order, without date and time, each ending in "\n".
  std::vector<std::string> Logs();
  // The captured lines whose message is msg (level and attributes included).
  std::vector<std::string> LogsOf(const std::string& msg);
  // The last of LogsOf(msg); "" when there is none.
  std::string LastLog(const std::string& msg);
  // The passkeys stored for user.
  std::vector<Passkey> PasskeysOf(const std::string& user);

  static standins::ProviderUser Person(const std::string& email, bool verified = true);

  SysTime now_ = Now();
  std::string dir_;
  std::map<std::string, TestAccount> accounts_;        // subject -> account
  std::mutex mu_;                                      // guards accountCalls_ and finished_
  std::vector<std::string> accountCalls_;              // subjects Account was asked about
  std::function<void(const std::string&)> onAccount_;  // runs inside Account when set
  std::function<std::string(const std::string&)> label_;
  struct Finished {
    Flow flow;
    std::string data;  // the state the sign-in entry passed as data
  };
  std::vector<Finished> finished_;

  std::unique_ptr<http::testing::PKI> pki_;
  std::unique_ptr<standins::Relay> relay_;
  std::unique_ptr<standins::Providers> idps_;
  std::unique_ptr<SignIn> signIn_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<Browser> browser_;
  std::unique_ptr<webauthn::testing::Authenticator> device_;

 private:
  std::mutex logMu_;
  std::vector<std::string> logs_;
};

}  // namespace vantor::bridge::testing
