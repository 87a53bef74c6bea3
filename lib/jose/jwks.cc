/*
 * Reads JWK Set documents into KeySet entries, chooses candidate keys for a token's kid and alg,
 * writes entries back out, and runs the fetching RemoteKeySet. Parse passes each element of "keys"
 * through readEntry, which drops unusable entries instead of failing the whole document.
 * RemoteKeySet::KeysFor first answers from keys_ under mu_. Only when that finds nothing does it
 * ask mayFetch for a slot, fetch without the lock, and look again under the lock. mayFetch and
 * fetch share fetched_ and lastFetch_ to limit fetches to one per refetchFloor once a fetch has
 * succeeded.
 */
#include "lib/jose/jwks.h"

#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "lib/jose/jws.h"

namespace vantor::jose {
namespace {

// 1 MiB. The size is checked before parsing, so an oversized body never reaches the JSON parser.
constexpr size_t kMaxDocument = 1 << 20;

// A string member, "" when absent; nullopt when present with another type.
std::optional<std::string> optionalString(const json::object& o, std::string_view name) {
  auto it = o.find(name);
  // Returning "" for an absent member lets callers treat absent and empty the same way.
  if (it == o.end()) return std::string();
  if (!it->value().is_string()) return std::nullopt;
  return std::string(it->value().get_string());
}

bool allowsVerify(const json::object& o) {
  auto ops = o.find("key_ops");
  // A missing key_ops means no restriction, while a key_ops that is not an array excludes the key.
  if (ops == o.end()) return true;
  if (!ops->value().is_array()) return false;
  for (const json::value& op : ops->value().get_array()) {
    if (op.is_string() && op.get_string() == "verify") return true;
  }
  return false;
}

// The entry for one member of "keys", or nullopt when it is to be skipped.
std::optional<KeyEntry> readEntry(const json::value& v) {
  if (!v.is_object()) return std::nullopt;
  const json::object& o = v.get_object();
  std::optional<std::string> use = optionalString(o, "use");
  // use may be absent, "", or "sig"; a non-string use makes optionalString return nullopt, so the
  // entry is skipped.
  if (!use || (!use->empty() && *use != "sig") || !allowsVerify(o)) return std::nullopt;
  std::optional<std::string> kid = optionalString(o, "kid");
  std::optional<std::string> alg = optionalString(o, "alg");
  if (!kid || !alg) return std::nullopt;
  Result<Key> key = Key::FromJWK(v);
  if (!key) return std::nullopt;
  // An empty alg leaves the pairing to Candidates. A non-empty one must fit the key now, so for
  // example an RSA key labelled ES256 is dropped at parse time.
  if (!alg->empty() && !KeyFits(*alg, *key)) return std::nullopt;
  return KeyEntry{std::move(*kid), std::move(*alg), std::move(*key)};
}

Error noKey(std::string_view kid, std::string_view alg) {
  // A kid takes precedence in the message; the alg is named only when the token had no kid.
  if (!kid.empty()) return Error("no key for kid " + Quote(kid));
  return Error("no key for " + std::string(alg));
}

}  // namespace

Result<KeySet> KeySet::Parse(std::string_view document) {
  if (document.size() > kMaxDocument) return Error("key set is too large");
  Result<json::value> v = json::Parse(document);
  if (!v) return v.error().Wrap("key set is not JSON");
  const json::value* keys = v->is_object() ? v->get_object().if_contains("keys") : nullptr;
  if (keys == nullptr || !keys->is_array()) return Error("key set has no \"keys\" array");
  std::vector<KeyEntry> entries;
  for (const json::value& k : keys->get_array()) {
    if (std::optional<KeyEntry> entry = readEntry(k)) entries.push_back(std::move(*entry));
  }
  return KeySet(std::move(entries));
}

std::vector<Key> KeySet::Candidates(std::string_view kid, std::string_view alg) const {
  std::vector<Key> out;
  for (const KeyEntry& e : entries_) {
    // An entry bound to an algorithm matches only that exact algorithm, even when the kid matches.
    if (!e.alg.empty() && e.alg != alg) continue;
    // With a kid, the key type is not checked here. Without a kid, KeyFits filters the keys, so ""
    // with EdDSA over RSA and EC entries yields nothing.
    if (kid.empty() ? KeyFits(alg, e.key).ok() : e.kid == kid) out.push_back(e.key);
  }
  return out;
}

Result<std::vector<Key>> KeySet::KeysFor(const Context&, std::string_view kid,
                                         std::string_view alg) {
  std::vector<Key> keys = Candidates(kid, alg);
  if (keys.empty()) return noKey(kid, alg);
  return keys;
}

std::string MarshalKeySet(const std::vector<KeyEntry>& entries) {
  json::array keys;
  for (const KeyEntry& e : entries) {
    json::object jwk = e.key.JWK();
    if (!e.alg.empty()) jwk["alg"] = e.alg;
    if (!e.kid.empty()) jwk["kid"] = e.kid;
    jwk["use"] = "sig";
    keys.push_back(json::Sorted(jwk));
  }
  return json::Marshal(json::object{{"keys", std::move(keys)}});
}

RemoteKeySet::RemoteKeySet(std::string url, KeySetFetcher fetch, RemoteKeySetOptions options)
    : url_(std::move(url)), fetch_(std::move(fetch)), options_(std::move(options)) {}

bool RemoteKeySet::mayFetch() {
  std::lock_guard<std::mutex> lock(mu_);
  // Before the first success, every call may fetch and lastFetch_ is left alone, so concurrent
  // first uses may each fetch.
  if (!fetched_) return true;
  SysTime now = options_.clock();
  // A call inside the floor is refused. Otherwise the slot is claimed by moving lastFetch_ to now
  // before the lock is released. For example, after a fetch at 0 s a call at 10 s gets false
  // because 10 < 60.
  if (lastFetch_ && now - *lastFetch_ < options_.refetchFloor) return false;
  lastFetch_ = now;
  return true;
}

Result<> RemoteKeySet::fetch(const Context& ctx) {
  SysTime started = options_.clock();
  // Runs without mu_, so a slow provider does not block callers that are served from memory.
  Result<std::string> document = fetch_(ctx, url_);
  if (!document) return document.error().Wrap("fetching keys from " + url_);
  Result<KeySet> set = KeySet::Parse(*document);
  if (!set) return set.error().Wrap("fetching keys from " + url_);
  std::lock_guard<std::mutex> lock(mu_);
  keys_ = std::move(*set);
  fetched_ = true;
  // lastFetch_ only moves forward, so a slow fetch that started before a newer reservation cannot
  // pull the floor back.
  if (!lastFetch_ || *lastFetch_ < started) lastFetch_ = started;
  return Ok();
}

Result<std::vector<Key>> RemoteKeySet::KeysFor(const Context& ctx, std::string_view kid,
                                               std::string_view alg) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Key> keys = keys_.Candidates(kid, alg);
    // A hit never fetches, however long ago the last fetch was.
    if (!keys.empty()) return keys;
  }
  if (!mayFetch()) return noKey(kid, alg);
  // The slot claimed by mayFetch stays taken, so a failed fetch counts towards the floor, and
  // keys_ is left unchanged.
  if (Result<> fetched = fetch(ctx); !fetched) return fetched.error();
  std::lock_guard<std::mutex> lock(mu_);
  // The lookup is repeated because this fetch, or another thread's fetch, has replaced keys_ since
  // the first one.
  std::vector<Key> keys = keys_.Candidates(kid, alg);
  if (keys.empty()) return noKey(kid, alg);
  return keys;
}

}  // namespace vantor::jose
