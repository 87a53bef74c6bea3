// Sources of verification keys for signed tokens: JWK Sets (RFC 7517 §5) held in memory, and
// remote key sets that fetch a provider's published set through a caller's fetch function.
//
// A key set document is {"keys": [...]}; an entry is skipped, not fatal, when it is not a usable
// public key (see Key::FromJWK; symmetric keys are never usable), when its "use" is present and
// not "sig", when its "key_ops" is present without "verify", when "kid" or "alg" is present and
// not a string, or when its "alg" is not a supported signature algorithm for its key.
// An entry's "alg", when present, must equal the token's algorithm for the key to be a candidate.
//
// KeySet is immutable once built. RemoteKeySet is thread-safe: one mutex guards its keys and
// fetch times and is never held while fetching; concurrent first fetches are allowed.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/time.h"
#include "lib/jose/key.h"

namespace vantor::jose {

struct KeyEntry {
  std::string kid;  // "" when the entry has none
  std::string alg;  // "" when the entry has none
  Key key;          // a public key
};

class KeySource {
 public:
  virtual ~KeySource() = default;
  // The keys to try on a token whose header has `kid` ("" when absent) and `alg`, never empty.
  // Errors: "no key for kid \"<kid>\"", "no key for <alg>", and those of the source's fetches.
  virtual Result<std::vector<Key>> KeysFor(const Context& ctx, std::string_view kid,
                                           std::string_view alg) = 0;
};

class KeySet final : public KeySource {
 public:
  KeySet() = default;
  explicit KeySet(std::vector<KeyEntry> entries) : entries_(std::move(entries)) {}

  // The usable entries of a key set document. Errors: "key set is too large" (over 1 MiB),
  // "key set is not JSON: <reason>", "key set has no \"keys\" array".
  static Result<KeySet> Parse(std::string_view document);

  const std::vector<KeyEntry>& Entries() const { return entries_; }

  // With a kid: the keys of the entries with that kid. Without: the keys that fit alg
  // (KeyFits). Either way only entries whose "alg" is absent or equal to alg.
  std::vector<Key> Candidates(std::string_view kid, std::string_view alg) const;

  // Candidates, or an error when there are none.
  Result<std::vector<Key>> KeysFor(const Context& ctx, std::string_view kid,
                                   std::string_view alg) override;

 private:
  std::vector<KeyEntry> entries_;
};

// The key set document of entries: each entry's public JWK with "alg" and "kid" when set and
// "use": "sig", members in ascending key order.
std::string MarshalKeySet(const std::vector<KeyEntry>& entries);

// Fetches the key set document at url; the error explains why there is none.
using KeySetFetcher = std::function<Result<std::string>(const Context&, const std::string& url)>;

struct RemoteKeySetOptions {
  Clock clock = Now;
  // Once keys have been fetched, at most one further fetch starts within this time.
  std::chrono::seconds refetchFloor{60};
};

// The key set published at a URL. It fetches the set when it holds no candidate for a token:
// always while no fetch has succeeded yet, and afterwards at most once per refetchFloor (the
// floor also counts failed fetches), so a flood of tokens naming unknown kids costs the provider
// one request a minute. A successful fetch replaces all keys; a failed one keeps the old ones.
// A signature that fails with a candidate key never causes a fetch.
class RemoteKeySet final : public KeySource {
 public:
  RemoteKeySet(std::string url, KeySetFetcher fetch, RemoteKeySetOptions options = {});

  // The candidates (KeySet::Candidates), fetching first when there are none and a fetch is due.
  // Errors: "fetching keys from <url>: <cause>" (the fetch or KeySet::Parse failed), "no key for
  // kid \"<kid>\"", "no key for <alg>".
  Result<std::vector<Key>> KeysFor(const Context& ctx, std::string_view kid,
                                   std::string_view alg) override;

  const std::string& URL() const { return url_; }

 private:
  // True when a fetch may start now; reserves the slot under mu_.
  bool mayFetch();
  Result<> fetch(const Context& ctx);

  const std::string url_;
  const KeySetFetcher fetch_;
  const RemoteKeySetOptions options_;

  std::mutex mu_;
  KeySet keys_;                       // guarded by mu_
  bool fetched_ = false;              // guarded by mu_: a fetch has succeeded
  std::optional<SysTime> lastFetch_;  // guarded by mu_: start of the latest counted fetch
};

}  // namespace vantor::jose
