// The stand-in relay's browser pages: a transaction completed the way a browser does it must
// carry exactly what the SDK checks (the method's state, the managed tokens for the method's
// nonce and the relay's client, the byo code, the passkey answer), and the pages must refuse
// what a real relay refuses, or the browser suite would pass against a relay that lets anything
// through.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "lib/base/encoding.h"
#include "lib/base/testing/must.h"
#include "standins/providers.h"
#include "standins/relay.h"

namespace vantor::standins {
namespace {

using vantor::testing::must;

constexpr const char* kReturn = "https://fw.example.test:7443/done?flow=f1";
constexpr const char* kByoState = "state-byo-0123456789ab";

class RelayPages : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = must(http::testing::PKI::New());
    idps_ = must(Providers::Start(*pki_));
    relay_ = must(Relay::Start(*pki_, {"api.example.test", "acme.login.example.test"}));
    origin_ = "https://acme.login.example.test:" + std::to_string(relay_->Port());
    relay_->SetBrowserOrigin(origin_);
    sdk::ProviderInfo google;
    google.ID = "google";
    google.Name = "Google";
    google.Kind = "oidc";
    google.Managed = true;
    google.ManagedClientID = "relay-client";
    google.AuthorizationEndpoint = "https://accounts.google.com/o/oauth2/v2/auth";
    google.TokenEndpoint = "https://oauth2.googleapis.com/token";
    relay_->SetProviders({google}, false);
    relay_->SetManagedClient("google", {"relay-client", "relay-secret"});
    relay_->SetHTTPClient(http::NewClient(idps_->ClientOptions()));
    idps_->RegisterClient("google", "relay-client", "relay-secret");
    idps_->RegisterClient("idp", "fw-client", "fw-secret");
    http::ClientOptions o = idps_->ClientOptions();
    std::string port = std::to_string(relay_->Port());
    for (const char* host : {"api.example.test", "acme.login.example.test"})
      o.connectTo[std::string(host) + ":" + port] = "127.0.0.1:" + port;
    browser_ = http::NewClient(o);
  }

  // A transaction with a managed Google method, a byo method and a passkey method.
  std::string create() {
    sdk::CreateTxnReq req;
    req.Methods.resize(3);
    sdk::MethodReq& managed = req.Methods[0];
    managed.Type = "oauth";
    managed.Provider = "google";
    managed.Mode = "managed";
    managed.State = "state-managed-0123456789";
    managed.Nonce = "nonce-from-the-sdk";
    http::Values q;
    q.Set("client_id", "fw-client");
    q.Set("redirect_uri", origin_ + "/oauth/cb");
    q.Set("response_type", "code");
    q.Set("code_challenge", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    q.Set("code_challenge_method", "S256");
    q.Set("state", kByoState);
    sdk::MethodReq& byo = req.Methods[1];
    byo.Type = "oauth";
    byo.Provider = "oidc";
    byo.Mode = "byo";
    byo.State = kByoState;
    byo.AuthorizeURL = std::string(Providers::kIssuer) + "/authorize?" + q.Encode();
    sdk::MethodReq& passkey = req.Methods[2];
    passkey.Type = "passkey";
    passkey.Action = "authenticate";
    passkey.Options = json::object{{"challenge", "Y2hhbGxlbmdl"}};
    req.TTLSec = 300;
    req.Message = "OPNsense on <fw>";
    req.ReturnURL = kReturn;
    http::ClientRequest r{
        "POST", apiURL() + "/v1/services/acme/transactions", {}, json::Marshal(sdk::ToJSON(req))};
    http::ClientResponse res = must(browser_->Do(Context(), r, 1 << 20));
    EXPECT_EQ(res.status, 200) << res.body;
    sdk::CreateTxnRes created;
    EXPECT_TRUE(sdk::FromJSON(must(json::Parse(res.body)), created).ok());
    EXPECT_EQ(created.BrowserURL, origin_ + "/t/" + created.ID);
    return created.ID;
  }

  std::string apiURL() const {
    return "https://api.example.test:" + std::to_string(relay_->Port());
  }

  http::ClientResponse send(const std::string& method, const std::string& url,
                            const std::string& body = "") {
    http::ClientRequest r{method, url, {}, body};
    if (!body.empty()) r.header.Set("Content-Type", "application/json");
    return must(browser_->Do(Context(), r, 1 << 20));
  }
  http::ClientResponse get(const std::string& pathOrURL) {
    return send("GET", pathOrURL.rfind("https://", 0) == 0 ? pathOrURL : origin_ + pathOrURL);
  }
  http::ClientResponse post(const std::string& path, const std::string& body = "") {
    return send("POST", origin_ + path, body);
  }

  sdk::TxnRes state(const std::string& id) { return relay_->Get(id)->state; }

  std::unique_ptr<http::testing::PKI> pki_;
  std::unique_ptr<Providers> idps_;
  std::unique_ptr<Relay> relay_;
  std::shared_ptr<http::Client> browser_;
  std::string origin_;
};

TEST_F(RelayPages, PageListsMethodsEscapedAndFaultsLeaveItAlone) {
  std::string id = create();
  relay_->SetFault(Relay::Fault::kServerError);  // API faults do not reach the pages
  http::ClientResponse page = get("/t/" + id);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("OPNsense on &lt;fw&gt;"), std::string::npos);  // the message, escaped
  EXPECT_EQ(page.body.find("<fw>"), std::string::npos);
  for (const char* part : {"Continue with Google", "Continue with oidc", "Sign in with a passkey",
                           "{\"challenge\":\"Y2hhbGxlbmdl\"}", "/t/"}) {
    EXPECT_NE(page.body.find(part), std::string::npos) << part;
  }
}

