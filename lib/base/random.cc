/*
 * Fills byte strings from getrandom, retrying on signal interruption and short reads, and aborts
 * the process when the source fails.
 */
#include "lib/base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "lib/base/strings.h"

namespace vantor {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      (void)std::fputs("fatal: the system's random source failed\n", stderr);
      std::abort();
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

// 24 bytes give 192 random bits and 48 hex characters.
std::string Random() { return HexLower(RandomBytes(24)); }

}  // namespace vantor
