// The passkey file store: every passkey enrolled with this service lives in one JSON file (an
// object from credential id to entry, members in a fixed order, sorted by id, two-space indent,
// no final newline), read afresh on every operation and rewritten whole, atomically, on every
// change. A file that cannot be read or decoded is never replaced: updates fail with its error.
// Threads and processes: `mu` serialises the read-modify-write within a process (and guards
// `labels`); an advisory lock on "<file>.lock" serialises it between processes (the service and
// the command line), so no update is lost. `mu` is a leaf lock.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/json.h"
#include "lib/base/time.h"
#include "sdk/passkeys.h"

namespace vantor::bridge {

// A stored passkey: the SDK's credential and when it was saved (nullopt: the zero time of an
// entry read without "Added").
struct Passkey : sdk::PasskeyCredential {
  std::optional<ZonedTime> Added;
};

json::value ToJSON(const Passkey& p);
Result<> FromJSON(const json::value& v, Passkey& p);

// "Chrome on Mac", "Safari on iPhone", "Linux", "Passkey", ...
std::string DeviceLabel(std::string_view userAgent);

// Request-scoped: a caller that puts this on the context learns the id of the credential that
// Save stored during its call.
struct savedKey {
  using Value = std::string;
};

class Passkeys final : public sdk::PasskeyStore {
 public:
  explicit Passkeys(std::string path, Clock now = Now) : Path(std::move(path)), now_(std::move(now)) {}

  const std::string Path;

  // The next passkey saved for user is named after this browser.
  void Expect(const std::string& user, std::string_view userAgent);

  Result<std::optional<sdk::PasskeyCredential>> Find(const Context& ctx, const std::string& id) override;
  Result<std::vector<sdk::PasskeyCredential>> ListByUser(const Context& ctx, const std::string& user) override;
  // Stores the credential (replacing one with its id), named after the expectation for its user
  // when it has no name (the expectation is used up), with the current time as Added.
  Result<> Save(const Context& ctx, const sdk::PasskeyCredential& c) override;
  // Sets the counter of an existing entry; the file is rewritten in any case.
  Result<> Touch(const Context& ctx, const std::string& id, uint32_t counter) override;

  // Entries of user (exact match), oldest first.
  Result<std::vector<Passkey>> List(const std::string& user);
  // Every entry, oldest first.
  Result<std::vector<Passkey>> All();
  // Removes the one entry that matches; none or several: nothing removed, nullopt.
  Result<std::optional<Passkey>> Remove(const std::function<bool(const std::string& id, const Passkey&)>& pred);

 private:
  using Map = std::map<std::string, Passkey>;
  Result<Map> load();
  Result<> update(const std::function<void(Map&)>& change);
  Result<std::vector<Passkey>> list(const std::function<bool(const Passkey&)>& filter);

  Clock now_;
  std::mutex mu;
  std::map<std::string, std::string> labels;
};

}  // namespace vantor::bridge
