// The browser's answers in their standard JSON forms (WebAuthn Level 3 §5.1):
// RegistrationResponseJSON and AuthenticationResponseJSON, and the client data inside them.
//
// Byte members are unpadded base64url and decoded strictly (padding, the standard alphabet and
// non-zero trailing bits are refused). "id" must equal "rawId" and "type" must be
// "public-key". Members this library does not use are ignored, and so are unknown members, which
// browsers add. The client data is parsed as JSON, never compared as bytes; as with the
// browser's own JSON.parse, a member given twice counts with its last value.
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/json.h"

namespace vantor::webauthn {

struct RegistrationResponse {
  std::string ID;                 // raw credential id ("rawId", equal to "id")
  std::string ClientDataJSON;     // bytes as the browser sent them
  std::string AttestationObject;  // CBOR bytes
  std::vector<std::string> Transports;
  std::string AuthenticatorAttachment;  // "platform", "cross-platform" or ""
};

struct AssertionResponse {
  std::string ID;  // raw credential id
  std::string ClientDataJSON;
  std::string AuthenticatorData;
  std::string Signature;
  std::optional<std::string> UserHandle;  // absent when missing, null or empty
  std::string AuthenticatorAttachment;
};

// Reads a RegistrationResponseJSON. Errors (member paths as in the JSON):
// "response is not a JSON object", "missing \"<path>\"", "\"<path>\" is not a string",
// "\"<path>\" is not base64url", "\"<path>\" is empty", "\"id\" does not match \"rawId\"",
// "\"type\" is not \"public-key\"", "\"response\" is not an object",
// "\"response.transports\" is not a list of strings", "\"clientExtensionResults\" is not an
// object"; from text also the JSON parser's errors.
Result<RegistrationResponse> ParseRegistrationResponse(const json::value& v);
Result<RegistrationResponse> ParseRegistrationResponse(std::string_view text);

// Reads an AuthenticationResponseJSON. Errors: as ParseRegistrationResponse, for the members
// "response.clientDataJSON", "response.authenticatorData", "response.signature" and the
// optional "response.userHandle".
Result<AssertionResponse> ParseAssertionResponse(const json::value& v);
Result<AssertionResponse> ParseAssertionResponse(std::string_view text);

// The members of CollectedClientData that the checks use.
struct ClientData {
  std::string Type;       // "webauthn.create" or "webauthn.get"
  std::string Challenge;  // base64url text as the client wrote it
  std::string Origin;
  bool CrossOrigin = false;
  std::optional<std::string> TopOrigin;
};

// Parses clientDataJSON. Errors: "client data: <JSON parser reason>", "client data is not an
// object", "client data: missing \"<type|challenge|origin>\"", "client data: \"<member>\" is not
// a string", "client data: \"crossOrigin\" is not a boolean".
Result<ClientData> ParseClientData(std::string_view clientDataJSON);

}  // namespace vantor::webauthn
