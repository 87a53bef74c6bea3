#include "integrations/bridge/links.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "lib/base/files.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"

namespace vantor::bridge {
namespace {

// The hex SHA-256 of code. A failing digest means a broken crypto library, not bad input.
std::string hashName(std::string_view code) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  int ok = EVP_Digest(code.data(), code.size(), md, &len, EVP_sha256(), nullptr);
  VT_CHECK(ok == 1 && len == 32);
  return HexLower(std::string_view(reinterpret_cast<const char*>(md), len));
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Last modification of path, or nullopt when it cannot be read.
std::optional<SysTime> modified(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return SysTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                 std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

}  // namespace

json::value ToJSON(const link& l) {
  json::object o;
  o["email"] = l.Email;
  o["exp"] = FormatRFC3339Nano(l.Exp);
  return o;
}

Result<> FromJSON(const json::value& v, link& l) {
  Result<json::Reader> r = json::Reader::Of(v, "link");
  if (!r) return r.error();
  std::string exp;
  r->Str("email", l.Email).Str("exp", exp);
  if (Result<> done = r->Done(); !done) return done;
  if (r->Get("exp") == nullptr) return Ok();
  std::optional<ZonedTime> t = ParseRFC3339(exp);
  if (!t) return Error("parsing time " + Quote(exp) + ": not an RFC 3339 time");
  l.Exp = *t;
  return Ok();
}

std::string OneTime::PathOf(std::string_view code) const { return JoinPath(Dir, hashName(code)); }

void OneTime::prune() const {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(Dir.c_str()));
  if (!dir) return;
  SysTime cutoff = Now() - MaxAge;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the stream is this call's own, readdir is per stream
  while (const dirent* e = ::readdir(dir.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = JoinPath(Dir, name);
    std::optional<SysTime> t = modified(path);
    if (t && *t < cutoff) (void)RemoveAll(path);  // errors are ignored: pruning is best effort
  }
}

Result<std::string> OneTime::putText(std::string_view text) const {
  if (Result<> r = MakeDirs(Dir, 0700); !r) return r.error();
  if (MaxAge > std::chrono::nanoseconds::zero()) prune();
  std::string code = Random();
  if (Result<> r = WriteFile(PathOf(code), text); !r) return r.error();
  return code;
}

std::optional<std::string> OneTime::takeText(std::string_view code) const {
  if (code.empty()) return std::nullopt;
  std::string path = PathOf(code);
  Result<std::string> text = ReadFile(path);
  if (!text) return std::nullopt;
  // Two takers may both have read the file; only the one whose removal succeeds gets it.
  if (::unlink(path.c_str()) != 0) return std::nullopt;
  return std::move(*text);
}

OneTime links(const std::string& settingsDir) {
  return OneTime{JoinPath(settingsDir, "links"), std::chrono::nanoseconds::zero()};
}

Result<std::string> NewLink(const std::string& dir, const std::string& email, SysTime now) {
  return links(dir).Put(link{email, InLocal(now + kLinkLifetime)});
}

}  // namespace vantor::bridge
