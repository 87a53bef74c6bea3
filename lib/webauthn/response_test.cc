/*
 * Checks the response and client-data readers against hand-built JSON. registration() and
 * assertion() each build one valid document. The table-driven tests copy a fresh document, break a
 * single member with an edit, and require the exact error text, so rewording an error or
 * reordering the reader's checks fails here. Client data is given as literal JSON text because
 * ParseClientData takes the bytes as sent.
 */
#include "lib/webauthn/response.h"

#include <gtest/gtest.h>

#include <functional>

#include "lib/base/encoding.h"

namespace vantor::webauthn {
namespace {

// Three bytes encode to four base64url characters with no padding, so the valid fixture never
// carries '='.
const std::string kID = "\xfb\xff\x01";  // base64url "-_8B": holds both URL-safe characters

// A registration that parses cleanly. It sets every optional member, so the success test sees each
// field filled.
json::object registration() {
  return json::object{{"id", Base64URL(kID)},
                      {"rawId", Base64URL(kID)},
                      {"response", json::object{{"clientDataJSON", Base64URL("{}")},
                                                {"attestationObject", Base64URL("\xa0")},
                                                {"transports", json::array{"usb", "nfc"}}}},
                      {"authenticatorAttachment", "cross-platform"},
                      {"clientExtensionResults", json::object{}},
                      {"type", "public-key"}};
}

json::object assertion() {
  return json::object{{"id", Base64URL(kID)},
                      {"rawId", Base64URL(kID)},
                      {"response", json::object{{"clientDataJSON", Base64URL("{}")},
                                                {"authenticatorData", Base64URL("ad")},
                                                {"signature", Base64URL("sig")},
                                                {"userHandle", Base64URL("user")}}},
                      {"type", "public-key"}};
}

// Gives a mutable reference to the nested "response" object so that edits reach members such as
// clientDataJSON in place.
json::object& inner(json::object& o) { return o["response"].as_object(); }

TEST(Response, ReadsRegistration) {
  auto r = ParseRegistrationResponse(json::value(registration()));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // Compares decoded bytes, not the base64url text the fixture holds.
  EXPECT_EQ(r->ID, kID);
  EXPECT_EQ(r->ClientDataJSON, "{}");
  EXPECT_EQ(r->AttestationObject, "\xa0");
  EXPECT_EQ(r->Transports, (std::vector<std::string>{"usb", "nfc"}));
  EXPECT_EQ(r->AuthenticatorAttachment, "cross-platform");
  // The text form goes through the same reader.
  auto t = ParseRegistrationResponse(json::Marshal(registration()));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->ID, kID);
}

TEST(Response, ReadsAssertionAndItsOptionalUserHandle) {
  auto r = ParseAssertionResponse(json::value(assertion()));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->AuthenticatorData, "ad");
  EXPECT_EQ(r->Signature, "sig");
  EXPECT_EQ(r->UserHandle, std::optional<std::string>("user"));
  // Null and empty string must both leave UserHandle unset, just like an erased member below.
  for (const json::value& absent : {json::value(nullptr), json::value("")}) {
    json::object a = assertion();
    inner(a)["userHandle"] = absent;
    auto r2 = ParseAssertionResponse(json::value(a));
    ASSERT_TRUE(r2.ok());
    EXPECT_FALSE(r2->UserHandle.has_value());
  }
  json::object a = assertion();
  inner(a).erase("userHandle");
  // Dereferences without checking ok(), because only userHandle was removed and the rest stays
  // valid.
  EXPECT_FALSE(ParseAssertionResponse(json::value(a))->UserHandle.has_value());
}

