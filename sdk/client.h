// The client of the sign-in relay's JSON API: the provider catalogue, transactions (create, read,
// poll until they leave "pending"), and the records exchanged. Every failure between the SDK and
// the relay is a RelayError; answers are read up to 1 MiB. Immutable after construction and safe
// for concurrent use; it keeps no state of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/json.h"
#include "lib/base/time.h"
#include "lib/http/client.h"
#include "sdk/errors.h"

namespace vantor::sdk {

// One login method offered in a transaction; every member but "type" is left out when empty.
struct MethodReq {
  std::string Type;  // "oauth" or "passkey"
  std::string Provider;
  std::string Mode;  // "managed" or "byo"
  std::string State;
  std::string Nonce;
  std::string AuthorizeURL;
  std::string Action;  // "authenticate" or "register"
  json::object Options;
};

struct CreateTxnReq {
  std::vector<MethodReq> Methods;
  int64_t TTLSec = 0;
  std::string Message;
  std::string ReturnURL;
};

struct CreateTxnRes {
  std::string ID;
  std::string BrowserURL;
  std::string ExpiresAt;
};

struct TxnResult {
  std::string Type;
  std::string Mode;
  std::string Provider;
  std::string State;
  std::string Code;
  std::string IDToken;
  std::string AccessToken;
  std::string TokenType;
  std::string Action;
  json::object Response;
};

struct TxnRes {
  std::string Status;  // "pending", "completed", "cancelled", or another end
  int64_t Method = 0;
  std::optional<TxnResult> Result;
  int64_t RetryAfter = 0;
};

struct ProviderInfo {
  std::string ID;
  std::string Name;
  std::string Kind;
  bool Managed = false;
  std::string ManagedClientID;
  std::string AuthorizationEndpoint;
  std::string TokenEndpoint;
  std::string Issuer;
  std::string JWKSURI;
  std::string UserinfoEndpoint;
  std::vector<std::string> Scopes;
};

json::value ToJSON(const MethodReq& m);
json::value ToJSON(const CreateTxnReq& r);
json::value ToJSON(const TxnResult& r);
json::value ToJSON(const ProviderInfo& p);
json::value ToJSON(const TxnRes& r);
json::value ToJSON(const CreateTxnRes& r);
vantor::Result<> FromJSON(const json::value& v, CreateTxnRes& out);
vantor::Result<> FromJSON(const json::value& v, TxnRes& out);
vantor::Result<> FromJSON(const json::value& v, TxnResult& out);
vantor::Result<> FromJSON(const json::value& v, ProviderInfo& out);
vantor::Result<> FromJSON(const json::value& v, MethodReq& out);
vantor::Result<> FromJSON(const json::value& v, CreateTxnReq& out);

// The "retry-after" header in whole seconds; 0 when missing, not a decimal integer, or below 1.
int64_t retryAfterOf(const http::Header& h);

class RelayClient {
 public:
  // apiURL without a trailing "/"; slug as derived from the relay address.
  RelayClient(std::string apiURL, std::string slug, std::shared_ptr<http::Client> hc)
      : APIURL(std::move(apiURL)), Slug(std::move(slug)), hc_(std::move(hc)) {}

  const std::string APIURL;
  const std::string Slug;

  // GET /v1/providers: a bare array or {"providers": [...]}.
  vantor::Result<std::vector<ProviderInfo>> Providers(const Context& ctx) const;
  // POST /v1/services/<slug>/transactions.
  vantor::Result<CreateTxnRes> CreateTransaction(const Context& ctx, const CreateTxnReq& req) const;
  // GET /v1/transactions/<id>; a pending answer without "retry_after" takes the header's.
  vantor::Result<TxnRes> GetTransaction(const Context& ctx, const std::string& id) const;
  // Polls until the transaction is no longer pending or the deadline passes (then "expired");
  // a zero deadline means five minutes from now. Errors: the context's ("context canceled",
  // "context deadline exceeded") or a non-transient relay error.
  vantor::Result<TxnRes> WaitForResult(const Context& ctx, const std::string& id,
                                       SysTime deadline = SysTime{}) const;

  struct Answer {
    int status = 0;
    http::Header header;
  };
  // The one request routine: method, API path, optional JSON body; decodes a success body into
  // `out` when given. Errors: RelayError ("relay unreachable: ...", "malformed relay response:
  // ...", or the relay's error body), or "parse ..." when the URL cannot be formed.
  vantor::Result<Answer> call(const Context& ctx, const std::string& method, const std::string& path,
                              const json::value* in,
                              const std::function<vantor::Result<>(const json::value&)>& out) const;

 private:
  std::shared_ptr<http::Client> hc_;
};

}  // namespace vantor::sdk
