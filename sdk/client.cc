/*
 * Implements the relay API client and the JSON form of its request and answer types. ToJSON writes
 * each struct and leaves out empty strings and zero integers, so the relay sees absent fields
 * rather than defaults. call sends one HTTP request and hands a successful, non-empty body to a
 * decoding callback. It turns transport failures, undecodable bodies and statuses of 400 and above
 * into RelayError results. Providers, CreateTransaction and GetTransaction are thin wrappers over
 * call. WaitForResult polls GetTransaction with a growing, jittered interval until the transaction
 * leaves "pending", the deadline passes, or the context ends.
 */
#include "sdk/client.h"

#include <boost/url/parse.hpp>
#include <charconv>
#include <random>
#include <thread>

#include "lib/base/strings.h"

namespace vantor::sdk {
namespace {

// Response bodies are read up to 1 << 20 = 1048576 bytes (1 MiB), a limit passed to the client's
// Do.
constexpr size_t kBodyLimit = 1 << 20;

// Empty strings and zero integers are never written, so a field cannot be sent as "" or 0.
void putStr(json::object& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
void putInt(json::object& o, const char* key, int64_t v) {
  if (v != 0) o[key] = v;
}

// An absent key leaves out untouched and succeeds. A present value must be an object, else the
// error names the kind found and the field.
vantor::Result<> readObject(const json::value& v, const char* key, const json::Reader& r,
                            json::object& out) {
  const json::value* m = r.Get(key);
  if (m == nullptr) return Ok();
  if (!m->is_object()) {
    return vantor::Error("json: cannot unmarshal " + std::string(json::KindName(*m)) +
                         " into field \"" + key + "\" of type object");
  }
  (void)v;
  out = m->get_object();
  return Ok();
}

// Whole seconds until `deadline`, as a duration of the steady clock.
std::chrono::nanoseconds until(SysTime deadline) { return deadline - Now(); }

// Sleeps for d, or less when the context ends; false when it ended.
bool sleepFor(const Context& ctx, std::chrono::nanoseconds d) {
  // The end is measured on the steady clock, so wall-clock changes do not shorten or stretch the
  // sleep.
  auto end = std::chrono::steady_clock::now() + d;
  while (true) {
    // Checked before every slice, including the first, so an already ended context returns false
    // at once without sleeping.
    if (ctx.Done()) return false;
    auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) return true;
    // Sleeps in slices of at most 50 ms, so a cancelled context is noticed within about 50 ms.
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(50)));
  }
}

double jitter() {
  // One generator per thread, seeded once from random_device, so concurrent pollers share no state
  // and need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // A factor drawn uniformly from [0.85, 1.15); a 1 s interval becomes a wait between 0.85 s and
  // 1.15 s.
  return 0.85 + 0.3 * std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

}  // namespace

json::value ToJSON(const MethodReq& m) {
  json::object o;
  o["type"] = m.Type;
  putStr(o, "provider", m.Provider);
  putStr(o, "mode", m.Mode);
  putStr(o, "state", m.State);
  putStr(o, "nonce", m.Nonce);
  putStr(o, "authorize_url", m.AuthorizeURL);
  putStr(o, "action", m.Action);
  if (!m.Options.empty()) o["options"] = m.Options;
  return o;
}

json::value ToJSON(const CreateTxnReq& r) {
  json::object o;
  json::array methods;
  for (const MethodReq& m : r.Methods) methods.push_back(ToJSON(m));
  o["methods"] = std::move(methods);
  putInt(o, "ttl_sec", r.TTLSec);
  putStr(o, "message", r.Message);
  putStr(o, "return_url", r.ReturnURL);
  return o;
}

json::value ToJSON(const TxnResult& r) {
  json::object o;
  o["type"] = r.Type;
  putStr(o, "mode", r.Mode);
  putStr(o, "provider", r.Provider);
  putStr(o, "state", r.State);
  putStr(o, "code", r.Code);
  putStr(o, "id_token", r.IDToken);
  putStr(o, "access_token", r.AccessToken);
  putStr(o, "token_type", r.TokenType);
  putStr(o, "action", r.Action);
  if (!r.Response.empty()) o["response"] = r.Response;
  return o;
}

json::value ToJSON(const TxnRes& r) {
  json::object o;
  o["status"] = r.Status;
  putInt(o, "method", r.Method);
  if (r.Result) o["result"] = ToJSON(*r.Result);
  putInt(o, "retry_after", r.RetryAfter);
  return o;
}

