// Replays fuzz inputs without libFuzzer: every regular file (dot files aside) of every folder
// named on the command line goes once through LLVMFuzzerTestOneInput, in name order so that a
// run is reproducible. A folder that is missing is an error, an empty one is not (a target may
// have no regressions yet). A fault in the target shows as a crash or a sanitizer report, as
// under the fuzzer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

bool readFile(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The regular files of dir in name order; false when dir cannot be listed.
bool listFiles(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (const fs::directory_entry& e : it) {
    // Dot files (".keep", which holds an empty folder in git) are not inputs.
    if (e.is_regular_file(ec) && !e.path().filename().string().starts_with('.')) {
      out.push_back(e.path());
    }
  }
  std::sort(out.begin(), out.end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    (void)std::fprintf(stderr, "usage: %s <input folder>...\n", argv[0]);
    return 2;
  }
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  size_t runs = 0;
  for (int i = 1; i < argc; ++i) {
    std::vector<fs::path> files;
    if (!listFiles(argv[i], files)) {
      (void)std::fprintf(stderr, "cannot list %s\n", argv[i]);
      return 1;
    }
    for (const fs::path& f : files) {
      std::string data;
      if (!readFile(f, data)) {
        (void)std::fprintf(stderr, "cannot read %s\n", f.c_str());
        return 1;
      }
      (void)std::fprintf(stderr, "replay %s\n", f.c_str());
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
      ++runs;
    }
  }
  (void)std::fprintf(stderr, "replayed %zu inputs\n", runs);
  return 0;
}
