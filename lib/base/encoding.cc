/*
 * Encodes bytes as base64 and decodes them again, using either the standard alphabet with padding
 * or the URL-safe alphabet without it. The four public functions only choose the alphabet and
 * padding for one shared encoder and one shared decoder. Encoding packs each three bytes into 24
 * bits and emits four 6-bit symbols. Decoding gathers 6 bits per symbol and releases a byte
 * whenever 8 are held.
 */
#include "lib/base/encoding.h"

#include <array>
#include <cstdint>

namespace vantor {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Casting through unsigned char keeps bytes above 0x7F from sign-extending into the high bits.
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  // With one byte left, such as 'f' (0x66), v >> 18 gives 25 ('Z') and v >> 12 & 63 gives 32
  // ('g'). The result is "Zg", plus "==" when padded.
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

std::optional<std::string> decode(std::string_view in, std::string_view alphabet, bool pad) {
  std::array<int8_t, 256> rev{};
  // Every byte outside the alphabet maps to -1, so the loop refuses it.
  rev.fill(-1);
  for (size_t k = 0; k < alphabet.size(); ++k) rev[static_cast<unsigned char>(alphabet[k])] = int8_t(k);
  if (pad) {
    if (in.size() % 4 != 0) return std::nullopt;
    size_t pads = 0;
    while (pads < 2 && pads < in.size() && in[in.size() - 1 - pads] == '=') ++pads;
    in.remove_suffix(pads);
    if (pads > 0 && in.size() % 4 == 0) return std::nullopt;
  }
  // A single leftover symbol holds only 6 bits, less than one byte, so no encoding can produce
  // this length.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  // bits counts the bits held in acc that are not yet emitted. Only the low ones matter, because
  // each byte is taken as acc >> bits & 0xFF.
  int bits = 0;
  for (char c : in) {
    int8_t v = rev[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // The bits left over must be zero (a canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string Base64Std(std::string_view bytes) { return encode(bytes, kStd, true); }
std::string Base64URL(std::string_view bytes) { return encode(bytes, kURL, false); }
std::optional<std::string> DecodeBase64Std(std::string_view text) { return decode(text, kStd, true); }
std::optional<std::string> DecodeBase64URL(std::string_view text) { return decode(text, kURL, false); }

}  // namespace vantor
