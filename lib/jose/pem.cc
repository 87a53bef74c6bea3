#include "lib/jose/pem.h"

#include "lib/base/encoding.h"

namespace vantor::jose {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// The offset of the first line of text that starts with prefix, or npos.
size_t findLineStart(std::string_view text, std::string_view prefix) {
  for (size_t pos = 0; pos < text.size();) {
    if (text.substr(pos).starts_with(prefix)) return pos;
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::string_view::npos;
}

// The line at pos without its line ending; pos moves past it.
std::string_view nextLine(std::string_view text, size_t& pos) {
  size_t nl = text.find('\n', pos);
  size_t end = nl == std::string_view::npos ? text.size() : nl;
  std::string_view line = text.substr(pos, end - pos);
  pos = nl == std::string_view::npos ? text.size() : nl + 1;
  if (line.ends_with('\r')) line.remove_suffix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::string EncodePEM(std::string_view type, std::string_view bytes) {
  std::string b64 = Base64Std(bytes);
  std::string out;
  out.reserve(b64.size() + b64.size() / 64 + 2 * type.size() + 40);
  out.append(kBegin).append(type).append(kDashes).append("\n");
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64).append("\n");
  }
  out.append(kEnd).append(type).append(kDashes).append("\n");
  return out;
}

Result<PemBlock> DecodePEM(std::string_view text) {
  size_t pos = findLineStart(text, kBegin);
  if (pos == std::string_view::npos) return Error("no PEM block");
  std::string_view begin = nextLine(text, pos);
  if (!begin.ends_with(kDashes) || begin.size() < kBegin.size() + kDashes.size()) {
    return Error("malformed PEM block");
  }
  PemBlock block;
  block.type =
      std::string(begin.substr(kBegin.size(), begin.size() - kBegin.size() - kDashes.size()));
  std::string endLine = std::string(kEnd) + block.type + std::string(kDashes);
  std::string b64;
  while (pos < text.size()) {
    std::string_view line = nextLine(text, pos);
    if (line == endLine) {
      std::optional<std::string> bytes = DecodeBase64Std(b64);
      if (!bytes || bytes->empty()) return Error("malformed PEM block");
      block.bytes = std::move(*bytes);
      return block;
    }
    // Header lines (RFC 1421 "Name: value") and stray markers are not part of what we accept.
    if (line.find(':') != std::string_view::npos || line.starts_with("-----")) break;
    for (char c : line) {
      if (c != ' ' && c != '\t') b64 += c;
    }
  }
  return Error("malformed PEM block");
}

}  // namespace vantor::jose