TEST(Response, RefusesMalformedMembers) {
  using Edit = std::function<void(json::object&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string error;
  };
  // The order of the cases does not matter, because each one starts from a fresh registration()
  // copy.
  const Case cases[] = {
      {"missing id", [](json::object& o) { o.erase("id"); }, "missing \"id\""},
      {"id not a string", [](json::object& o) { o["id"] = 5; }, "\"id\" is not a string"},
      // Padding and the standard alphabet are other spellings of the same bytes.
      {"padded rawId", [](json::object& o) { o["rawId"] = "-_8B="; }, "\"rawId\" is not base64url"},
      {"standard alphabet", [](json::object& o) { o["rawId"] = "+/8B"; },
       "\"rawId\" is not base64url"},
      {"non-zero trailing bits", [](json::object& o) { o["rawId"] = "AB"; },
       "\"rawId\" is not base64url"},
      // The id the caller looks up must be the credential the signature belongs to.
      {"id differs from rawId", [](json::object& o) { o["id"] = "AAAA"; },
       "\"id\" does not match \"rawId\""},
      {"wrong type", [](json::object& o) { o["type"] = "password"; },
       "\"type\" is not \"public-key\""},
      {"extensions not an object", [](json::object& o) { o["clientExtensionResults"] = 1; },
       "\"clientExtensionResults\" is not an object"},
      {"attachment not a string", [](json::object& o) { o["authenticatorAttachment"] = true; },
       "\"authenticatorAttachment\" is not a string"},
      {"missing response", [](json::object& o) { o.erase("response"); }, "missing \"response\""},
      {"response not an object", [](json::object& o) { o["response"] = "x"; },
       "\"response\" is not an object"},
      {"missing client data", [](json::object& o) { inner(o).erase("clientDataJSON"); },
       "missing \"response.clientDataJSON\""},
      {"empty attestation object", [](json::object& o) { inner(o)["attestationObject"] = ""; },
       "\"response.attestationObject\" is empty"},
      {"transports not strings", [](json::object& o) { inner(o)["transports"] = json::array{1}; },
       "\"response.transports\" is not a list of strings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied per case so that one case's edit cannot leak into the next.
    json::object o = registration();
    c.edit(o);
    auto r = ParseRegistrationResponse(json::value(o));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.error);
  }
  EXPECT_EQ(ParseRegistrationResponse(json::value(5)).error().Text(),
            "response is not a JSON object");
  // A parse failure in the text form carries the JSON parser's own message with no prefix.
  EXPECT_EQ(ParseRegistrationResponse(std::string_view("{")).error().Text(),
            "unexpected end of JSON input");

  json::object a = assertion();
  // The '!' and the spaces are outside the base64url alphabet, so bytes() fails after the string
  // check passes.
  inner(a)["userHandle"] = "not base64url!";
  EXPECT_EQ(ParseAssertionResponse(json::value(a)).error().Text(),
            "\"response.userHandle\" is not base64url");
  a = assertion();
  inner(a).erase("signature");
  EXPECT_EQ(ParseAssertionResponse(json::value(a)).error().Text(),
            "missing \"response.signature\"");
}

// The extra member shows that unknown keys are ignored. TopOrigin stays unset when the JSON omits
// it.
TEST(ClientData, ReadsMembersAndIgnoresExtras) {
  auto cd = ParseClientData(
      R"({"type":"webauthn.get","challenge":"abc","origin":"https://a.example","crossOrigin":false,)"
      R"("other_keys_can_be_added_here":"do not compare clientDataJSON against a template"})");
  ASSERT_TRUE(cd.ok()) << cd.error().Text();
  EXPECT_EQ(cd->Type, "webauthn.get");
  EXPECT_EQ(cd->Challenge, "abc");
  EXPECT_EQ(cd->Origin, "https://a.example");
  EXPECT_FALSE(cd->CrossOrigin);
  EXPECT_FALSE(cd->TopOrigin.has_value());
}

TEST(ClientData, RefusesMalformedClientData) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"[]", "client data is not an object"},
      {"{", "client data: unexpected end of JSON input"},
      {R"({"challenge":"c","origin":"o"})", "client data: missing \"type\""},
      {R"({"type":"t","origin":"o"})", "client data: missing \"challenge\""},
      {R"({"type":"t","challenge":"c"})", "client data: missing \"origin\""},
      {R"({"type":1,"challenge":"c","origin":"o"})", "client data: \"type\" is not a string"},
      {R"({"type":"t","challenge":"c","origin":"o","crossOrigin":"true"})",
       "client data: \"crossOrigin\" is not a boolean"},
      {R"({"type":"t","challenge":"c","origin":"o","topOrigin":5})",
       "client data: \"topOrigin\" is not a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto cd = ParseClientData(c.text);
    ASSERT_FALSE(cd.ok());
    EXPECT_EQ(cd.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace vantor::webauthn
