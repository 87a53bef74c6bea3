#include "integrations/bridge/relay.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/base/files.h"
#include "lib/base/strings.h"

namespace vantor::bridge {
namespace {

std::string roundTrip(const std::string& text) {
  Result<ProviderList> list = ReadProviderList(*json::Parse(text));
  EXPECT_TRUE(list.ok()) << (list ? "" : list.error().Text());
  return list ? json::Marshal(ProviderListJSON(*list)) : "";
}

TEST(ProviderList, IDListReadsAsManagedAndWritesSorted) {
  EXPECT_EQ(roundTrip(R"(["google","github"])"), R"(["github","google"])");
  EXPECT_EQ(roundTrip("[]"), "[]");
  EXPECT_EQ(json::Marshal(ProviderListJSON({})), "[]");
}

TEST(ProviderList, OneOwnClientMakesTheWholeMemberAnObject) {
  ProviderList list = *ReadProviderList(*json::Parse(R"(["google","github"])"));
  list["github"].ClientID = "Iv1.abc";
  list["github"].ClientSecret = "s3cret";
  EXPECT_EQ(json::Marshal(ProviderListJSON(list)),
            R"({"github":{"clientId":"Iv1.abc","clientSecret":"s3cret"},"google":{}})");
  // The object form reads back to the same settings.
  EXPECT_EQ(*ReadProviderList(ProviderListJSON(list)), list);
}

TEST(ProviderList, AllFieldsInTheirOrder) {
  EXPECT_EQ(roundTrip(R"({"apple":{"privateKey":"k","keyId":"K","teamId":"T","issuer":"i",
                                    "clientSecret":"s","clientId":"c","unknown":1}})"),
            R"({"apple":{"clientId":"c","clientSecret":"s","issuer":"i","teamId":"T","keyId":"K","privateKey":"k"}})");
}

TEST(ProviderList, WrongShapes) {
  struct Case {
    std::string in, err;
  } cases[] = {
      {R"("google")", "json: cannot unmarshal string into providers"},
      {R"([1])", "json: cannot unmarshal array into providers"},  // not a list of ids
      {R"({"google":"x"})", "json: cannot unmarshal string into provider settings"},
      {R"({"google":{"clientId":5}})",
       "json: cannot unmarshal number into field \"clientId\" of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<ProviderList> r = ReadProviderList(*json::Parse(c.in));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

}  // namespace
}  // namespace vantor::bridge

namespace vantor::bridge {
namespace {

TEST(Providers, ToSDKSettings) {
  char tmpl[] = "/tmp/vantor-prov-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  ProviderList list;
  list["google"] = Managed();
  list["github"].ClientID = "gh-id";
  list["github"].ClientSecret = "gh-secret";
  list["oidc"].ClientID = "c";
  list["oidc"].Issuer = "https://idp.example.test";
  list["apple"].ClientID = "com.example.fw";
  list["apple"].TeamID = "TEAM";
  list["apple"].KeyID = "KEY";
  list["apple"].PrivateKey = "-----BEGIN PRIVATE KEY-----\n...\n";
  list["microsoft"].PrivateKey = "ignored";  // no client id: stays managed, no key file
  auto out = Providers(dir, list);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(out->at("google").mode(), "managed");
  EXPECT_EQ(out->at("microsoft").mode(), "managed");
  EXPECT_FALSE(Exists(dir + "/microsoft.p8"));
  EXPECT_EQ(out->at("github").mode(), "byo");
  EXPECT_EQ(out->at("github").clientSecret(), "gh-secret");
  EXPECT_EQ(out->at("oidc").issuer(), "https://idp.example.test");
  EXPECT_EQ(out->at("apple").privateKeyPath(), dir + "/apple.p8");
  EXPECT_EQ(out->at("apple").teamID(), "TEAM");
  EXPECT_EQ(*ReadFile(dir + "/apple.p8"), list["apple"].PrivateKey);
  struct stat st {};
  ASSERT_EQ(stat((dir + "/apple.p8").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(RemoveAll(dir).ok());
}

TEST(Providers, BadIDs) {
  for (const std::string& id :
       std::vector<std::string>{"Google", "my.idp", std::string(33, 'a'), "-x", "", "a b"}) {
    SCOPED_TRACE(id);
    ProviderList list;
    list[id] = Managed();
    auto out = Providers("/nonexistent", list);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Text(), "provider id " + Quote(id));
  }
  ProviderList ok;
  ok[std::string(32, 'a')] = Managed();
  ok["a_b-1"] = Managed();
  EXPECT_TRUE(Providers("/nonexistent", ok).ok());
}

TEST(OwnClientNote, Text) {
  ProviderList list;
  list["google"] = Managed();
  EXPECT_EQ(OwnClientNote("https://acme.login.vantor.io", list), "");
  list["oidc"].ClientID = "c1";
  list["github"].ClientID = "c2";
  EXPECT_EQ(OwnClientNote("https://acme.login.vantor.io", list),
            "github, oidc: own OAuth client, redirect URI https://acme.login.vantor.io/oauth/cb");
}

}  // namespace
}  // namespace vantor::bridge
