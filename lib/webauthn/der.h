// A small DER reader for the certificate extensions that attestation statements carry (private
// to lib/webauthn). It reads definite-length elements with minimal length encodings, tag
// numbers of any size, and refuses indefinite lengths and elements running past their
// enclosing buffer. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/base/error.h"

namespace vantor::webauthn::der {

enum Class : uint8_t { kUniversal = 0, kApplication = 1, kContext = 2, kPrivate = 3 };

// Universal tag numbers used here.
inline constexpr uint64_t kInteger = 2, kOctetString = 4, kNull = 5, kEnumerated = 10,
                          kSequence = 16, kSet = 17;

struct Element {
  uint8_t cls = kUniversal;
  bool constructed = false;
  uint64_t tag = 0;
  std::string_view body;
};

// Reads elements one after another.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool Empty() const { return in_.empty(); }

  // The next element. Errors: "truncated DER", "indefinite DER length", "non-minimal DER length",
  // "DER tag too large".
  Result<Element> Next();
  // The next element, which must be the universal element `tag` (constructed for SEQUENCE and
  // SET). Errors: those of Next, "unexpected DER element".
  Result<Element> Expect(uint64_t tag);

 private:
  std::string_view in_;
};

// The value of an INTEGER or ENUMERATED body (two's complement, at most 8 bytes).
// Errors: "DER integer out of range", "empty DER integer".
Result<int64_t> Int(std::string_view body);

}  // namespace vantor::webauthn::der
