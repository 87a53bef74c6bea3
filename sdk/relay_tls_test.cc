// The relay client against the stand-in relay over real TLS, under the relay's own host names.
#include <gtest/gtest.h>

#include "lib/http/testing/pki.h"
#include "sdk/auth.h"
#include "standins/relay.h"

namespace vantor::sdk {
namespace {

class RelayTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = std::move(*http::testing::PKI::New());
    auto relay = standins::Relay::Start(*pki_, {"api.example.test", "acme.login.example.test"});
    ASSERT_TRUE(relay.ok()) << relay.error().Text();
    relay_ = std::move(*relay);
    std::string port = std::to_string(relay_->Port());
    http::ClientOptions opts;
    opts.caFile = pki_->CAFile();
    opts.timeout = std::chrono::seconds(5);
    opts.connectTo["api.example.test:" + port] = "127.0.0.1:" + port;
    Config cfg;
    // The transaction test expects the relay to file transactions under the slug "acme", the first
    // label of this URL's host.
    cfg.RelayURL = "https://acme.login.example.test:" + port;
    cfg.HTTPClient = http::NewClient(opts);
    // No identity ever maps to a user here; these tests exercise only the relay client.
    cfg.OnIdentity = [](const Context&, const Identity&) -> vantor::Result<std::optional<User>> {
      return std::optional<User>();
    };
    auth_ = std::move(*Auth::New(cfg));
  }

  const RelayClient& rc() { return auth_->Client(); }

  std::unique_ptr<http::testing::PKI> pki_;
  std::unique_ptr<standins::Relay> relay_;
  std::shared_ptr<Auth> auth_;
};

TEST_F(RelayTLS, TransactionLifecycle) {
  CreateTxnReq req;
  MethodReq m;
  m.Type = "passkey";
  m.Action = "authenticate";
  // The options must reach the relay unchanged; the Marshal check below compares them byte for
  // byte.
  m.Options["challenge"] = "abc";
  req.Methods.push_back(m);
  req.TTLSec = 300;
  req.Message = "OPNsense on fw";
  auto created = rc().CreateTransaction(Context(), req);
  ASSERT_TRUE(created.ok()) << created.error().Text();
  auto txn = relay_->Get(created->ID);
  ASSERT_TRUE(txn.has_value());
  EXPECT_EQ(txn->slug, "acme");
  ASSERT_EQ(txn->req.Methods.size(), 1u);
  EXPECT_EQ(json::Marshal(txn->req.Methods[0].Options), R"({"challenge":"abc"})");
  // ExpiresAt must parse as RFC 3339, not merely be non-empty.
  EXPECT_TRUE(ParseRFC3339(created->ExpiresAt).has_value());

  EXPECT_EQ(rc().GetTransaction(Context(), created->ID)->Status, "pending");
  TxnResult result;
  result.Type = "passkey";
  result.Action = "authenticate";
  relay_->Complete(created->ID, 0, result);
  // WaitForResult is given a deadline 10 seconds ahead, well above the 5-second request timeout.
  auto done = rc().WaitForResult(Context(), created->ID, Now() + std::chrono::seconds(10));
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->Status, "completed");
  ASSERT_TRUE(done->Result.has_value());
  EXPECT_EQ(done->Result->Type, "passkey");

  // After this, reads fail with 410; "transaction_consumed" must be reported as permanent, unlike
  // the faults below.
  relay_->SetError(created->ID, "transaction_consumed", 410);
  auto gone = rc().GetTransaction(Context(), created->ID);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().As<RelayError>()->Code, "transaction_consumed");
  EXPECT_FALSE(gone.error().As<RelayError>()->Transient());
}

TEST_F(RelayTLS, ProvidersInBothForms) {
  ProviderInfo gh;
  gh.ID = "github";
  gh.Managed = true;
  gh.ManagedClientID = "relay-client";
  for (bool asObject : {false, true}) {
    SCOPED_TRACE(asObject);
    relay_->SetProviders({gh}, asObject);
    auto list = rc().Providers(Context());
    ASSERT_TRUE(list.ok()) << list.error().Text();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].ManagedClientID, "relay-client");
  }
}

TEST_F(RelayTLS, Faults) {
  struct Case {
    standins::Relay::Fault fault;
    std::string code;
    int status;
    int64_t retryAfter;
    std::string messagePrefix;
  } cases[] = {
      {standins::Relay::Fault::kMalformed, "temporarily_unavailable", 200, 0, "malformed relay response: "},
      {standins::Relay::Fault::kServerError, "internal", 500, 0, "relay failed"},
      {standins::Relay::Fault::kRateLimited, "rate_limited", 429, 7, "slow down"},
      {standins::Relay::Fault::kOversized, "temporarily_unavailable", 200, 0, "malformed relay response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code + " " + std::to_string(c.status));
    relay_->SetFault(c.fault);
    auto r = rc().GetTransaction(Context(), "txn-1");
    ASSERT_FALSE(r.ok());
    const RelayError* e = r.error().As<RelayError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Status, c.status);
    EXPECT_EQ(e->RetryAfter, c.retryAfter);
    // rfind at position 0 tests that the message starts with the expected prefix.
    EXPECT_EQ(e->Message.rfind(c.messagePrefix, 0), 0u) << e->Message;
    EXPECT_TRUE(e->Transient());
  }
  relay_->SetFault(standins::Relay::Fault::kNone);
  // With the relay down there is no HTTP status, so the error carries status 0 and an
  // "unreachable" message.
  relay_->Down();
  auto down = rc().GetTransaction(Context(), "txn-1");
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().As<RelayError>()->Status, 0);
  EXPECT_EQ(down.error().As<RelayError>()->Message.rfind("relay unreachable: ", 0), 0u);
  ASSERT_TRUE(relay_->Up().ok());
  // After Up, an unknown id yields "not_found", which also shows the earlier fault no longer
  // applies.
  EXPECT_EQ(rc().GetTransaction(Context(), "txn-1").error().As<RelayError>()->Code, "not_found");
}

TEST_F(RelayTLS, UntrustedCertificateIsRefused) {
  // A client without the test CA must not talk to the stand-in: verification is on.
  http::ClientOptions opts;
  std::string port = std::to_string(relay_->Port());
  opts.connectTo["api.example.test:" + port] = "127.0.0.1:" + port;
  RelayClient plain("https://api.example.test:" + port, "acme", http::NewClient(opts));
  auto r = plain.Providers(Context());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().As<RelayError>()->Status, 0);
}

}  // namespace
}  // namespace vantor::sdk