TEST_F(RelayPages, ManagedMethodRunsTheRelaysOwnClientWithTheMethodsNonce) {
  std::string id = create();
  http::ClientResponse start = get("/t/" + id + "/oauth/0");
  ASSERT_EQ(start.status, 302);
  std::string location = start.header.Get("Location");
  ASSERT_EQ(location.rfind("https://accounts.google.com/o/oauth2/v2/auth?", 0), 0u) << location;
  http::Values q = http::Values::Parse(location.substr(location.find('?') + 1));
  EXPECT_EQ(q.Get("client_id"), "relay-client");
  EXPECT_EQ(q.Get("nonce"), "nonce-from-the-sdk");
  EXPECT_EQ(q.Get("redirect_uri"), origin_ + "/oauth/cb");
  EXPECT_EQ(q.Get("code_challenge_method"), "S256");
  EXPECT_NE(q.Get("state"), "state-managed-0123456789");  // the relay's own state at the provider

  http::ClientResponse atProvider = get(location);
  ASSERT_EQ(atProvider.status, 302);
  http::ClientResponse back = get(atProvider.header.Get("Location"));
  EXPECT_EQ(back.status, 303);
  EXPECT_EQ(back.header.Get("Location"), kReturn);

  sdk::TxnRes s = state(id);
  ASSERT_EQ(s.Status, "completed");
  EXPECT_EQ(s.Method, 0);
  ASSERT_TRUE(s.Result);
  EXPECT_EQ(s.Result->Mode, "managed");
  EXPECT_EQ(s.Result->State, "state-managed-0123456789");  // the SDK finds its method by this
  EXPECT_FALSE(s.Result->AccessToken.empty());
  std::string idToken = s.Result->IDToken;
  ASSERT_EQ(std::count(idToken.begin(), idToken.end(), '.'), 2);
  size_t dot = idToken.find('.');
  json::value claims = must(json::Parse(
      DecodeBase64URL(idToken.substr(dot + 1, idToken.rfind('.') - dot - 1)).value_or("")));
  ASSERT_TRUE(claims.is_object());
  EXPECT_EQ(claims.get_object()["nonce"], json::value("nonce-from-the-sdk"));
  EXPECT_EQ(claims.get_object()["aud"], json::value("relay-client"));
}

TEST_F(RelayPages, ByoMethodKeepsTheCodeForTheFirewallsOwnClient) {
  std::string id = create();
  http::ClientResponse start = get("/t/" + id + "/oauth/1");
  ASSERT_EQ(start.status, 302);
  EXPECT_EQ(start.header.Get("Location"), relay_->Get(id)->req.Methods[1].AuthorizeURL);
  http::ClientResponse atProvider = get(start.header.Get("Location"));
  ASSERT_EQ(atProvider.status, 302);
  std::string callback = atProvider.header.Get("Location");
  EXPECT_EQ(get(callback).header.Get("Location"), kReturn);
  sdk::TxnRes s = state(id);
  ASSERT_EQ(s.Status, "completed");
  EXPECT_EQ(s.Method, 1);
  EXPECT_EQ(s.Result->Mode, "byo");
  EXPECT_EQ(s.Result->State, kByoState);
  EXPECT_EQ(s.Result->Code, idps_->LastCode());
  EXPECT_TRUE(s.Result->IDToken.empty() && s.Result->AccessToken.empty());  // no exchange here

  // Replaying the provider's answer finds nothing: each start takes one answer.
  EXPECT_EQ(get(callback).status, 400);
}

