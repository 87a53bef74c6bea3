/*
 * Checks config.json loading and saving against a fresh temporary folder per test. It covers the
 * default provider, the exact written text, the sorted write-back of provider ids, the relay rule,
 * and error texts that begin with the file path while leaving the bad file untouched.
 */
#include "integrations/opnsense/cmd/vantor-opnsense/config.h"

#include <gtest/gtest.h>

#include "lib/base/files.h"

namespace vantor::opnsense {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantor-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { ASSERT_TRUE(RemoveAll(dir_).ok()); }
  void write(const std::string& text) { ASSERT_TRUE(WriteFile(dir_ + "/config.json", text).ok()); }
  std::string read() { return *ReadFile(dir_ + "/config.json"); }

  std::string dir_;
};

// The empty text writes no file, so it must stay first; each later case overwrites the file the
// one before left behind.
TEST_F(ConfigTest, DefaultProviderWhenNoneGiven) {
  for (const std::string& text :
       {std::string(), std::string(R"({"slug":"fw","providers":[]})"),
        std::string(R"({"slug":"fw"})"), std::string(R"({"providers":{}})")}) {
    SCOPED_TRACE(text.empty() ? "(no file)" : text);
    if (!text.empty()) write(text);
    Result<config> c = loadConfig(dir_);
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(c->Providers.size(), 1u);
    EXPECT_EQ(c->Providers.begin()->first, "google");
    EXPECT_EQ(c->Providers.begin()->second, bridge::Managed());
  }
}

TEST_F(ConfigTest, WrittenForm) {
  config c;
  c.Slug = "fw";
  c.AppURL = "https://fw.example.org:7443";
  c.Providers["google"] = bridge::Managed();
  ASSERT_TRUE(c.save(dir_).ok());
  // No "relay" member while it is empty; two-space indentation and a final newline.
  EXPECT_EQ(read(),
            "{\n  \"slug\": \"fw\",\n  \"appUrl\": \"https://fw.example.org:7443\",\n"
            "  \"providers\": [\n    \"google\"\n  ]\n}\n");
  // A set Relay is written between "slug" and "appUrl", and it must survive a load.
  c.Relay = "https://login.example.org";
  ASSERT_TRUE(c.save(dir_).ok());
  EXPECT_NE(read().find("\"relay\": \"https://login.example.org\",\n  \"appUrl\""), std::string::npos);
  config back = *loadConfig(dir_);
  EXPECT_EQ(back.Relay, c.Relay);
  EXPECT_EQ(back.AppURL, c.AppURL);
}

// The ids are read in the order given, but save writes them sorted, so "github" comes before
// "google".
TEST_F(ConfigTest, TwoIDsReadAsManagedAndWriteBackSorted) {
  write(R"({"slug":"fw","appUrl":"x","providers":["google","github"]})");
  config c = *loadConfig(dir_);
  EXPECT_EQ(c.Providers.size(), 2u);
  ASSERT_TRUE(c.save(dir_).ok());
  EXPECT_NE(read().find("\"providers\": [\n    \"github\",\n    \"google\"\n  ]"), std::string::npos);
}

TEST_F(ConfigTest, Relay) {
  struct Case {
    std::string slug, relay, want;
  } cases[] = {
      {"fw", "", "https://fw.login.vantor.io"},
      {"fw", "https://login.example.org", "https://login.example.org"},
      {"", "https://login.example.org", ""},  // nothing is set up without a slug
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slug + "|" + c.relay);
    config cfg;
    cfg.Slug = c.slug;
    cfg.Relay = c.relay;
    EXPECT_EQ(cfg.relay(), c.want);
  }
}

TEST_F(ConfigTest, BadFilesFailWithThePath) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", ": unexpected end of JSON input"},
      {"not json", ": invalid JSON"},
      {"[1]", ": json: cannot unmarshal array into config"},
      {R"({"slug":5})", ": json: cannot unmarshal number into field \"slug\" of type string"},
      {R"({"providers":"google"})", ": json: cannot unmarshal string into providers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write(c.text);
    Result<config> r = loadConfig(dir_);
    ASSERT_FALSE(r.ok());
    // rfind at position 0 is a prefix test, so the message must start with the file path followed
    // by the parser's text.
    EXPECT_EQ(r.error().Text().rfind(dir_ + "/config.json" + c.want, 0), 0u) << r.error().Text();
    EXPECT_EQ(read(), c.text);  // a bad file is left as it is
  }
}

}  // namespace
}  // namespace vantor::opnsense
