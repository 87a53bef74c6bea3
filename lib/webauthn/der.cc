/*
 * Reads DER tag-length-value elements one at a time from the front of a buffer, consuming an
 * element only when it reads in full, and decodes INTEGER bodies.
 */
#include "lib/webauthn/der.h"

namespace vantor::webauthn::der {

Result<Element> Reader::Next() {
  size_t pos = 0;
  auto byte = [&]() { return static_cast<uint8_t>(in_[pos++]); };
  // Two bytes is the least any element takes: one identifier byte and one length byte.
  if (in_.size() < 2) return Error("truncated DER");
  uint8_t first = byte();
  Element e;
  // The identifier byte holds two class bits, the constructed bit, then five tag bits.
  e.cls = first >> 6;
  e.constructed = (first & 0x20) != 0;
  e.tag = first & 0x1F;
  if (e.tag == 0x1F) {  // high tag number: base-128 digits, the last without the top bit
    e.tag = 0;
    for (;;) {
      if (pos >= in_.size()) return Error("truncated DER");
      // Stops before the next shift by 7 could overflow the 64-bit tag.
      if (e.tag > (uint64_t{1} << 50)) return Error("DER tag too large");
      uint8_t b = byte();
      e.tag = e.tag << 7 | (b & 0x7F);
      if ((b & 0x80) == 0) break;
    }
  }
  if (pos >= in_.size()) return Error("truncated DER");
  uint8_t lenByte = byte();
  size_t len = lenByte;
  if (lenByte == 0x80) return Error("indefinite DER length");
  if (lenByte > 0x80) {
    size_t n = lenByte & 0x7F;
    if (n > 4) return Error("truncated DER");
    if (in_.size() - pos < n) return Error("truncated DER");
    len = 0;
    for (size_t k = 0; k < n; ++k) len = len << 8 | byte();
    // DER needs the shortest form, which means the long form only for lengths of 0x80 or more and
    // no leading zero byte; 82 00 81 fails because 0x81 fits in one byte.
    if (len < 0x80 || (n > 1 && (len >> (8 * (n - 1))) == 0)) {
      return Error("non-minimal DER length");
    }
  }
  if (in_.size() - pos < len) return Error("truncated DER");
  e.body = in_.substr(pos, len);
  in_.remove_prefix(pos + len);
  return e;
}

Result<Element> Reader::Expect(uint64_t tag) {
  auto e = Next();
  if (!e) return e;
  bool constructed = tag == kSequence || tag == kSet;
  if (e->cls != kUniversal || e->tag != tag || e->constructed != constructed) {
    return Error("unexpected DER element");
  }
  return e;
}

Result<int64_t> Int(std::string_view body) {
  if (body.empty()) return Error("empty DER integer");
  if (body.size() > 8) return Error("DER integer out of range");
  // Starts from all ones when the first byte is negative so the shifts sign-extend; FF gives -1.
  uint64_t v = static_cast<uint8_t>(body[0]) & 0x80 ? ~uint64_t{0} : 0;
  for (char c : body) v = v << 8 | static_cast<uint8_t>(c);
  return static_cast<int64_t>(v);
}

}  // namespace vantor::webauthn::der
