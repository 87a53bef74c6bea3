// One-time codes on disk, and the passkey enrolment links built on them.
//
// A `OneTime` store keeps one file per live code in its folder (mode 0700): the file is named by
// the SHA-256 of the code in 64 lowercase hex characters and holds the compact JSON of the stored
// value, without a final newline, written atomically with mode 0600. The code itself is stored
// nowhere, so a reader of the folder cannot use a link. `Take` hands a value out at most once:
// the caller whose removal of the file succeeds gets it; a missing, already used or undecodable
// file gives nothing. An enrolment `link` names the email that may enrol and when the link stops
// being valid (creation plus 10 minutes); its store never prunes (`MaxAge` 0).
// Thread-safe and safe across processes: every operation goes through the file system only, and
// concurrent `Take`s of one code give it to exactly one caller.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/json.h"
#include "lib/base/time.h"

namespace vantor::bridge {

// The record of one enrolment link.
struct link {
  std::string Email;  // "email": the (lower-case) email of the user who may enrol
  ZonedTime Exp;      // "exp": RFC 3339 with up to nine fractional digits; absent: the epoch
};

json::value ToJSON(const link& l);
// Errors: "json: cannot unmarshal ..." for a non-object or a member of another type;
// "parsing time \"<text>\": not an RFC 3339 time" for an "exp" that is not one.
Result<> FromJSON(const json::value& v, link& l);

// How long an enrolment link stays valid.
inline constexpr std::chrono::minutes kLinkLifetime{10};

struct OneTime {
  std::string Dir;
  // When positive, Put first removes the files of Dir last modified more than MaxAge ago.
  std::chrono::nanoseconds MaxAge{0};

  // Stores value (found by ToJSON through argument-dependent lookup) under a new code of 48
  // lowercase hex characters and returns the code. Errors: those of creating Dir (for example
  // "mkdir <dir>: permission denied") and of the atomic write ("open <file>.tmp: ...",
  // "rename <file>.tmp: ...").
  template <class T>
  Result<std::string> Put(const T& value) const {
    return putText(json::Marshal(ToJSON(value)));
  }

  // True when a file for code existed, was removed by this call, and its JSON decoded into
  // `into` (through FromJSON). An empty code, a missing or already taken file, a failed removal
  // and undecodable content all give false; the file is gone in the last case too.
  template <class T>
  bool Take(std::string_view code, T& into) const {
    std::optional<std::string> text = takeText(code);
    if (!text) return false;
    Result<json::value> v = json::Parse(*text);
    if (!v) return false;
    T decoded = into;
    if (!FromJSON(*v, decoded)) return false;
    into = std::move(decoded);
    return true;
  }

  // The file that holds code's value: Dir joined with the hex SHA-256 of code. (A failing
  // SHA-256 means a broken crypto library and stops the program.)
  std::string PathOf(std::string_view code) const;

 private:
  Result<std::string> putText(std::string_view text) const;
  std::optional<std::string> takeText(std::string_view code) const;
  void prune() const;
};

// The store of enrolment links of a settings folder: Dir = settingsDir/links, MaxAge = 0.
OneTime links(const std::string& settingsDir);

// Stores a link for email in links(dir), valid until now + 10 minutes (written in the local
// zone), and returns its code. Errors: those of OneTime::Put.
Result<std::string> NewLink(const std::string& dir, const std::string& email, SysTime now);

}  // namespace vantor::bridge
