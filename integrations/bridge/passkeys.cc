/*
 * Keeps passkeys in one JSON file. Each operation takes the in-process mutex and reads and decodes
 * the whole file; writes also take an exclusive lock on a file beside the store and rewrite the
 * file whole after applying a change. Entries are converted to and from JSON, with a zero time
 * standing for a missing Added. Listings come oldest first. A new entry with no name is named from
 * the browser expected for its user.
 */
#include "integrations/bridge/passkeys.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lib/base/files.h"

namespace vantor::bridge {
namespace {

// Written in place of a missing Added and read back as missing, so an entry without a time
// round-trips unchanged.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// An exclusive advisory lock on a file next to the store, held for one read-modify-write.
class FileLock {
 public:
  // Opens or creates the lock file with owner-only permissions and blocks until the exclusive lock
  // is held. An interrupted wait is retried; any other failure closes the descriptor before the
  // error is returned.
  static Result<FileLock> Take(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return SysErr("open", path, errno);
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return SysErr("lock", path, e);
    }
    return FileLock(fd);
  }
  // The moved-from lock gets -1, so only one object closes the descriptor and releases the lock.
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock(const FileLock&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// Entries with no Added sort before all timed ones, and two untimed entries compare equal. Timed
// entries compare by instant.
bool olderFirst(const Passkey& a, const Passkey& b) {
  if (!a.Added || !b.Added) return !a.Added && b.Added;
  return a.Added->t < b.Added->t;
}

}  // namespace

// Members are added in the order the file shows them. Transports is always written as an array,
// which is empty when there are none.
json::value ToJSON(const Passkey& p) {
  json::object o;
  o["UserID"] = p.UserID;
  o["CredentialID"] = p.CredentialID;
  o["PublicKey"] = p.PublicKey;
  o["Counter"] = p.Counter;
  json::array t;
  for (const std::string& s : p.Transports) t.emplace_back(s);
  o["Transports"] = std::move(t);
  o["BackedUp"] = p.BackedUp;
  o["Name"] = p.Name;
  o["Added"] = p.Added ? FormatRFC3339Nano(*p.Added) : std::string(kZeroTime);
  return o;
}

// Every member is read through the reader, and Done reports a problem. An empty or zero Added
// becomes nullopt; any other text must parse as RFC 3339, or the whole entry fails.
Result<> FromJSON(const json::value& v, Passkey& p) {
  auto r = json::Reader::Of(v, "passkey");
  if (!r) return r.error();
  std::string added;
  r->Str("UserID", p.UserID)
      .Str("CredentialID", p.CredentialID)
      .Str("PublicKey", p.PublicKey)
      .Uint32("Counter", p.Counter)
      .StrList("Transports", p.Transports)
      .Bool("BackedUp", p.BackedUp)
      .Str("Name", p.Name)
      .Str("Added", added);
  if (auto d = r->Done(); !d) return d;
  if (added.empty() || added == kZeroTime) {
    p.Added.reset();
  } else if (std::optional<ZonedTime> t = ParseRFC3339(added)) {
    p.Added = *t;
  } else {
    return Error("parsing time " + json::Quote(added) + " as RFC 3339: not a valid time");
  }
  return Ok();
}

// Each table is searched in order and the first marker found wins, so the order sets precedence: a
// user agent containing both "Edg/" and "Chrome/" is labelled by the earlier entry. A browser and
// a system are joined with " on ". With neither found, the label is "Passkey".
std::string DeviceLabel(std::string_view userAgent) {
  std::string_view ua = userAgent;
  static const std::pair<const char*, const char*> kBrowsers[] = {{"Edg/", "Edge"},
                                                                  {"OPR/", "Opera"},
                                                                  {"Firefox/", "Firefox"},
                                                                  {"Chrome/", "Chrome"},
                                                                  {"Safari/", "Safari"}};
  static const std::pair<const char*, const char*> kSystems[] = {
      {"iPhone", "iPhone"}, {"iPad", "iPad"},       {"Android", "Android"}, {"Windows", "Windows"},
      {"Mac OS X", "Mac"},  {"CrOS", "Chromebook"}, {"Linux", "Linux"}};
  auto first = [&](const auto& table) -> std::string {
    for (const auto& [text, name] : table) {
      if (ua.find(text) != std::string_view::npos) return name;
    }
    return "";
  };
  std::string browser = first(kBrowsers), system = first(kSystems);
  if (!browser.empty() && !system.empty()) return browser + " on " + system;
  if (!browser.empty()) return browser;
  if (!system.empty()) return system;
  return "Passkey";
}

// A missing file is an empty store. Any other read error, invalid JSON, or a top-level value that
// is not an object fails. Entries are keyed by the object's member names, not by their
// CredentialID field.
Result<Passkeys::Map> Passkeys::load() {
  Result<std::string> text = ReadFile(Path);
  if (!text) {
    if (IsNotExist(text.error())) return Map{};
    return text.error();
  }
  Result<json::value> v = json::Parse(*text);
  if (!v) return v.error();
  if (!v->is_object()) {
    return Error("json: cannot unmarshal " + std::string(json::KindName(*v)) + " into passkeys");
  }
  Map m;
  for (const auto& kv : v->get_object()) {
    Passkey p;
    if (Result<> r = FromJSON(kv.value(), p); !r) return r.error();
    m[std::string(kv.key())] = std::move(p);
  }
  return m;
}

// Holds mu for the whole call, so change may use labels, and holds the file lock for the
// read-modify-write. A failed read or decode returns before anything is written. The file is
// rewritten even when change left the map as it was.
Result<> Passkeys::update(const std::function<void(Map&)>& change) {
  std::lock_guard lock(mu);
  Result<FileLock> fileLock = FileLock::Take(Path + ".lock");
  if (!fileLock) return fileLock.error();
  Result<Map> m = load();
  if (!m) return m.error();
  change(*m);
  json::object o;
  for (const auto& [id, p] : *m) o[id] = ToJSON(p);
  return WriteFile(Path, json::Marshal(o, 2));
}

// Reads under mu without the file lock. The map yields entries in id order; the stable sort then
// orders them by Added and keeps id order among equal times.
Result<std::vector<Passkey>> Passkeys::list(const std::function<bool(const Passkey&)>& filter) {
  std::lock_guard lock(mu);
  Result<Map> m = load();
  std::vector<Passkey> out;
  if (!m) return m.error();
  for (const auto& [id, p] : *m) {
    if (filter(p)) out.push_back(p);
  }
  std::stable_sort(out.begin(), out.end(), olderFirst);
  return out;
}

// Keyed by the exact user string; a second call for the same user replaces the label.
void Passkeys::Expect(const std::string& user, std::string_view userAgent) {
  std::lock_guard lock(mu);
  labels[user] = DeviceLabel(userAgent);
}

Result<std::optional<sdk::PasskeyCredential>> Passkeys::Find(const Context&,
                                                             const std::string& id) {
  std::lock_guard lock(mu);
  Result<Map> m = load();
  if (!m) return m.error();
  auto it = m->find(id);
  if (it == m->end()) return std::optional<sdk::PasskeyCredential>();
  // Returns a copy of the credential part only, so Added is not in the result.
  return std::optional<sdk::PasskeyCredential>(
      static_cast<const sdk::PasskeyCredential&>(it->second));
}

Result<std::vector<sdk::PasskeyCredential>> Passkeys::ListByUser(const Context&,
                                                                 const std::string& user) {
  Result<std::vector<Passkey>> l = List(user);
  if (!l) return l.error();
  // Goes through List, so the credentials come oldest first.
  return std::vector<sdk::PasskeyCredential>(l->begin(), l->end());
}

Result<> Passkeys::Save(const Context& ctx, const sdk::PasskeyCredential& c) {
  Result<> done = update([&](Map& m) {
    Passkey p;
    static_cast<sdk::PasskeyCredential&>(p) = c;
    // A credential that brings its own name leaves the expectation in place for a later save.
    if (p.Name.empty()) {
      auto it = labels.find(c.UserID);
      if (it != labels.end()) {
        p.Name = it->second;
        labels.erase(it);
      }
    }
    // Every save, a replacement included, gets the current time in the local zone.
    p.Added = InLocal(now_());
    m[c.CredentialID] = std::move(p);
  });
  if (done) {
    // Set only after a successful write, and only if the caller put a savedKey on the context.
    if (std::shared_ptr<std::string> saved = ctx.Get<savedKey>()) *saved = c.CredentialID;
  }
  return done;
}

Result<> Passkeys::Touch(const Context&, const std::string& id, uint32_t counter) {
  return update([&](Map& m) {
    // An unknown id changes nothing.
    if (auto it = m.find(id); it != m.end()) it->second.Counter = counter;
  });
}

Result<std::vector<Passkey>> Passkeys::List(const std::string& user) {
  return list([&](const Passkey& p) { return p.UserID == user; });
}

Result<std::vector<Passkey>> Passkeys::All() {
  return list([](const Passkey&) { return true; });
}

Result<std::optional<Passkey>> Passkeys::Remove(
    const std::function<bool(const std::string& id, const Passkey&)>& pred) {
  std::optional<Passkey> removed;
  Result<> r = update([&](Map& m) {
    std::vector<std::string> hits;
    for (const auto& [id, p] : m) {
      if (pred(id, p)) hits.push_back(id);
    }
    // With zero or several matches, the map stays unchanged and removed stays empty. The copy is
    // taken before the erase.
    if (hits.size() == 1) {
      removed = m[hits[0]];
      m.erase(hits[0]);
    }
  });
  if (!r) return r.error();
  return removed;
}

}  // namespace vantor::bridge
