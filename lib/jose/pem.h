// PEM text (RFC 7468): one block is "-----BEGIN <type>-----", the bytes in standard base64, and
// "-----END <type>-----". Encoding writes base64 lines of 64 characters and ends with a newline.
// Decoding reads the first block of a text: anything before its BEGIN line is skipped; a block
// with header lines ("Proc-Type: ..."), a missing or different END line, no content, or base64
// that is not strict is refused. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace vantor::jose {

struct PemBlock {
  std::string type;   // the label, for example "PRIVATE KEY"
  std::string bytes;  // the decoded content (usually DER)
};

// One PEM block of `type` holding `bytes`.
std::string EncodePEM(std::string_view type, std::string_view bytes);

// The first PEM block of text. Errors: "no PEM block" when no BEGIN line is found;
// "malformed PEM block" when the first block is incomplete, empty, has headers or bad base64.
Result<PemBlock> DecodePEM(std::string_view text);

}  // namespace vantor::jose
