#include "standins/relay.h"

#include <thread>

#include "lib/base/time.h"

namespace vantor::standins {
namespace {

// The content type is set before WriteHeader so it goes out with the status.
void writeJSON(http::ResponseWriter& w, int status, const json::value& v) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(json::Marshal(v));
}

// The request id depends only on the status (429 gives "req-429"), so repeated errors carry the
// same id.
void writeError(http::ResponseWriter& w, int status, const std::string& code,
                const std::string& message) {
  json::object e;
  e["code"] = code;
  e["message"] = message;
  e["request_id"] = "req-" + std::to_string(status);
  json::object body;
  body["error"] = std::move(e);
  writeJSON(w, status, body);
}

}  // namespace

Result<std::unique_ptr<Relay>> Relay::Start(http::testing::PKI& pki,
                                            const std::vector<std::string>& hostNames) {
  std::vector<std::string> sans = hostNames;
  sans.emplace_back("127.0.0.1");
  Result<http::testing::LeafFiles> leaf = pki.Issue("relay", sans);
  if (!leaf) return leaf.error();
  std::unique_ptr<Relay> r(new Relay());
  r->certs_ = std::make_unique<http::Certs>(
      std::vector<std::pair<std::string, std::string>>{{leaf->cert, leaf->key}});
  if (Result<> up = r->Up(); !up) return up.error();
  return r;
}

Relay::~Relay() { Down(); }

// On the first call port_ is 0 and the system picks a port. After Down, Up binds that same port
// again.
Result<> Relay::Up() {
  std::string addr = "127.0.0.1:" + std::to_string(port_);
  auto srv = http::Server::Start(
      addr, [this](http::ResponseWriter& w, http::Request& q) { serve(w, q); }, certs_.get());
  if (!srv) return srv.error();
  port_ = (*srv)->Port();
  server_ = std::move(*srv);
  return Ok();
}

// Also run by the destructor; with no server it does nothing, so Down twice is harmless.
void Relay::Down() {
  if (server_) server_->Stop();
  server_.reset();
}

void Relay::SetProviders(std::vector<sdk::ProviderInfo> list, bool asObject) {
  std::lock_guard l(mu_);
  providers_ = std::move(list);
  providersAsObject_ = asObject;
}

void Relay::SetFault(Fault f, std::chrono::milliseconds slowFor) {
  std::lock_guard l(mu_);
  fault_ = f;
  slowFor_ = slowFor;
}

// Returns a copy taken under the lock, which later requests and setters do not change.
std::optional<Relay::Txn> Relay::Get(const std::string& id) {
  std::lock_guard l(mu_);
  auto it = txns_.find(id);
  if (it == txns_.end()) return std::nullopt;
  return it->second;
}

// last_ is read in its own locked section and Get locks again afterwards; std::mutex is not
// recursive, so holding it across both would deadlock.
std::optional<Relay::Txn> Relay::Last() {
  return Get([&] {
    std::lock_guard l(mu_);
    return last_;
  }());
}

int Relay::ProviderRequests() {
  std::lock_guard l(mu_);
  return providerRequests_;
}

// txns_[id] default-constructs a missing entry, so completing an unknown id creates a bare
// transaction with this status.
void Relay::Complete(const std::string& id, int64_t method, sdk::TxnResult result) {
  std::lock_guard l(mu_);
  Txn& t = txns_[id];
  t.state.Status = "completed";
  t.state.Method = method;
  t.state.Result = std::move(result);
}

void Relay::SetStatus(const std::string& id, std::string status, int64_t retryAfter) {
  std::lock_guard l(mu_);
  Txn& t = txns_[id];
  t.state.Status = std::move(status);
  t.state.RetryAfter = retryAfter;
}

// From then on GET answers this error instead of the state; the state itself is left as it was.
void Relay::SetError(const std::string& id, std::string code, int status) {
  std::lock_guard l(mu_);
  Txn& t = txns_[id];
  t.errorCode = std::move(code);
  t.errorStatus = status;
}

void Relay::SetBrowserOrigin(std::string origin) {
  std::lock_guard l(mu_);
  browserOrigin_ = std::move(origin);
}

void Relay::SetManagedClient(const std::string& provider, ManagedClient client) {
  std::lock_guard l(mu_);
  managed_[provider] = std::move(client);
}

