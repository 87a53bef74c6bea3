// Test support for the sign-in tests: an Auth wired to the stand-in relay and the stand-in
// providers over real TLS (test CA, host names mapped to loopback), a browser that calls the
// SDK's router in-process and keeps its cookies the way a browser does, and the browser's part at
// the relay: ID tokens for the relay's managed client, authorization codes from the providers'
// authorization endpoints, answers of a software authenticator.
// The stand-ins complete a transaction only with what a test hands them, as the relay would.
// Test support only; one fixture per test, used from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/http/testing/pki.h"
#include "sdk/auth.h"
#include "standins/providers.h"
#include "standins/relay.h"

namespace vantor::sdk::testing {

// The relay's managed clients in every test.
inline constexpr const char* kGoogleManaged = "relay-google-client";
inline constexpr const char* kGitHubManaged = "relay-github-client";
// The host the service answers under; the browser's requests name it.
inline constexpr const char* kServiceHost = "fw.example.test";

// One answer of the SDK's router.
struct Answer {
  int status = 0;
  http::Header header;
  std::string body;

  // The last Set-Cookie line for name, its value replaced by "*" unless it is empty; "" when
  // the answer sets no such cookie.
  std::string CookieShape(const std::string& name) const;
  // The value of the last Set-Cookie line for name; nullopt when there is none.
  std::optional<std::string> CookieValue(const std::string& name) const;
  // The body as a JSON object (an empty object when it is not one).
  json::object Object() const;
};

// body + "\n", the way the SDK writes JSON.
std::string Line(std::string_view json);
// The string member key of o; "<absent>" or "<not a string>" otherwise.
std::string Str(const json::object& o, std::string_view key);
// Expects a to be an error answer with HTTP status `status`: a JSON object of exactly
// "status":"error", "error":error and a message. Returns the message ("<absent>" when there is
// none) for the caller to match.
std::string ErrorMessage(const Answer& a, int status, const std::string& error);
// Expects message to be want; a want that ends in ": " (the rest is a library's or the peer's
// text) need only start message.
void ExpectMessage(const std::string& message, const std::string& want);

// The expected Set-Cookie shapes for the default cookie names over TLS.
inline constexpr const char* kPendingSet =
    "auth_session_pending=*; Path=/; Max-Age=900; HttpOnly; Secure; SameSite=Lax";
inline constexpr const char* kPendingCleared =
    "auth_session_pending=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax";
inline constexpr const char* kSessionSet =
    "auth_session=*; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Lax";

// A browser at https://fw.example.test: sends its cookies, stores what Set-Cookie gives it and
// forgets a cookie whose Max-Age is 0.
class Browser {
 public:
  // Serves method and target ("/auth/login?provider=google") on auth's router.
  Answer Call(const Auth& auth, const std::string& method, const std::string& target,
              const http::Header& header = {}, const Context& ctx = Context());

  std::map<std::string, std::string> jar;
};

// A passkey store in memory.
class MemoryPasskeys final : public PasskeyStore {
 public:
  vantor::Result<std::optional<PasskeyCredential>> Find(const Context&,
                                                        const std::string& id) override;
  vantor::Result<std::vector<PasskeyCredential>> ListByUser(const Context&,
                                                            const std::string& user) override;
  vantor::Result<> Save(const Context&, const PasskeyCredential& c) override;
  vantor::Result<> Touch(const Context&, const std::string& id, uint32_t counter) override;

  std::map<std::string, PasskeyCredential> saved;
  std::string listError, saveError;  // when set, ListByUser or Save fails with this text
};

// How a test builds its Auth: AuthSetup().Provide("google", Managed()).WithPasskeys().
struct AuthSetup {
  AuthSetup& Provide(const std::string& id, Provider p) {
    providers.insert_or_assign(id, std::move(p));
    return *this;
  }
  AuthSetup& WithPasskeys(std::function<std::string(const User&)> name = nullptr) {
    passkeys = true;
    userName = std::move(name);
    return *this;
  }
  AuthSetup& WithMessage(std::string m) {
    message = std::move(m);
    return *this;
  }
  AuthSetup& WithStore(std::shared_ptr<SessionStore> s) {
    store = std::move(s);
    return *this;
  }
  AuthSetup& WithTweak(std::function<void(Config&)> f) {
    tweak = std::move(f);
    return *this;
  }

  std::map<std::string, Provider> providers;
  bool passkeys = false;
  std::string message;
  std::shared_ptr<SessionStore> store;               // a sealed CookieStore when empty
  std::function<std::string(const User&)> userName;  // Passkeys.UserName
  std::function<void(Config&)> tweak;                // last changes before New
};

class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Builds auth_ (replacing the previous one) with the fixture's clocks and callbacks.
  void NewAuth(AuthSetup s);
  // The browser's calls: GET login with Accept application/json, GET status.
  Answer Login(const std::string& query = "");
  Answer Status(const Context& ctx = Context());
  // The transaction the relay created last; fails the test when there is none.
  standins::Relay::Txn LastTxn();
  // The pending record named by the browser's pending cookie, or nullptr.
  std::shared_ptr<pendingTxn> Pending();

  // The relay's result for the OAuth method m: type, mode, provider and state as offered; the
  // test adds the code or token.
  static TxnResult OAuthResult(const MethodReq& m);
  // An ID token of provider for audience with nonce, signed by the stand-in's published key.
  std::string IDToken(const std::string& provider, const std::string& audience,
                      const std::string& nonce, const standins::ProviderUser& u = {});
  // Follows m's authorize_url at the stand-in provider; the code and the state it returns.
  struct Code {
    std::string code, state;
  };
  Code Authorize(const MethodReq& m);
  // A session for u sealed into the browser's session cookie, as a sign-in leaves it.
  void SignInAs(const User& u);

  // OnIdentity decides with this; the default accepts {Sub, Email, Name} of the identity.
  std::function<vantor::Result<std::optional<User>>(const Context&, const Identity&)> decide;
  std::vector<Identity> identities;  // what OnIdentity was given
  std::vector<std::pair<User, Identity>> afterLogins;

  SysTime now_ = Now();
  std::unique_ptr<http::testing::PKI> pki_;
  std::unique_ptr<standins::Relay> relay_;
  std::unique_ptr<standins::Providers> idps_;
  std::shared_ptr<http::Client> web_;  // the browser's own client at the providers
  std::shared_ptr<MemoryPasskeys> passkeys_ = std::make_shared<MemoryPasskeys>();
  std::shared_ptr<Auth> auth_;
  Browser browser_;
};

}  // namespace vantor::sdk::testing
