// A stand-in for the sign-in relay's JSON API on loopback over HTTPS: the provider catalogue
// (bare list or {"providers": [...]}), transaction creation (records the methods), transaction
// reads (pending until a test completes, cancels or expires it), error bodies with codes,
// request ids and retry-after, and fault switches. For tests and the demo; thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
    sdk::TxnRes state;          // what GET answers while no error is set
    std::string errorCode;      // when set, GET answers this error (for example "not_found")
    int errorStatus = 404;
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

  std::optional<Txn> Get(const std::string& id);
  std::optional<Txn> Last();
  int ProviderRequests();
  // Ends a transaction: completed with a result for methods[method], cancelled, or another
  // status ("expired"); or answers an error code from now on.
  void Complete(const std::string& id, int64_t method, sdk::TxnResult result);
  void SetStatus(const std::string& id, std::string status, int64_t retryAfter = 0);
  void SetError(const std::string& id, std::string code, int status);

 private:
  Relay() = default;
  void serve(http::ResponseWriter& w, http::Request& r);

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
};

}  // namespace vantor::standins
