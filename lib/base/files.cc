/*
 * Wraps POSIX calls in Result-returning helpers for reading, writing, creating and removing files,
 * and cleans path text lexically. Writes go through writeNew: it opens with create-and-truncate,
 * drains the bytes with writeAll, then sets the exact mode. WriteFile aims writeNew at a ".tmp"
 * sibling and renames it over the target, and writePublic widens the mode after that rename.
 * Failures come back through SysErr with the operation, the path and errno.
 */
#include "lib/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

namespace vantor {
namespace {

// A short write moves the view past the bytes taken and retries. EINTR retries with no progress,
// so only a real error or an empty view ends the loop.
Result<> writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysErr("write", path, errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<> writeNew(const std::string& path, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return SysErr("open", path, errno);
  Result<> r = writeAll(fd, bytes, path);
  // The mode given to open applies only when the file is created, and the umask filters it. fchmod
  // sets exactly `mode` on new and existing files alike.
  if (r && ::fchmod(fd, mode) != 0) r = SysErr("chmod", path, errno);
  // A close failure is reported only when nothing failed before, so the first error is the one
  // returned.
  if (::close(fd) != 0 && r) r = SysErr("close", path, errno);
  return r;
}

}  // namespace

std::string JoinPath(std::string_view a, std::string_view b) {
  std::string joined(a);
  if (!b.empty()) {
    if (!joined.empty()) joined += '/';
    joined += b;
  }
  bool rooted = !joined.empty() && joined[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  // The loop runs one step past the last character so that the final element is seen. For example,
  // "/tmp/root" joined with "./a//b/../c" leaves the parts tmp, root, a, c.
  while (i <= joined.size()) {
    size_t j = joined.find('/', i);
    if (j == std::string::npos) j = joined.size();
    std::string part = joined.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysErr("open", path, errno);
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      int e = errno;
      ::close(fd);
      return SysErr("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<> WriteFile(const std::string& path, std::string_view bytes) {
  std::string tmp = path + ".tmp";
  if (Result<> r = writeNew(tmp, bytes, 0600); !r) return r;
  // The ".tmp" sibling lives in the target's directory, so rename replaces the target in one step.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return SysErr("rename " + tmp, path, errno);
  return Ok();
}

Result<> writePublic(const std::string& path, std::string_view bytes) {
  if (Result<> r = WriteFile(path, bytes); !r) return r;
  if (::chmod(path.c_str(), 0644) != 0) return SysErr("chmod", path, errno);
  return Ok();
}

Result<> WriteFileInPlace(const std::string& path, std::string_view bytes, mode_t mode) {
  return writeNew(path, bytes, mode);
}

Result<> MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Ok();
  std::string cur;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    cur = path.substr(0, j);
    i = j + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return SysErr("mkdir", cur, errno);
  }
  struct stat st {};
  // EEXIST is accepted at every prefix, and it also arises when a non-directory holds the name, so
  // this stat confirms the leaf is a folder.
  if (::stat(path.c_str(), &st) != 0) return SysErr("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return SysErr("mkdir", path, ENOTDIR);
  return Ok();
}

Result<> RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec && ec.value() != ENOENT) return SysErr("remove", path, ec.value());
  return Ok();
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow symlinks, so a dangling link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace vantor
