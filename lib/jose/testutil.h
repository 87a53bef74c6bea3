// Helpers shared by lib/jose's tests: test data files, keys made once per process, a settable
// clock and a token builder that signs whatever header and claims a test needs.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/json.h"
#include "lib/base/time.h"
#include "lib/jose/key.h"

namespace vantor::jose::testing {

// The bytes of lib/jose/testdata/<name>; aborts the test binary when the file is missing.
std::string ReadTestdata(std::string_view name);
// The JSON of lib/jose/testdata/<name>.
json::value TestdataJSON(std::string_view name);

// The value of r; prints the error and aborts when there is none (a broken test setup).
template <class T>
T Must(Result<T> r) {
  if (!r) {
    (void)std::fprintf(stderr, "test setup failed: %s\n", r.error().Text().c_str());
    std::abort();
  }
  return std::move(r).value();
}

// Keys generated once per test process (RSA generation is slow).
const Key& RSAKey();   // 2048 bits
const Key& RSAKey2();  // another 2048-bit key
const Key& ECKey(Curve curve);
const Key& Ed25519Key();

// A clock that stands still until a test moves it.
struct FakeClock {
  SysTime now = FromUnixSeconds(1'800'000'000);
  Clock AsClock() {
    return [this] { return now; };
  }
  void Advance(std::chrono::seconds d) { now += d; }
};

// base64url(header JSON) "." base64url(payload) "." base64url(signature bytes): a token whose
// parts are exactly what a test says, signed or not.
std::string Compact(std::string_view headerJSON, std::string_view payload,
                    std::string_view signature);

}  // namespace vantor::jose::testing
