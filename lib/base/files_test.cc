/*
 * Exercises the file helpers and the JSON file templates in fresh folders under /tmp. It covers
 * path joining, atomic replacement and the resulting modes, a failed write that must keep the old
 * content, missing-file errors, folder creation and removal, and a record round-trip through
 * SaveJSON and LoadJSON. Each test that makes a folder removes it at the end with RemoveAll.
 */
#include "lib/base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "lib/base/json_file.h"

namespace vantor {
namespace {

std::string tempDir() {
  char tmpl[] = "/tmp/vantor-files-XXXXXX";
  // mkdtemp replaces the X characters of tmpl in place, so the returned string is the name of the
  // created folder.
  VT_CHECK(mkdtemp(tmpl) != nullptr);
  return tmpl;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  VT_CHECK(stat(path.c_str(), &st) == 0);
  // The 07777 mask drops the file-type bits and keeps the permission, setuid, setgid and sticky
  // bits.
  return st.st_mode & 07777;
}

TEST(Files, JoinPath) {
  struct Case {
    std::string a, b, want;
  } cases[] = {
      {"/", "conf/config.xml", "/conf/config.xml"},
      {"/tmp/root/", "usr/local/etc/x", "/tmp/root/usr/local/etc/x"},
      {"/tmp/root", "./a//b/../c", "/tmp/root/a/c"},
      {"rel", "x", "rel/x"},
      {"/", "", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " + " + c.b);
    EXPECT_EQ(JoinPath(c.a, c.b), c.want);
  }
}

TEST(Files, WriteFileReplacesAtomicallyWithPrivateMode) {
  std::string dir = tempDir();
  std::string path = dir + "/config.json";
  ASSERT_TRUE(WriteFile(path, "one").ok());
  EXPECT_EQ(*ReadFile(path), "one");
  EXPECT_EQ(modeOf(path), 0600u);
  ASSERT_TRUE(WriteFile(path, "two").ok());
  EXPECT_EQ(*ReadFile(path), "two");
  EXPECT_FALSE(Exists(path + ".tmp"));  // renamed away

  ASSERT_TRUE(writePublic(dir + "/webgui.json", "{}").ok());
  EXPECT_EQ(modeOf(dir + "/webgui.json"), 0644u);
  ASSERT_TRUE(RemoveAll(dir).ok());
}

TEST(Files, FailedWriteLeavesOldFile) {
  std::string dir = tempDir();
  std::string path = dir + "/keep";
  ASSERT_TRUE(WriteFile(path, "old").ok());
  // A folder in the way of the ".tmp" file makes the write fail before the rename.
  ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0700), 0);
  // Opening a directory for writing fails. The error names the ".tmp" path because writeNew
  // reports the path it was opening.
  Result<> r = WriteFile(path, "new");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find(path + ".tmp"), std::string::npos);
  EXPECT_EQ(*ReadFile(path), "old");
  ASSERT_TRUE(RemoveAll(dir).ok());
}

TEST(Files, ReadMissingFileIsNotExist) {
  Result<std::string> r = ReadFile("/nonexistent/vantor/x");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsNotExist(r.error()));
}

TEST(Files, MakeDirsAndRemoveAll) {
  std::string dir = tempDir();
  ASSERT_TRUE(MakeDirs(dir + "/a/b/c", 0700).ok());
  EXPECT_EQ(modeOf(dir + "/a/b/c"), 0700u);
  ASSERT_TRUE(MakeDirs(dir + "/a/b/c", 0700).ok());  // existing is fine
  ASSERT_TRUE(RemoveAll(dir + "/a").ok());
  EXPECT_FALSE(Exists(dir + "/a"));
  ASSERT_TRUE(RemoveAll(dir + "/a").ok());  // missing counts as removed
  ASSERT_TRUE(RemoveAll(dir).ok());
}

struct Rec {
  std::string name = "default";
};
// LoadJSON and SaveJSON find this FromJSON and ToJSON through argument-dependent lookup on Rec.
Result<> FromJSON(const json::value& v, Rec& r) {
  Result<json::Reader> rd = json::Reader::Of(v, "rec");
  if (!rd) return rd.error();
  rd->Str("name", r.name);
  return rd->Done();
}
json::value ToJSON(const Rec& r) {
  json::object o;
  o["name"] = r.name;
  return o;
}

TEST(Files, LoadAndSaveJSON) {
  std::string dir = tempDir();
  Rec r;
  ASSERT_TRUE(LoadJSON(dir + "/missing.json", r).ok());  // a missing file is not an error
  EXPECT_EQ(r.name, "default");
  r.name = "<fw>";
  ASSERT_TRUE(SaveJSON(dir + "/r.json", r).ok());
  // The saved text shows the two-blank indent, the final newline and the escaping of "<" and ">".
  EXPECT_EQ(*ReadFile(dir + "/r.json"), "{\n  \"name\": \"\\u003cfw\\u003e\"\n}\n");
  Rec back;
  ASSERT_TRUE(LoadJSON(dir + "/r.json", back).ok());
  EXPECT_EQ(back.name, "<fw>");

  ASSERT_TRUE(WriteFile(dir + "/bad.json", "{nope").ok());
  Result<> bad = LoadJSON(dir + "/bad.json", back);
  ASSERT_FALSE(bad.ok());
  // The parse error is wrapped with the path, so the message starts with "<path>: invalid JSON".
  EXPECT_EQ(bad.error().Text().rfind(dir + "/bad.json: invalid JSON", 0), 0u) << bad.error().Text();
  ASSERT_NE(bad.error().Cause(), nullptr);  // the parser's error stays reachable
  ASSERT_TRUE(RemoveAll(dir).ok());
}

}  // namespace
}  // namespace vantor