json::value ToJSON(const CreateTxnRes& r) {
  json::object o;
  o["id"] = r.ID;
  o["browser_url"] = r.BrowserURL;
  // All three fields are written even when empty, unlike the request types.
  o["expires_at"] = r.ExpiresAt;
  return o;
}

json::value ToJSON(const ProviderInfo& p) {
  json::object o;
  o["id"] = p.ID;
  o["name"] = p.Name;
  o["kind"] = p.Kind;
  // managed, both endpoints and scopes are always written; scopes becomes an empty array when
  // there are none.
  o["managed"] = p.Managed;
  putStr(o, "managed_client_id", p.ManagedClientID);
  o["authorization_endpoint"] = p.AuthorizationEndpoint;
  o["token_endpoint"] = p.TokenEndpoint;
  putStr(o, "issuer", p.Issuer);
  putStr(o, "jwks_uri", p.JWKSURI);
  putStr(o, "userinfo_endpoint", p.UserinfoEndpoint);
  json::array scopes;
  for (const std::string& s : p.Scopes) scopes.emplace_back(s);
  o["scopes"] = std::move(scopes);
  return o;
}

vantor::Result<> FromJSON(const json::value& v, CreateTxnRes& out) {
  auto r = json::Reader::Of(v, "transaction");
  if (!r) return r.error();
  r->Str("id", out.ID).Str("browser_url", out.BrowserURL).Str("expires_at", out.ExpiresAt);
  return r->Done();
}

vantor::Result<> FromJSON(const json::value& v, TxnResult& out) {
  auto r = json::Reader::Of(v, "result");
  if (!r) return r.error();
  r->Str("type", out.Type).Str("mode", out.Mode).Str("provider", out.Provider).Str("state", out.State)
      .Str("code", out.Code).Str("id_token", out.IDToken).Str("access_token", out.AccessToken)
      .Str("token_type", out.TokenType).Str("action", out.Action);
  // The nested response object is read only after the string fields have decoded without error.
  if (auto d = r->Done(); !d) return d;
  return readObject(v, "response", *r, out.Response);
}

vantor::Result<> FromJSON(const json::value& v, TxnRes& out) {
  auto r = json::Reader::Of(v, "transaction");
  if (!r) return r.error();
  r->Str("status", out.Status).Int("method", out.Method).Int("retry_after", out.RetryAfter);
  if (auto d = r->Done(); !d) return d;
  // Decoded into a fresh TxnResult, so out.Result stays unset when the key is absent or the nested
  // decode fails.
  if (const json::value* res = r->Get("result")) {
    TxnResult result;
    if (auto d = FromJSON(*res, result); !d) return d;
    out.Result = std::move(result);
  }
  return Ok();
}

vantor::Result<> FromJSON(const json::value& v, ProviderInfo& out) {
  auto r = json::Reader::Of(v, "provider");
  if (!r) return r.error();
  r->Str("id", out.ID).Str("name", out.Name).Str("kind", out.Kind).Bool("managed", out.Managed)
      .Str("managed_client_id", out.ManagedClientID)
      .Str("authorization_endpoint", out.AuthorizationEndpoint)
      .Str("token_endpoint", out.TokenEndpoint).Str("issuer", out.Issuer)
      .Str("jwks_uri", out.JWKSURI).Str("userinfo_endpoint", out.UserinfoEndpoint)
      .StrList("scopes", out.Scopes);
  return r->Done();
}

vantor::Result<> FromJSON(const json::value& v, MethodReq& out) {
  auto r = json::Reader::Of(v, "method");
  if (!r) return r.error();
  r->Str("type", out.Type).Str("provider", out.Provider).Str("mode", out.Mode).Str("state", out.State)
      .Str("nonce", out.Nonce).Str("authorize_url", out.AuthorizeURL).Str("action", out.Action);
  if (auto d = r->Done(); !d) return d;
  return readObject(v, "options", *r, out.Options);
}

