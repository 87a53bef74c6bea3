#include "integrations/bridge/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/base/files.h"
#include "lib/jose/pem.h"

namespace vantor::bridge {
namespace {

class LoadKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantor-key-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/result.key";
  }
  void TearDown() override { ASSERT_TRUE(RemoveAll(dir_).ok()); }
  std::string dir_, path_;
};

TEST_F(LoadKeyTest, CreatesOnceThenKeeps) {
  Result<jose::Key> first = LoadKey(path_);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->Type(), jose::KeyType::kRSA);
  EXPECT_EQ(first->Bits(), 2048);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = *ReadFile(path_);
  EXPECT_EQ(text.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  Result<jose::Key> second = LoadKey(path_);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->SPKI(), first->SPKI());  // the same key
  EXPECT_EQ(*ReadFile(path_), text);
}

TEST_F(LoadKeyTest, RefusesWithoutOverwriting) {
  jose::Key ec = *jose::Key::GenerateEC(jose::Curve::kP256);
  struct Case {
    std::string text, err;
  } cases[] = {
      {"garbage", path_ + ": not PEM"},
      {"", path_ + ": not PEM"},
      {*jose::PrivateKeyPEM(ec), path_ + ": not an RSA key"},  // an EC key
      {jose::EncodePEM("PRIVATE KEY", "not der"), path_ + ": not an RSA key"},
      {jose::PublicKeyPEM(*jose::Key::GenerateRSA(2048)), path_ + ": not an RSA key"},  // public only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err + " / " + c.text.substr(0, 30));
    ASSERT_TRUE(WriteFile(path_, c.text).ok());
    Result<jose::Key> r = LoadKey(path_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.err);
    EXPECT_EQ(*ReadFile(path_), c.text);  // never overwritten
  }
}

}  // namespace
}  // namespace vantor::bridge
