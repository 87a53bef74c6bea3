// Base64 in its two alphabets (RFC 4648 §4 standard, §5 URL-safe), with and without padding.
// Decoders are strict: characters outside the alphabet, white space, misplaced or missing
// padding and non-zero trailing bits are refused. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantor {

std::string Base64Std(std::string_view bytes);      // standard alphabet, padded
std::string Base64URL(std::string_view bytes);      // URL-safe alphabet, unpadded
std::optional<std::string> DecodeBase64Std(std::string_view text);
std::optional<std::string> DecodeBase64URL(std::string_view text);

}  // namespace vantor
