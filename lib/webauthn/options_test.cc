/*
 * Tests relying-party configuration checks and the exact JSON built for sign-in and registration,
 * including member order, defaults and refused inputs. Each use of relay() builds a new example
 * relying party. Because the challenge is random, the tests compare it against the options instead
 * of against a fixed value.
 */
#include <gtest/gtest.h>

#include "lib/base/encoding.h"
#include "lib/webauthn/relying_party.h"

namespace vantor::webauthn {
namespace {

// Builds the test relying party, checking with VT_CHECK that New accepted it before moving it out.
RelyingParty relay() {
  auto rp = RelyingParty::New({"relay.example.com", "Relay", {"https://relay.example.com"}});
  VT_CHECK(rp.ok());
  return std::move(*rp);
}

// Member names in iteration order; the expected lists below depend on the object keeping insertion
// order.
std::vector<std::string> keys(const json::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

TEST(RelyingPartyConfig, AcceptsBrowserOrigins) {
  struct Case {
    std::string id;
    std::string origin;
  };
  const Case cases[] = {
      {"example.com", "https://example.com"},
      {"example.com", "https://login.example.com:8443"},
      {"localhost", "http://localhost:8080"},
      {"127.0.0.1", "http://127.0.0.1:34567"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    auto rp = RelyingParty::New({c.id, "", {c.origin}});
    ASSERT_TRUE(rp.ok()) << rp.error().Text();
    EXPECT_EQ(rp->Name(), c.id);  // an empty display name falls back to the ID
  }
}

// Each case expects one exact error text; cases with a bad id get the id error even though their
// origin would pass.
TEST(RelyingPartyConfig, RefusesSettingsNoBrowserWouldMatch) {
  struct Case {
    std::string id;
    std::vector<std::string> origins;
    std::string error;
  };
  const Case cases[] = {
      {"", {"https://example.com"}, "relying party id empty"},
      // Browsers send lower-case host names; another spelling would never match.
      {"Example.com",
       {"https://example.com"},
       "relying party id \"Example.com\" is not a lower-case host name"},
      {"example.com.",
       {"https://example.com"},
       "relying party id \"example.com.\" is not a lower-case host name"},
      {"example.com:443",
       {"https://example.com"},
       "relying party id \"example.com:443\" is not a lower-case host name"},
      {"example.com", {}, "no origins"},
      // An origin has no path: a trailing slash would never equal the client's origin.
      {"example.com",
       {"https://example.com/"},
       "origin \"https://example.com/\" is not scheme://host[:port]"},
      {"example.com", {"example.com"}, "origin \"example.com\" is not scheme://host[:port]"},
      {"example.com",
       {"https://example.com:"},
       "origin \"https://example.com:\" is not scheme://host[:port]"},
      {"example.com",
       {"https://example.com:65536"},
       "origin \"https://example.com:65536\" is not scheme://host[:port]"},
      {"example.com",
       {"ftp://example.com"},
       "origin \"ftp://example.com\" is not scheme://host[:port]"},
      {"example.com", {"http://example.com"}, "origin \"http://example.com\" must use https"},
      {"example.com",
       {"https://example.com:443"},
       "origin \"https://example.com:443\" names its default port"},
      // The relying-party ID must be the origin's host or a parent domain of it.
      {"example.com",
       {"https://example.org"},
       "origin \"https://example.org\" is not within relying party id \"example.com\""},
      {"example.com",
       {"https://notexample.com"},
       "origin \"https://notexample.com\" is not within relying party id \"example.com\""},
      {"login.example.com",
       {"https://example.com"},
       "origin \"https://example.com\" is not within relying party id \"login.example.com\""},
  };
  for (const Case& c : cases) {
    // Traces by id and first origin; the case with no origins has no first origin to print.
    SCOPED_TRACE(c.id + " " + (c.origins.empty() ? "" : c.origins[0]));
    auto rp = RelyingParty::New({c.id, "", c.origins});
    ASSERT_FALSE(rp.ok());
    EXPECT_EQ(rp.error().Text(), c.error);
  }
}

// With default parameters there are exactly four members, in this order, and allowCredentials is
// absent.
TEST(AssertionOptions, DiscoverableSignInMembers) {
  auto opts = relay().AssertionOptions();
  ASSERT_TRUE(opts.ok());
  const json::object& o = opts->Options;
  EXPECT_EQ(keys(o),
            (std::vector<std::string>{"challenge", "timeout", "rpId", "userVerification"}));
  EXPECT_EQ(o.at("challenge").as_string(), opts->Challenge);
  // 32 bytes in unpadded base64url take ceil(32 * 4 / 3) = 43 characters.
  EXPECT_EQ(opts->Challenge.size(), 43u);
  auto raw = DecodeBase64URL(opts->Challenge);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->size(), 32u);
  // 300000 and "preferred" are what default AssertionOptionsParams give here.
  EXPECT_EQ(o.at("timeout").as_int64(), 300000);
  EXPECT_EQ(o.at("rpId").as_string(), "relay.example.com");
  EXPECT_EQ(o.at("userVerification").as_string(), "preferred");
  // Each ceremony gets a fresh challenge.
  EXPECT_NE(relay().AssertionOptions()->Challenge, opts->Challenge);
}

TEST(AssertionOptions, AllowCredentials) {
  AssertionOptionsParams p;
  p.AllowCredentials = {{"\x01\x02\x03", {"usb", "nfc"}}, {"\xff", {}}};
  p.UV = UserVerification::Required;
  auto opts = relay().AssertionOptions(p);
  ASSERT_TRUE(opts.ok());
  std::string text = json::Marshal(opts->Options);
  // The whole marshalled text is compared, which pins the member order, the missing transports of
  // the second credential and the base64url forms ("AQID" for 01 02 03, "_w" for FF).
  EXPECT_EQ(text,
            "{\"challenge\":\"" + opts->Challenge +
                "\",\"timeout\":300000,\"rpId\":\"relay.example.com\",\"allowCredentials\":"
                "[{\"type\":\"public-key\",\"id\":\"AQID\",\"transports\":[\"usb\",\"nfc\"]},"
                "{\"type\":\"public-key\",\"id\":\"_w\"}],\"userVerification\":\"required\"}");
  // A single empty ID fails the whole call, and no options come back.
  p.AllowCredentials = {{"", {}}};
  auto bad = relay().AssertionOptions(p);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "credential id empty");
}

// Members are expected in the order CreationOptions inserts them; displayName repeats the name
// because the given display name is empty.
TEST(CreationOptions, MembersInDictionaryOrder) {
  CreationOptionsParams p;
  p.ExcludeCredentials = {{"\x01\x02\x03", {"internal", "hybrid"}}, {"\x04", {"usb"}}};
  auto opts = relay().CreationOptions({"admin@example.com", "admin@example.com", ""}, p);
  ASSERT_TRUE(opts.ok()) << opts.error().Text();
  std::string params;
  // The ten algorithms in SupportedAlgorithms order, which is what default parameters give here.
  for (int64_t a : {-7, -35, -36, -257, -258, -259, -37, -38, -39, -8}) {
    params += std::string(params.empty() ? "" : ",") +
              "{\"type\":\"public-key\",\"alg\":" + std::to_string(a) + "}";
  }
  std::string want =
      "{\"rp\":{\"id\":\"relay.example.com\",\"name\":\"Relay\"},"
      "\"user\":{\"id\":\"" +
      Base64URL("admin@example.com") +
      "\",\"name\":\"admin@example.com\",\"displayName\":\"admin@example.com\"},"
      "\"challenge\":\"" +
      opts->Challenge + "\",\"pubKeyCredParams\":[" + params +
      "],"
      "\"timeout\":300000,\"excludeCredentials\":["
      "{\"type\":\"public-key\",\"id\":\"AQID\",\"transports\":[\"internal\",\"hybrid\"]},"
      "{\"type\":\"public-key\",\"id\":\"BA\",\"transports\":[\"usb\"]}],"
      "\"authenticatorSelection\":{\"residentKey\":\"required\",\"userVerification\":"
      "\"preferred\"},\"attestation\":\"none\"}";
  EXPECT_EQ(json::Marshal(opts->Options), want);
  EXPECT_EQ(opts->Challenge.size(), 43u);
}

// Without exclusions the member is missing rather than an empty list, and a given display name is
// used as it is.
TEST(CreationOptions, LeavesEmptyExclusionOut) {
  auto opts = relay().CreationOptions({"u", "name", "Display"});
  ASSERT_TRUE(opts.ok());
  EXPECT_EQ(keys(opts->Options),
            (std::vector<std::string>{"rp", "user", "challenge", "pubKeyCredParams", "timeout",
                                      "authenticatorSelection", "attestation"}));
  EXPECT_EQ(opts->Options.at("user").as_object().at("displayName").as_string(), "Display");
}

// Each case stops at the first failing check, and the user checks run before the algorithm list is
// built.
TEST(CreationOptions, RefusesUsersBrowsersWouldRefuse) {
  struct Case {
    User user;
    std::vector<int64_t> algorithms;
    std::string error;
  };
  const Case cases[] = {
      {{"", "name", ""}, SupportedAlgorithms(), "user id empty"},
      // Browsers reject a user handle over 64 bytes with a TypeError.
      {{std::string(65, 'u'), "name", ""}, SupportedAlgorithms(), "user id longer than 64 bytes"},
      {{"u", "", ""}, SupportedAlgorithms(), "user name empty"},
      {{"u", "name", ""}, {}, "no algorithms"},
      {{"u", "name", ""}, {-7, -65535}, "unsupported algorithm -65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    CreationOptionsParams p;
    p.Algorithms = c.algorithms;
    auto opts = relay().CreationOptions(c.user, p);
    ASSERT_FALSE(opts.ok());
    EXPECT_EQ(opts.error().Text(), c.error);
  }
  // 64 bytes is the longest user ID accepted; 65 fails in the cases above.
  EXPECT_TRUE(relay().CreationOptions({std::string(64, 'u'), "name", ""}).ok());
}

}  // namespace
}  // namespace vantor::webauthn
