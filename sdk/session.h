// Sessions: the signed-in `User` with its JSON form, the session record, the store interface and
// its two implementations. MemoryStore keeps records in memory under a digest of the session id
// (the id itself is never stored) and sweeps dead records once it holds more than 1000.
// CookieStore keeps nothing: the whole record is sealed into the cookie with AES-256-GCM under a
// 32-byte key (12-byte random nonce, fixed 12-byte label as additional data, 16-byte tag, unpadded
// base64url, at most 4096 characters). Forged, truncated, foreign or expired values read as "no
// session", never as an error.
// Threads: MemoryStore locks each operation; CookieStore is immutable after construction.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/json.h"

namespace vantor::sdk {

struct User {
  std::string Sub;
  std::string Email;
  std::string Name;
  std::string Picture;
  json::object Extra;  // further members, at the same level as the four above
  bool operator==(const User&) const = default;
};

// {"sub": Sub (always), "email"/"name"/"picture" when not empty (replacing Extra's entries of
// those names), Extra's other members}, keys sorted.
json::value ToJSON(const User& u);
// Reads the four members when they are strings (otherwise they become empty); the remaining
// members, if any, become Extra. Error: the object is not a JSON object.
vantor::Result<> FromJSON(const json::value& v, User& u);

struct SessionRecord {
  sdk::User User;
  int64_t Exp = 0;  // Unix seconds
};
json::value ToJSON(const SessionRecord& r);  // {"user":...,"exp":...}
vantor::Result<> FromJSON(const json::value& v, SessionRecord& r);

// Unpadded base64url of the SHA-256 of s (43 characters).
std::string digest(std::string_view s);
// The record is present and the current Unix second is below Exp.
bool alive(const std::optional<SessionRecord>& r);

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  virtual vantor::Result<std::optional<SessionRecord>> Get(const Context& ctx, const std::string& id) = 0;
  virtual vantor::Result<> Set(const Context& ctx, const std::string& id, const SessionRecord& r) = 0;
  virtual vantor::Result<> Delete(const Context& ctx, const std::string& id) = 0;
};

// A store that puts the record itself into the cookie value.
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual vantor::Result<std::string> Encode(const Context& ctx, const std::string& id,
                                             const SessionRecord& r) = 0;
};

class MemoryStore final : public SessionStore {
 public:
  vantor::Result<std::optional<SessionRecord>> Get(const Context& ctx, const std::string& id) override;
  vantor::Result<> Set(const Context& ctx, const std::string& id, const SessionRecord& r) override;
  vantor::Result<> Delete(const Context& ctx, const std::string& id) override;
  size_t size();

 private:
  std::mutex mu;
  std::map<std::string, SessionRecord> m;
};

class CookieStore final : public SessionStore, public Encoder {
 public:
  ~CookieStore() override;
  // Never an error: an unreadable value is no session.
  vantor::Result<std::optional<SessionRecord>> Get(const Context& ctx, const std::string& value) override;
  // Nothing to keep: both succeed.
  vantor::Result<> Set(const Context& ctx, const std::string& id, const SessionRecord& r) override;
  vantor::Result<> Delete(const Context& ctx, const std::string& id) override;
  // The sealed value. Error "session_too_large" (500): "the sealed session cookie exceeds 4096
  // bytes; use a server-side store".
  vantor::Result<std::string> Encode(const Context& ctx, const std::string& id,
                                     const SessionRecord& r) override;

 private:
  friend vantor::Result<std::shared_ptr<CookieStore>> NewCookieStore(std::string_view key);
  explicit CookieStore(std::string_view key) : key_(key) {}
  std::string key_;  // 32 bytes, immutable
};

// Error "config" (500) "session key must be 32 bytes" for a key of another length.
vantor::Result<std::shared_ptr<CookieStore>> NewCookieStore(std::string_view key);
// Reads the key file (one line: standard base64 with padding). A file that cannot be read is
// replaced by a fresh random key written with mode 0600 (its folder made with 0700 when missing).
// Errors "config" (500): "cannot write the session key to <path>: <reason>",
// "<path> is not a base64 session key", "session key must be 32 bytes".
vantor::Result<std::shared_ptr<CookieStore>> NewCookieStoreFromFile(const std::string& path);

}  // namespace vantor::sdk
