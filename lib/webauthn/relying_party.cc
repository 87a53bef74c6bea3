/*
 * Checks relying-party settings when one is made and holds the client-data and authenticator-data
 * checks that both ceremonies share. New checks the ID with validHost and each origin with
 * checkOrigin, which wants a browser-serialised origin whose host is the ID or a subdomain of it,
 * with http only for loopback hosts. The constructor stores the SHA-256 of the ID, which
 * checkAuthData compares with each authenticator data's hash. checkClientData checks the caller's
 * expected challenge before parsing, then type, challenge, origin and cross-origin fields in that
 * order.
 */
#include "lib/webauthn/relying_party.h"

#include "lib/base/encoding.h"
#include "lib/base/strings.h"
#include "lib/webauthn/ossl.h"

namespace vantor::webauthn {
namespace {

// The expected challenge must decode to at least this many bytes.
constexpr size_t kMinChallenge = 16;

bool hostChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// A lower-case DNS name (or dotted IPv4 address): labels of [a-z0-9-], no empty label.
bool validHost(std::string_view h) {
  // 253 characters bounds the whole name and 63 each label; upper-case letters fail hostChar, so
  // "Example.com" is refused rather than folded.
  if (h.empty() || h.size() > 253) return false;
  size_t label = 0;
  for (char c : h) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (!hostChar(c) || ++label > 63) {
      return false;
    }
  }
  return label > 0;
}

bool loopback(std::string_view host) {
  // More than ten characters are needed so that ".localhost" alone, with an empty first label,
  // does not count; "app.localhost" does.
  return host == "localhost" || host == "127.0.0.1" ||
         (host.size() > 10 && host.substr(host.size() - 10) == ".localhost");
}

bool withinID(std::string_view host, std::string_view id) {
  // A subdomain counts only at a dot boundary: "login.example.com" is within "example.com", while
  // "badexample.com" fails the dot check.
  if (host == id) return true;
  return host.size() > id.size() + 1 && host.substr(host.size() - id.size()) == id &&
         host[host.size() - id.size() - 1] == '.';
}

// The value of a port of one to five decimal digits.
uint32_t portNumber(std::string_view digits) {
  uint32_t n = 0;
  // Callers pass at most five digits, so the value stays below 100000.
  for (char c : digits) n = n * 10 + static_cast<uint32_t>(c - '0');
  return n;
}

// Checks that origin is "scheme://host[:port]" as a browser serialises it, within id.
Result<> checkOrigin(std::string_view origin, std::string_view id) {
  std::string q = Quote(origin);
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return Error("origin " + q + " is not scheme://host[:port]");
  std::string_view scheme = origin.substr(0, sep);
  std::string_view rest = origin.substr(sep + 3);
  std::string_view host = rest.substr(0, rest.find(':'));
  std::string_view port = host.size() < rest.size() ? rest.substr(host.size() + 1) : "";
  bool portOK = port.size() <= 5 && (port.empty() || port[0] != '0') &&
                port.find_first_not_of("0123456789") == std::string_view::npos &&
                (port.empty() || portNumber(port) <= 65535) &&
                (host.size() == rest.size() || !port.empty());
  if ((scheme != "https" && scheme != "http") || !validHost(host) || !portOK) {
    return Error("origin " + q + " is not scheme://host[:port]");
  }
  if (scheme == "http" && !loopback(host)) return Error("origin " + q + " must use https");
  // A browser leaves default ports out when it serialises an origin, so an origin naming 443 or 80
  // could never match client data.
  if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80")) {
    return Error("origin " + q + " names its default port");
  }
  if (!withinID(host, id)) {
    return Error("origin " + q + " is not within relying party id " + Quote(id));
  }
  return Ok();
}

}  // namespace

std::string_view UserVerificationName(UserVerification uv) {
  switch (uv) {
    case UserVerification::Required:
      return "required";
    case UserVerification::Preferred:
      return "preferred";
    case UserVerification::Discouraged:
      return "discouraged";
  }
  // Reached only for a value outside the enumeration, which reads as "preferred".
  return "preferred";
}

RelyingParty::RelyingParty(RelyingPartyConfig config)
    : config_(std::move(config)), rpIDHash_(ossl::Sha256(config_.ID)) {}

Result<RelyingParty> RelyingParty::New(RelyingPartyConfig config) {
  if (config.ID.empty()) return Error("relying party id empty");
  if (!validHost(config.ID)) {
    return Error("relying party id " + Quote(config.ID) + " is not a lower-case host name");
  }
  if (config.Origins.empty()) return Error("no origins");
  for (const std::string& origin : config.Origins) {
    if (auto r = checkOrigin(origin, config.ID); !r) return r.error();
  }
  // The display name falls back to the ID only after every check has passed.
  if (config.Name.empty()) config.Name = config.ID;
  return RelyingParty(std::move(config));
}

Result<> RelyingParty::checkClientData(std::string_view clientDataJSON, std::string_view type,
                                       std::string_view challenge) const {
  // The expected challenge is checked before the client data, so a caller that lost it is refused
  // even when the response is well formed.
  auto expected = DecodeBase64URL(challenge);
  if (!expected || expected->size() < kMinChallenge) {
    return Error("expected challenge is not base64url of at least 16 bytes");
  }
  auto cd = ParseClientData(clientDataJSON);
  if (!cd) return cd.error();
  if (cd->Type != type) {
    return Error("client data type " + Quote(cd->Type) + " is not " + Quote(type));
  }
  // The encoded challenge strings are compared as sent, not their decoded bytes.
  if (!ossl::Equal(cd->Challenge, challenge)) return Error("challenge mismatch");
  bool accepted = false;
  // Origins must match byte for byte with no normalisation, which is why New requires serialised
  // forms.
  for (const std::string& origin : config_.Origins) accepted = accepted || cd->Origin == origin;
  if (!accepted) return Error("origin " + Quote(cd->Origin) + " not accepted");
  // A cross-origin flag or any top origin is refused, even when it names an accepted origin.
  if (cd->CrossOrigin || cd->TopOrigin) return Error("cross-origin ceremony refused");
  return Ok();
}

Result<> RelyingParty::checkAuthData(const AuthenticatorData& ad, UserVerification uv) const {
  if (!ossl::Equal(ad.RPIDHash, rpIDHash_)) return Error("relying party id hash mismatch");
  if (!ad.flags.UP) return Error("user not present");
  // Preferred and Discouraged accept a missing UV flag; only Required enforces it.
  if (uv == UserVerification::Required && !ad.flags.UV) return Error("user not verified");
  if (ad.flags.BS && !ad.flags.BE) return Error("backup state without backup eligibility");
  return Ok();
}

}  // namespace vantor::webauthn
