/*
 * Turns the browser's PublicKeyCredential JSON into RegistrationResponse and AssertionResponse
 * values, refusing the first malformed member it meets with an error that names the member by its
 * JSON path. Both public readers start with common(), which checks the shared top-level members
 * and returns a pointer into the caller's value for the nested "response" object. Each reader then
 * pulls its own byte members through bytes(), which is built on text() and member(). The text
 * overloads only parse the JSON and then reuse the value readers through fromText.
 */
#include "lib/webauthn/response.h"

#include "lib/base/encoding.h"

namespace vantor::webauthn {
namespace {

// Wraps a member path in double quotes for error texts, so response.signature becomes
// "response.signature".
std::string quoted(std::string_view path) { return "\"" + std::string(path) + "\""; }

// The member `key` of o (named `path` in errors); nullptr when it is missing or null.
const json::value* member(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  // A member set to JSON null counts as missing, so null and absent members produce the same
  // error.
  if (it == o.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

// Reads a string member. A null or absent member gives "missing"; any other non-string type gives
// "is not a string".
Result<std::string> text(const json::object& o, std::string_view key, std::string_view path) {
  const json::value* v = member(o, key);
  if (v == nullptr) return Error("missing " + quoted(path));
  if (!v->is_string()) return Error(quoted(path) + " is not a string");
  return std::string(v->get_string());
}

// A base64url member decoded; empty members are refused.
Result<std::string> bytes(const json::object& o, std::string_view key, std::string_view path) {
  auto t = text(o, key, path);
  if (!t) return t.error();
  // Checked before decoding, so an empty text is reported as empty instead of decoding to zero
  // bytes. As a result, every byte member this returns is non-empty.
  if (t->empty()) return Error(quoted(path) + " is empty");
  auto decoded = DecodeBase64URL(*t);
  if (!decoded) return Error(quoted(path) + " is not base64url");
  return std::move(*decoded);
}

// The members every PublicKeyCredential JSON form shares.
struct Common {
  std::string id;
  std::string attachment;
  // Points into the caller's json::value, so it stays valid only while that value lives.
  const json::object* response = nullptr;
};

Result<Common> common(const json::value& v) {
  if (!v.is_object()) return Error("response is not a JSON object");
  const json::object& o = v.get_object();
  Common c;
  auto id = text(o, "id", "id");
  if (!id) return id.error();
  auto raw = bytes(o, "rawId", "rawId");
  if (!raw) return raw.error();
  // The decoder accepts one spelling per byte string, so equal bytes mean equal texts.
  if (*id != Base64URL(*raw)) return Error("\"id\" does not match \"rawId\"");
  // Keeps the decoded rawId bytes, not the base64url text. For example, "-_8B" is stored as three
  // bytes.
  c.id = std::move(*raw);
  auto type = text(o, "type", "type");
  if (!type) return type.error();
  if (*type != "public-key") return Error("\"type\" is not \"public-key\"");
  // Only the type of the extension results is checked; their contents are dropped.
  if (const json::value* ext = member(o, "clientExtensionResults"); ext && !ext->is_object()) {
    return Error("\"clientExtensionResults\" is not an object");
  }
  // A null attachment counts as absent and leaves the field empty. A present value that is not a
  // string fails.
  if (member(o, "authenticatorAttachment") != nullptr) {
    auto a = text(o, "authenticatorAttachment", "authenticatorAttachment");
    if (!a) return a.error();
    c.attachment = std::move(*a);
  }
  // The order of the checks decides which error wins. A document with both a bad "id" and no
  // "response" reports the "id".
  const json::value* r = member(o, "response");
  if (r == nullptr) return Error("missing \"response\"");
  if (!r->is_object()) return Error("\"response\" is not an object");
  c.response = &r->get_object();
  return c;
}

// An absent or null transports member yields an empty list. A single non-string element refuses
// the whole list.
Result<std::vector<std::string>> transports(const json::object& r) {
  std::vector<std::string> out;
  const json::value* t = member(r, "transports");
  if (t == nullptr) return out;
  if (!t->is_array()) return Error("\"response.transports\" is not a list of strings");
  for (const json::value& e : t->get_array()) {
    if (!e.is_string()) return Error("\"response.transports\" is not a list of strings");
    out.emplace_back(e.get_string());
  }
  return out;
}

// Parser errors pass through without a prefix, so the text "{" yields "unexpected end of JSON
// input".
template <class T>
Result<T> fromText(std::string_view text, Result<T> (*parse)(const json::value&)) {
  auto v = json::Parse(text);
  if (!v) return v.error();
  return parse(*v);
}

}  // namespace

// Members not read here, such as publicKey or authenticatorData, are never looked at.
Result<RegistrationResponse> ParseRegistrationResponse(const json::value& v) {
  auto c = common(v);
  if (!c) return c.error();
  const json::object& r = *c->response;
  RegistrationResponse out;
  out.ID = std::move(c->id);
  out.AuthenticatorAttachment = std::move(c->attachment);
  auto cd = bytes(r, "clientDataJSON", "response.clientDataJSON");
  if (!cd) return cd.error();
  out.ClientDataJSON = std::move(*cd);
  auto att = bytes(r, "attestationObject", "response.attestationObject");
  if (!att) return att.error();
  out.AttestationObject = std::move(*att);
  auto t = transports(r);
  if (!t) return t.error();
  out.Transports = std::move(*t);
  return out;
}

Result<RegistrationResponse> ParseRegistrationResponse(std::string_view text) {
  // Taking the address selects the json::value overload, because fromText's parameter requires a
  // function taking a json::value.
  return fromText<RegistrationResponse>(text, &ParseRegistrationResponse);
}

Result<AssertionResponse> ParseAssertionResponse(const json::value& v) {
  auto c = common(v);
  if (!c) return c.error();
  const json::object& r = *c->response;
  AssertionResponse out;
  out.ID = std::move(c->id);
  out.AuthenticatorAttachment = std::move(c->attachment);
  auto cd = bytes(r, "clientDataJSON", "response.clientDataJSON");
  if (!cd) return cd.error();
  out.ClientDataJSON = std::move(*cd);
  auto ad = bytes(r, "authenticatorData", "response.authenticatorData");
  if (!ad) return ad.error();
  out.AuthenticatorData = std::move(*ad);
  auto sig = bytes(r, "signature", "response.signature");
  if (!sig) return sig.error();
  out.Signature = std::move(*sig);
  // An empty-string userHandle counts as absent before bytes() would refuse it as empty. Any other
  // non-null value goes through bytes(), so a number fails with "is not a string".
  if (const json::value* uh = member(r, "userHandle");
      uh != nullptr && !(uh->is_string() && uh->get_string().empty())) {
    auto handle = bytes(r, "userHandle", "response.userHandle");
    if (!handle) return handle.error();
    out.UserHandle = std::move(*handle);
  }
  return out;
}

Result<AssertionResponse> ParseAssertionResponse(std::string_view text) {
  return fromText<AssertionResponse>(text, &ParseAssertionResponse);
}

}  // namespace vantor::webauthn
