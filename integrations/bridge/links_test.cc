#include "integrations/bridge/links.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/base/files.h"

namespace vantor::bridge {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;

class LinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantor-links-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { ASSERT_TRUE(RemoveAll(dir_).ok()); }

  std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the stream is this call's own, readdir is per stream
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    return names;
  }
  mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  std::string dir_;
  // An instant with a fraction of a second, so the stored time shows its fractional digits.
  const SysTime now_ = FromUnixSeconds(1781524800) + milliseconds(250);
};

TEST_F(LinksTest, FileNameIsTheHashOfTheCode) {
  // SHA-256("abc") from FIPS 180-2: the name is the digest, not the code or another encoding.
  EXPECT_EQ(OneTime{dir_}.PathOf("abc"),
            dir_ + "/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(LinksTest, NewLinkOnDisk) {
  Result<std::string> code = NewLink(dir_, "ann@example.org", now_);
  ASSERT_TRUE(code.ok()) << code.error().Text();
  ASSERT_EQ(code->size(), 48u);
  EXPECT_EQ(code->find_first_not_of("0123456789abcdef"), std::string::npos);

  const std::string folder = dir_ + "/links";
  EXPECT_EQ(modeOf(folder), 0700u);
  std::vector<std::string> names = entries(folder);
  ASSERT_EQ(names.size(), 1u);  // no ".tmp" left behind
  EXPECT_EQ(folder + "/" + names[0], links(dir_).PathOf(*code));
  EXPECT_EQ(names[0].size(), 64u);
  EXPECT_EQ(modeOf(folder + "/" + names[0]), 0600u);

  // Compact JSON without a final newline; the code appears nowhere on disk.
  std::string text = *ReadFile(folder + "/" + names[0]);
  ZonedTime exp = InLocal(now_ + minutes(10));
  EXPECT_EQ(text, R"({"email":"ann@example.org","exp":")" + FormatRFC3339Nano(exp) + "\"}");
  EXPECT_NE(text.find(":00.25"), std::string::npos);  // fraction kept, trailing zeros dropped
  EXPECT_EQ(text.find(*code), std::string::npos);
  EXPECT_EQ(names[0].find(*code), std::string::npos);
}

TEST_F(LinksTest, TakeGivesTheLinkOnce) {
  Result<std::string> code = NewLink(dir_, "ann@example.org", now_);
  ASSERT_TRUE(code.ok());
  OneTime store = links(dir_);
  link got;
  ASSERT_TRUE(store.Take(*code, got));
  EXPECT_EQ(got.Email, "ann@example.org");
  EXPECT_EQ(got.Exp.t, now_ + minutes(10));
  EXPECT_TRUE(entries(dir_ + "/links").empty());

  // Catches a store that reads without using the code up.
  link again;
  EXPECT_FALSE(store.Take(*code, again));
  EXPECT_EQ(again.Email, "");
}

TEST_F(LinksTest, ExpiredLinkIsStillTakenAndShowsItsTime) {
  // The caller decides on expiry after Take; the file is gone either way.
  Result<std::string> code = NewLink(dir_, "ann@example.org", Now() - minutes(11));
  ASSERT_TRUE(code.ok());
  link got;
  ASSERT_TRUE(links(dir_).Take(*code, got));
  EXPECT_LT(got.Exp.t, Now());
  EXPECT_FALSE(Exists(links(dir_).PathOf(*code)));
}

