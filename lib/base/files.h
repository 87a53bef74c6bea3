// File helpers used by every writer of the program. Writes replace files atomically: the bytes go
// to a ".tmp" sibling (mode 0600) that is then renamed over the target, so a reader sees the old
// or the new file, never a half-written one. Paths are plain texts joined like path components.
// Errors read "<op> <path>: <reason>" and carry SysError. Thread-compatible (no shared state).
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "lib/base/error.h"

namespace vantor {

// a and b joined with one "/" and cleaned ("." and empty elements dropped, ".." resolved
// lexically), so JoinPath("/", "conf/config.xml") is "/conf/config.xml".
std::string JoinPath(std::string_view a, std::string_view b);
// The folder part of a path ("" when it has none).
std::string DirName(std::string_view path);

// The whole file. A missing file is an error for which IsNotExist holds.
Result<std::string> ReadFile(const std::string& path);
// Atomic replace through path + ".tmp" with mode 0600. After a failure the ".tmp" file may be
// left behind; the old file at path is untouched.
Result<> WriteFile(const std::string& path, std::string_view bytes);
// WriteFile, then mode 0644: for files that other programs of the system read.
Result<> writePublic(const std::string& path, std::string_view bytes);
// Writes in place (no rename), creating the file with `mode` or truncating it.
Result<> WriteFileInPlace(const std::string& path, std::string_view bytes, mode_t mode);
// Creates the folder and its parents with `mode` (existing folders keep theirs).
Result<> MakeDirs(const std::string& path, mode_t mode);
// Removes a file or a whole tree; a missing path counts as removed.
Result<> RemoveAll(const std::string& path);
bool Exists(const std::string& path);

}  // namespace vantor
