// A stand-in for the sign-in relay on loopback over HTTPS.
//
// Its JSON API: the provider catalogue (bare list or {"providers": [...]}), transaction creation
// (records the methods), transaction reads (pending until a test completes, cancels or expires
// it), error bodies with codes, request ids and retry-after, and fault switches (which touch the
// API only).
//
// Its browser pages, where a person (or the browser suite) completes a transaction instead of a
// test calling Complete:
//   GET  /t/<id>                the transaction's message, one button per method, and cancel
//   GET  /t/<id>/oauth/<i>      starts OAuth method i: "byo" goes to the method's authorize_url;
//                               "managed" runs the authorization at the provider with the
//                               relay's own client (SetManagedClient), PKCE and the method's nonce
//   GET|POST /oauth/cb          the provider's answer ("code" and "state", in the query or a
//                               form_post); byo keeps the code, managed exchanges it for the
//                               tokens at the provider's token endpoint and keeps those
//   POST /t/<id>/passkey/<i>    the browser's PublicKeyCredential (toJSON) for passkey method i;
//                               the page calls navigator.credentials.get or .create with the
//                               method's options
//   POST /t/<id>/cancel         the user gives up: status "cancelled"
// Each ends the transaction and sends the browser to its return_url. Refused: a transaction that
// is unknown, already ended or past its expiry; a method index out of range or of another type;
// an OAuth answer whose state belongs to no started method (and a state used twice); a passkey
// body that is not a JSON object; a provider error or failed token exchange (the page says so and
// the transaction stays pending).
// For tests, the browser suite and the demo; thread-safe (one lock, never held across I/O).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/time.h"
#include "lib/http/client.h"
#include "lib/http/server.h"
#include "lib/http/testing/pki.h"
#include "sdk/client.h"

namespace vantor::standins {

class Relay {
 public:
  enum class Fault {
    kNone,
    kMalformed,    // 200 with a body that is not JSON
    kServerError,  // 500 with an error body
    kRateLimited,  // 429 "rate_limited" with retry-after 7
    kOversized,    // 200 with a body over 1 MiB
    kSlow,         // waits `slowFor` before answering
  };

  struct Txn {
    std::string id;
    std::string slug;
    sdk::CreateTxnReq req;
    sdk::TxnRes state;      // what GET answers while no error is set
    std::string errorCode;  // when set, GET answers this error (for example "not_found")
    int errorStatus = 404;
    SysTime expires{};  // the "expires_at" answered at creation
  };

  // The relay's own OAuth client at a provider, for managed methods.
  struct ManagedClient {
    std::string clientID;
    std::string secret;
  };

  // Serves on 127.0.0.1:0 with a leaf of pki for the given host names (for example
  // "api.example.test" and "acme.login.example.test").
  static Result<std::unique_ptr<Relay>> Start(http::testing::PKI& pki,
                                              const std::vector<std::string>& hostNames);
  ~Relay();

  uint16_t Port() const { return port_; }
  void SetProviders(std::vector<sdk::ProviderInfo> list, bool asObject);
  void SetFault(Fault f, std::chrono::milliseconds slowFor = std::chrono::milliseconds(0));
  // Stops answering (connections refused) and starts again on the same port.
  void Down();
  Result<> Up();

  // The origin of the browser pages in "browser_url" (for example
  // "https://acme.login.example.test:<port>"); until set, the origin the API was called at.
  void SetBrowserOrigin(std::string origin);
  // Managed OAuth: the relay's client at provider (authorization and token endpoints and scopes
  // from that provider's catalogue entry), and the HTTP client that reaches the token endpoints.
  void SetManagedClient(const std::string& provider, ManagedClient client);
  void SetHTTPClient(std::shared_ptr<http::Client> client);
  // The clock of "expires_at" and of the pages' expiry check (default: the system's).
  void SetClock(Clock c);

  std::optional<Txn> Get(const std::string& id);
  std::optional<Txn> Last();
  int ProviderRequests();
  // Ends a transaction: completed with a result for methods[method], cancelled, or another
  // status ("expired"); or answers an error code from now on.
  void Complete(const std::string& id, int64_t method, sdk::TxnResult result);
  void SetStatus(const std::string& id, std::string status, int64_t retryAfter = 0);
  void SetError(const std::string& id, std::string code, int status);

 private:
  // An OAuth method started in a browser, found again by the state that comes back.
  struct Started {
    std::string txn;
    int64_t method = 0;
    std::string verifier;  // managed: the relay's PKCE verifier
  };

  Relay() = default;
  void serve(http::ResponseWriter& w, http::Request& r);
  // The browser pages (relay_pages.cc); false when the path is none of theirs.
  bool servePage(http::ResponseWriter& w, http::Request& r);
  void handleTxnPage(http::ResponseWriter& w, const std::string& id);
  void handleOAuthStart(http::ResponseWriter& w, http::Request& r, const std::string& id,
                        int64_t method);
  void handleOAuthCallback(http::ResponseWriter& w, http::Request& r);
  void handlePasskey(http::ResponseWriter& w, http::Request& r, const std::string& id,
                     int64_t method);
  void handleCancel(http::ResponseWriter& w, const std::string& id);
  // The transaction of a page while it is pending and not past its expiry; else none, with the
  // page that says why already written (404 unknown, 409 ended, 410 expired).
  std::optional<Txn> livePage(http::ResponseWriter& w, const std::string& id);
  Result<sdk::TxnResult> exchangeManaged(const sdk::MethodReq& m, const std::string& code,
                                         const std::string& redirectURI,
                                         const std::string& verifier);
  // Completes id with result and sends the browser to its return_url.
  void finishInBrowser(http::ResponseWriter& w, const std::string& id, int64_t method,
                       std::optional<sdk::TxnResult> result);

  std::unique_ptr<http::Certs> certs_;
  std::unique_ptr<http::Server> server_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<sdk::ProviderInfo> providers_;
  bool providersAsObject_ = false;
  Fault fault_ = Fault::kNone;
  std::chrono::milliseconds slowFor_{0};
  std::map<std::string, Txn> txns_;
  std::string last_;
  int providerRequests_ = 0;
  int next_ = 1;
  std::string browserOrigin_;
  std::map<std::string, ManagedClient> managed_;
  std::map<std::string, Started> started_;  // by OAuth state
  std::shared_ptr<http::Client> hc_;
  Clock clock_ = Now;
};

// The relay's answer for the OAuth method m before the provider's code or token is added: its
// type, mode, provider and state.
sdk::TxnResult OAuthResult(const sdk::MethodReq& m);

}  // namespace vantor::standins