TEST_F(LinksTest, RefusedCodesAndFiles) {
  OneTime store = links(dir_);
  ASSERT_TRUE(MakeDirs(store.Dir, 0700).ok());
  struct Case {
    const char* name;
    std::string code;
    const char* content;  // nullptr: no file
  } cases[] = {
      // An empty code must not find a file named after the hash of "".
      {"empty code", "", "{\"email\":\"a@b.c\",\"exp\":\"2030-01-01T00:00:00Z\"}"},
      // A code that was never handed out.
      {"unknown code", "0123", nullptr},
      // Undecodable content is no link (and must not crash the reader).
      {"not JSON", "c1", "{\"email\":"},
      {"not an object", "c2", "[\"a@b.c\"]"},
      {"email of another type", "c3", "{\"email\":7}"},
      {"exp not a time", "c4", "{\"email\":\"a@b.c\",\"exp\":\"tomorrow\"}"},
      {"exp of another type", "c5", "{\"email\":\"a@b.c\",\"exp\":12}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content != nullptr) {
      ASSERT_TRUE(WriteFile(store.PathOf(c.code), c.content).ok());
    }
    link got{"unchanged@example.org", {}};
    EXPECT_FALSE(store.Take(c.code, got));
    EXPECT_EQ(got.Email, "unchanged@example.org");  // a failed decode leaves `into` alone
    // An undecodable file is used up all the same: it cannot be retried.
    if (c.content != nullptr && !c.code.empty()) {
      EXPECT_FALSE(Exists(store.PathOf(c.code)));
    }
  }
}

TEST_F(LinksTest, MissingExpReadsAsTheEpoch) {
  OneTime store = links(dir_);
  ASSERT_TRUE(MakeDirs(store.Dir, 0700).ok());
  ASSERT_TRUE(WriteFile(store.PathOf("c"), R"({"email":"a@b.c","extra":1})").ok());
  link got;
  ASSERT_TRUE(store.Take("c", got));
  EXPECT_EQ(got.Email, "a@b.c");
  EXPECT_LT(got.Exp.t, Now());  // never valid
}

TEST_F(LinksTest, ConcurrentTakesGiveACodeToExactlyOne) {
  OneTime store = links(dir_);
  for (int round = 0; round < 100; ++round) {
    Result<std::string> code = NewLink(dir_, "ann@example.org", now_);
    ASSERT_TRUE(code.ok());
    std::atomic<int> winners{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> takers;
    for (int i = 0; i < 6; ++i) {
      takers.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        link got;
        if (store.Take(*code, got)) winners.fetch_add(1);
      });
    }
    go.store(true);
    for (std::thread& t : takers) t.join();
    ASSERT_EQ(winners.load(), 1) << "round " << round;
  }
}

TEST_F(LinksTest, PruneRemovesOnlyOldFilesWhenMaxAgeIsSet) {
  const std::string folder = dir_ + "/codes";
  ASSERT_TRUE(MakeDirs(folder, 0700).ok());
  auto ageFile = [&](const std::string& name, std::chrono::seconds age) {
    std::string path = folder + "/" + name;
    ASSERT_TRUE(WriteFile(path, "{}").ok());
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = time(nullptr) - age.count();
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  ageFile("old", std::chrono::hours(2));
  ageFile("young", std::chrono::minutes(5));

  // MaxAge 0 (enrolment links) never prunes.
  ASSERT_TRUE((OneTime{folder, std::chrono::nanoseconds::zero()}.Put(link{"a@b.c", {}})).ok());
  EXPECT_TRUE(Exists(folder + "/old"));

  Result<std::string> code = OneTime{folder, std::chrono::hours(1)}.Put(link{"a@b.c", {}});
  ASSERT_TRUE(code.ok());
  EXPECT_FALSE(Exists(folder + "/old"));
  EXPECT_TRUE(Exists(folder + "/young"));
  EXPECT_TRUE(Exists(OneTime{folder}.PathOf(*code)));  // the new file is not pruned
}

TEST_F(LinksTest, PutFailsWhenTheFolderCannotBeMade) {
  ASSERT_TRUE(WriteFile(dir_ + "/file", "x").ok());
  Result<std::string> code = NewLink(dir_ + "/file", "ann@example.org", now_);
  ASSERT_FALSE(code.ok());
  EXPECT_NE(code.error().Text().find(dir_ + "/file"), std::string::npos) << code.error().Text();
}

}  // namespace
}  // namespace vantor::bridge