vantor::Result<> FromJSON(const json::value& v, CreateTxnReq& out) {
  auto r = json::Reader::Of(v, "transaction request");
  if (!r) return r.error();
  r->Int("ttl_sec", out.TTLSec).Str("message", out.Message).Str("return_url", out.ReturnURL);
  if (auto d = r->Done(); !d) return d;
  if (const json::value* ms = r->Get("methods")) {
    if (!ms->is_array()) return vantor::Error("json: cannot unmarshal " + std::string(json::KindName(*ms)) +
                                              " into field \"methods\" of type array");
    // Methods is cleared only when the key is present. The first element that fails to decode
    // aborts, leaving out.Methods partly filled.
    out.Methods.clear();
    for (const json::value& m : ms->get_array()) {
      MethodReq req;
      if (auto d = FromJSON(m, req); !d) return d;
      out.Methods.push_back(std::move(req));
    }
  }
  return Ok();
}

// Only a plain positive whole number of seconds counts. Empty, trailing text ("5s"), a sign prefix
// ("+5"), zero, negative values or an HTTP date all give 0, meaning no hint.
int64_t retryAfterOf(const http::Header& h) {
  std::string v = h.Get("retry-after");
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 1) return 0;
  return n;
}

vantor::Result<RelayClient::Answer> RelayClient::call(
    const Context& ctx, const std::string& method, const std::string& path, const json::value* in,
    const std::function<vantor::Result<>(const json::value&)>& out) const {
  http::ClientRequest req;
  req.method = method;
  req.url = APIURL + path;
  // The URL is parsed before sending, so a malformed APIURL or path yields a parse error instead
  // of a transport error.
  if (auto parsed = boost::urls::parse_absolute_uri(req.url); !parsed) {
    return vantor::Error("parse " + Quote(req.url) + ": " + parsed.error().message());
  }
  req.header.Set("Accept", "application/json");
  // Only requests with a body get one and a Content-Type; GET calls pass null.
  if (in != nullptr) {
    req.body = json::Marshal(*in);
    req.header.Set("Content-Type", "application/json");
  }
  vantor::Result<http::ClientResponse> resp = hc_->Do(ctx, req, kBodyLimit);
  if (!resp) {
    // A transport failure becomes code "temporarily_unavailable" with status 0 and no retry hint.
    return MakeRelayError({"temporarily_unavailable", "relay unreachable: " + resp.error().Text(), 0, "", 0});
  }
  Answer answer{resp->status, resp->header};
  // Any status below 400 counts as success.
  if (resp->status < 400) {
    // With no callback or an empty body nothing is decoded, and only status and headers are
    // returned.
    if (out && !resp->body.empty()) {
      vantor::Result<json::value> v = json::Parse(resp->body);
      // JSON parse errors and decoder errors both become "malformed relay response", keeping the
      // successful status.
      vantor::Result<> decoded = v ? out(*v) : vantor::Result<>(v.error());
      if (!decoded) {
        return MakeRelayError({"temporarily_unavailable",
                               "malformed relay response: " + decoded.error().Text(), resp->status, "", 0});
      }
    }
    return answer;
  }
  // Keeps the status and the Retry-After hint. The body may carry
  // {"error":{"code","message","request_id"}}; members that are missing or not strings stay empty.
  RelayError e{"", "", resp->status, "", retryAfterOf(resp->header)};
  if (vantor::Result<json::value> v = json::Parse(resp->body); v && v->is_object()) {
    if (const auto* err = v->get_object().if_contains("error"); err != nullptr && err->is_object()) {
      const json::object& eo = err->get_object();
      auto str = [&](const char* k) {
        const json::value* m = eo.if_contains(k);
        return m != nullptr && m->is_string() ? std::string(m->get_string()) : std::string();
      };
      e.Code = str("code");
      e.Message = str("message");
      e.RequestID = str("request_id");
    }
  }
  // Fills gaps: a 502 with no usable body gives code "temporarily_unavailable" and message "relay
  // returned 502".
  if (e.Code.empty()) e.Code = "temporarily_unavailable";
  if (e.Message.empty()) e.Message = "relay returned " + std::to_string(resp->status);
  return MakeRelayError(std::move(e));
}