TEST_F(RelayPages, PasskeyAnswerAndCancel) {
  std::string id = create();
  const std::string answer =
      R"({"id":"Y3JlZA","response":{"signature":"c2ln"},"type":"public-key"})";
  http::ClientResponse res = post("/t/" + id + "/passkey/2", answer);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(must(json::Parse(res.body)), (json::object{{"next", kReturn}}));
  sdk::TxnRes s = state(id);
  EXPECT_EQ(s.Status, "completed");
  EXPECT_EQ(s.Method, 2);
  EXPECT_EQ(s.Result->Type, "passkey");
  EXPECT_EQ(s.Result->Action, "authenticate");
  EXPECT_EQ(json::value(s.Result->Response), must(json::Parse(answer)));

  std::string other = create();
  http::ClientResponse cancel = post("/t/" + other + "/cancel");
  EXPECT_EQ(cancel.status, 303);
  EXPECT_EQ(cancel.header.Get("Location"), kReturn);
  EXPECT_EQ(state(other).Status, "cancelled");
  EXPECT_FALSE(state(other).Result);
}

TEST_F(RelayPages, Refusals) {
  struct Case {
    const char* name;
    std::function<http::ClientResponse(const std::string& id)> act;
    int status;
  } cases[] = {
      // A made-up transaction id must not show a page.
      {"unknown transaction", [&](const std::string&) { return get("/t/txn-999"); }, 404},
      // A method index past the end must not reach another transaction's data.
      {"method out of range", [&](const std::string& id) { return get("/t/" + id + "/oauth/3"); },
       404},
      // A passkey method cannot be run as an OAuth one.
      {"passkey method as OAuth",
       [&](const std::string& id) { return get("/t/" + id + "/oauth/2"); }, 404},
      // An OAuth method cannot be completed with a passkey answer.
      {"OAuth method as passkey",
       [&](const std::string& id) { return post("/t/" + id + "/passkey/0", "{}"); }, 400},
      // The answer must be the credential's JSON object.
      {"passkey answer not an object",
       [&](const std::string& id) { return post("/t/" + id + "/passkey/2", "[1]"); }, 400},
      {"passkey answer not JSON",
       [&](const std::string& id) { return post("/t/" + id + "/passkey/2", "{"); }, 400},
      // A code for a state the relay never handed out must not complete anything.
      {"answer of no started method",
       [&](const std::string&) { return get("/oauth/cb?code=c&state=" + std::string(kByoState)); },
       400},
      {"negative index", [&](const std::string& id) { return get("/t/" + id + "/oauth/-1"); }, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = create();
    EXPECT_EQ(c.act(id).status, c.status);
    EXPECT_EQ(state(id).Status, "pending");  // nothing was completed
  }
}

TEST_F(RelayPages, EndedOrExpiredTransactionsTakeNoAnswer) {
  std::string done = create();
  ASSERT_EQ(post("/t/" + done + "/cancel").status, 303);
  // An ended transaction cannot be completed afterwards, nor cancelled again.
  EXPECT_EQ(get("/t/" + done).status, 409);
  EXPECT_EQ(post("/t/" + done + "/passkey/2", "{}").status, 409);
  EXPECT_EQ(state(done).Status, "cancelled");

  std::string late = create();
  relay_->SetClock([] { return Now() + std::chrono::seconds(301); });
  // Past its expiry a transaction is not shown or completed.
  EXPECT_EQ(get("/t/" + late).status, 410);
  EXPECT_EQ(post("/t/" + late + "/passkey/2", "{}").status, 410);
  EXPECT_EQ(state(late).Status, "pending");
}

TEST_F(RelayPages, ProviderErrorsLeaveTheTransactionPending) {
  std::string id = create();
  std::string location = get("/t/" + id + "/oauth/0").header.Get("Location");
  std::string relayState =
      http::Values::Parse(location.substr(location.find('?') + 1)).Get("state");
  // The provider said no: the page says so and offers the way back.
  http::ClientResponse denied = get("/oauth/cb?error=access_denied&state=" + relayState);
  EXPECT_EQ(denied.status, 400);
  EXPECT_NE(denied.body.find("access_denied"), std::string::npos);
  EXPECT_EQ(state(id).Status, "pending");

  // The token endpoint fails: no tokens, nothing completed.
  idps_->SetTokenFault(Providers::TokenFault::kBadGateway);
  location = get("/t/" + id + "/oauth/0").header.Get("Location");
  http::ClientResponse atProvider = get(location);
  EXPECT_EQ(get(atProvider.header.Get("Location")).status, 502);
  EXPECT_EQ(state(id).Status, "pending");
}

}  // namespace
}  // namespace vantor::standins
