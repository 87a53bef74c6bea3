// Helpers shared by the fuzz targets: the input as text, a logger that drops every line
// (targets reach code that logs refusals; the fuzzer's output stays readable), and a scratch
// folder for targets whose parser reads a file. Single-threaded use by the fuzzer's driver.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/log.h"

namespace vantor::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Replaces the log sink once per process.
inline void SilenceLogs() {
  static const bool done = [] {
    log::SetSink([](std::string_view) {});
    return true;
  }();
  (void)done;
}

// True when v holds a floating-point number at any depth. Boost.JSON 1.81 reads some long
// numbers one unit in the last place away from the nearest double, so a number written and read
// again may change; checks that a document survives a round through text skip such documents.
inline bool HasDouble(const json::value& v) {
  if (v.is_double()) return true;
  if (v.is_array()) {
    for (const json::value& e : v.get_array()) {
      if (HasDouble(e)) return true;
    }
  }
  if (v.is_object()) {
    for (const auto& kv : v.get_object()) {
      if (HasDouble(kv.value())) return true;
    }
  }
  return false;
}

// A folder of this process under $TMPDIR (or /tmp), made on first use, removed at exit.
inline const std::string& ScratchDir() {
  struct Dir {
    std::string path;
    Dir() {
      // NOLINTNEXTLINE(concurrency-mt-unsafe): made once, and no fuzz target sets TMPDIR
      const char* tmp = std::getenv("TMPDIR");
      std::string pattern =
          std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vantor-fuzz-XXXXXX";
      VT_CHECK(mkdtemp(pattern.data()) != nullptr);
      path = pattern;
    }
    ~Dir() { (void)RemoveAll(path); }
  };
  static const Dir dir;
  return dir.path;
}

}  // namespace vantor::fuzz