vantor::Result<std::vector<ProviderInfo>> RelayClient::Providers(const Context& ctx) const {
  std::vector<ProviderInfo> list;
  auto decode = [&](const json::value& v) -> vantor::Result<> {
    // A bare array first, then {"providers": [...]}; the object form's error wins.
    if (v.is_array()) {
      std::vector<ProviderInfo> tmp;
      bool ok = true;
      for (const json::value& e : v.get_array()) {
        ProviderInfo p;
        if (!FromJSON(e, p)) {
          ok = false;
          break;
        }
        tmp.push_back(std::move(p));
      }
      // list is replaced only when every element decodes; otherwise control falls through to the
      // object form, whose error is returned.
      if (ok) {
        list = std::move(tmp);
        return Ok();
      }
    }
    auto r = json::Reader::Of(v, "providers answer");
    if (!r) return r.error();
    const json::value* ps = r->Get("providers");
    // An object with no "providers" key gives an empty list, not an error.
    if (ps == nullptr) return Ok();
    if (!ps->is_array()) {
      return vantor::Error("json: cannot unmarshal " + std::string(json::KindName(*ps)) +
                           " into field \"providers\" of type array");
    }
    for (const json::value& e : ps->get_array()) {
      ProviderInfo p;
      // The first element that fails aborts with its error; the partly filled list is discarded
      // because call then fails.
      if (auto d = FromJSON(e, p); !d) return d;
      list.push_back(std::move(p));
    }
    return Ok();
  };
  auto a = call(ctx, "GET", "/v1/providers", nullptr, decode);
  if (!a) return a.error();
  return list;
}

vantor::Result<CreateTxnRes> RelayClient::CreateTransaction(const Context& ctx,
                                                            const CreateTxnReq& req) const {
  CreateTxnRes res;
  json::value body = ToJSON(req);
  auto a = call(ctx, "POST", "/v1/services/" + http::PathEscape(Slug) + "/transactions", &body,
                [&](const json::value& v) { return FromJSON(v, res); });
  if (!a) return a.error();
  return res;
}

vantor::Result<TxnRes> RelayClient::GetTransaction(const Context& ctx, const std::string& id) const {
  TxnRes res;
  auto a = call(ctx, "GET", "/v1/transactions/" + http::PathEscape(id), nullptr,
                [&](const json::value& v) { return FromJSON(v, res); });
  if (!a) return a.error();
  // A retry_after from the body wins; the header is consulted only for a pending transaction
  // without one.
  if (res.Status == "pending" && res.RetryAfter == 0) res.RetryAfter = retryAfterOf(a->header);
  return res;
}

vantor::Result<TxnRes> RelayClient::WaitForResult(const Context& ctx, const std::string& id,
                                                  SysTime deadline) const {
  using namespace std::chrono;
  // A zero deadline means 300 seconds from now.
  if (deadline == SysTime{}) deadline = Now() + seconds(300);
  // The loop sleeps before each request, so even an already finished transaction is seen only
  // after about one second.
  nanoseconds interval = seconds(1);
  while (true) {
    nanoseconds left = until(deadline);
    if (left <= nanoseconds(0)) break;
    // The jittered wait is capped at the time left, so a poll never sleeps past the deadline.
    auto wait = duration_cast<nanoseconds>(interval * jitter());
    // An ended context returns its own error, not an "expired" result.
    if (!sleepFor(ctx, std::min(left, wait))) return vantor::Error(ctx.Err());
    vantor::Result<TxnRes> res = GetTransaction(ctx, id);
    if (!res) {
      const RelayError* re = res.error().As<RelayError>();
      // The relay reporting the transaction expired ends polling the same way a passed deadline
      // does.
      if (re != nullptr && re->Code == "transaction_expired") break;
      if (re != nullptr && re->Transient()) {
        // Transient errors set the interval to the largest of its current value, the relay's
        // Retry-After and 2 s. The 5 s cap below does not apply here, so a Retry-After of 30 gives
        // 30 s.
        interval = std::max({interval, nanoseconds(seconds(re->RetryAfter)), nanoseconds(seconds(2))});
        continue;
      }
      return res.error();
    }
    if (res->Status != "pending") return res;
    // Grows by a factor of 1.6, capped at 5 s but never below the relay's hint: 1 s, 1.6 s, 2.56
    // s, 4.096 s, then 5 s.
    interval = std::max(std::min(nanoseconds(interval.count() * 8 / 5), nanoseconds(seconds(5))),
                        nanoseconds(seconds(res->RetryAfter)));
  }
  // A passed deadline or an expired transaction yields a successful TxnRes with Status "expired"
  // and no result, rather than an error.
  TxnRes expired;
  expired.Status = "expired";
  return expired;
}

}  // namespace vantor::sdk