void Relay::SetHTTPClient(std::shared_ptr<http::Client> client) {
  std::lock_guard l(mu_);
  hc_ = std::move(client);
}

void Relay::SetClock(Clock c) {
  std::lock_guard l(mu_);
  clock_ = std::move(c);
}

void Relay::serve(http::ResponseWriter& w, http::Request& r) {
  // Pages go first, so the fault switches touch the API only.
  if (servePage(w, r)) return;
  Fault fault;
  std::chrono::milliseconds slow;
  {
    std::lock_guard l(mu_);
    fault = fault_;
    slow = slowFor_;
  }
  // kSlow then falls through the switch's default into normal handling.
  if (fault == Fault::kSlow) std::this_thread::sleep_for(slow);
  switch (fault) {
    case Fault::kMalformed:
      w.WriteHeader(200);
      w.Write("{not json");
      return;
    case Fault::kServerError:
      writeError(w, 500, "internal", "relay failed");
      return;
    case Fault::kRateLimited:
      w.header().Set("Retry-After", "7");
      writeError(w, 429, "rate_limited", "slow down");
      return;
    case Fault::kOversized:
      w.WriteHeader(200);
      // (1 << 20) + 10 = 1048586 bytes, ten past 1 MiB.
      w.Write(std::string((1 << 20) + 10, ' '));
      return;
    default:
      break;
  }
  const std::string& p = r.path;
  if (r.method == "GET" && p == "/v1/providers") {
    std::lock_guard l(mu_);
    ++providerRequests_;
    json::array list;
    for (const auto& info : providers_) list.push_back(sdk::ToJSON(info));
    if (providersAsObject_) {
      json::object o;
      o["providers"] = std::move(list);
      writeJSON(w, 200, o);
    } else {
      writeJSON(w, 200, list);
    }
    return;
  }
  const std::string svc = "/v1/services/", txnPrefix = "/v1/transactions/";
  // "/v1/services/" and "/transactions" are both 13 characters. Requiring the path to be longer
  // than their sum keeps the slug non-empty: "/v1/services//transactions" is exactly 26 and ends
  // at the 404 below.
  if (r.method == "POST" && p.rfind(svc, 0) == 0 && p.size() > svc.size() + 13 &&
      p.compare(p.size() - 13, 13, "/transactions") == 0) {
    // Parsing happens before the lock is taken; a body that is not JSON or not a transaction
    // request gets 400.
    Result<json::value> body = json::Parse(r.body);
    sdk::CreateTxnReq req;
    if (!body || !sdk::FromJSON(*body, req)) {
      writeError(w, 400, "bad_request", "malformed transaction");
      return;
    }
    std::lock_guard l(mu_);
    Txn t;
    // Ids run "txn-1", "txn-2", … from next_, which only ever grows.
    t.id = "txn-" + std::to_string(next_++);
    t.slug = p.substr(svc.size(), p.size() - svc.size() - 13);
    t.req = std::move(req);
    t.state.Status = "pending";
    // A TTLSec of zero or less gives 300 seconds.
    t.expires = clock_() + std::chrono::seconds(t.req.TTLSec > 0 ? t.req.TTLSec : 300);
    std::string origin = browserOrigin_.empty() ? "https://" + r.host : browserOrigin_;
    sdk::CreateTxnRes res{t.id, origin + "/t/" + t.id, FormatRFC3339Nano({t.expires, 0})};
    // Recorded before t is moved into the map.
    last_ = t.id;
    txns_[t.id] = std::move(t);
    writeJSON(w, 200, sdk::ToJSON(res));
    return;
  }
  if (r.method == "GET" && p.rfind(txnPrefix, 0) == 0) {
    // Everything after the prefix is the id, so a path with further segments names no transaction
    // and gets 404.
    std::string id = p.substr(txnPrefix.size());
    std::lock_guard l(mu_);
    auto it = txns_.find(id);
    if (it == txns_.end()) {
      writeError(w, 404, "not_found", "no such transaction");
      return;
    }
    // A set error code wins over the state, whatever its status.
    if (!it->second.errorCode.empty()) {
      writeError(w, it->second.errorStatus, it->second.errorCode, "transaction is gone");
      return;
    }
    writeJSON(w, 200, sdk::ToJSON(it->second.state));
    return;
  }
  writeError(w, 404, "not_found", "no such endpoint");
}

}  // namespace vantor::standins
