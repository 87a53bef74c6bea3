#include "integrations/bridge/relay.h"

#include <gtest/gtest.h>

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
