/*
 * Tests the passkey file store and the passkeys command: the exact file layout and mode, reading
 * sparse entries, a missing file, files that must stay untouched, names, counters, order and
 * removal, user-agent labels, two processes saving at once, and the list, remove and add
 * subcommands. Each test gets a fresh temporary directory holding the store file, and TearDown
 * removes it.
 */
#include "integrations/bridge/passkeys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "integrations/bridge/commands.h"
#include "lib/base/files.h"

namespace vantor::bridge {
namespace {

using namespace std::chrono;

// A credential with a fixed key and a counter of 1. Transports default to one entry; an empty list
// checks the [] form.
sdk::PasskeyCredential cred(std::string id, std::string user, std::vector<std::string> transports = {"internal"}) {
  sdk::PasskeyCredential c;
  c.UserID = std::move(user);
  c.CredentialID = std::move(id);
  c.PublicKey = "pQECAyYgASFYIA";
  c.Counter = 1;
  c.Transports = std::move(transports);
  return c;
}

class PasskeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the array must be writable; the resulting name becomes
    // dir_.
    char tmpl[] = "/tmp/vantor-pk-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/passkeys.json";
  }
  void TearDown() override { ASSERT_TRUE(RemoveAll(dir_).ok()); }

  // A clock that moves one second per call, from a fixed start in UTC+1.
  Clock steppingClock() {
    auto t = std::make_shared<SysTime>(sys_days(year(2026) / 12 / 16) + hours(8));
    // The shared time is advanced before it is returned, so the first call gives the start plus
    // one second. Each save therefore gets a later Added than the one before.
    return [t] { return *t += seconds(1); };
  }

  std::string dir_, path_;
  Context ctx_;
};

TEST_F(PasskeysTest, FileFormat) {
  // A fixed clock gives both entries the same Added, so the expected text needs only one time
  // string.
  Passkeys store(path_, [] { return sys_days(year(2026) / 12 / 16) + hours(8) + milliseconds(250); });
  ASSERT_TRUE(store.Save(ctx_, cred("bbb", "b@example.org", {})).ok());
  ASSERT_TRUE(store.Save(ctx_, cred("aaa", "a@example.org")).ok());
  // "bbb" was saved first, yet it appears second, because the file is ordered by id.
  std::string text = *ReadFile(path_);
  std::string added = FormatRFC3339Nano(InLocal(sys_days(year(2026) / 12 / 16) + hours(8) + milliseconds(250)));
  EXPECT_EQ(text,
            "{\n"
            "  \"aaa\": {\n"
            "    \"UserID\": \"a@example.org\",\n"
            "    \"CredentialID\": \"aaa\",\n"
            "    \"PublicKey\": \"pQECAyYgASFYIA\",\n"
            "    \"Counter\": 1,\n"
            "    \"Transports\": [\n"
            "      \"internal\"\n"
            "    ],\n"
            "    \"BackedUp\": false,\n"
            "    \"Name\": \"\",\n"
            "    \"Added\": \"" + added + "\"\n"
            "  },\n"
            "  \"bbb\": {\n"
            "    \"UserID\": \"b@example.org\",\n"
            "    \"CredentialID\": \"bbb\",\n"
            "    \"PublicKey\": \"pQECAyYgASFYIA\",\n"
            "    \"Counter\": 1,\n"
            "    \"Transports\": [],\n"
            "    \"BackedUp\": false,\n"
            "    \"Name\": \"\",\n"
            "    \"Added\": \"" + added + "\"\n"
            "  }\n"
            "}");  // sorted by id, empty list as [], no final newline
  // The store file is readable and writable by its owner only.
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PasskeysTest, ReadsNullTransportsAndMissingAdded) {
  // "x" has a null transport list and no Added; "y" has a time with a one-hour offset.
  ASSERT_TRUE(WriteFile(path_, R"({"x":{"UserID":"u","CredentialID":"x","Transports":null},
                                   "y":{"UserID":"u","CredentialID":"y","Added":"2026-01-01T00:00:00+01:00"}})").ok());
  Passkeys store(path_);
  auto all = store.All();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  // The untimed "x" sorts first, and its null list reads as empty. The offset of "y" is kept, in
  // seconds.
  EXPECT_EQ((*all)[0].CredentialID, "x");  // the zero time is the oldest
  EXPECT_FALSE((*all)[0].Added.has_value());
  EXPECT_TRUE((*all)[0].Transports.empty());
  EXPECT_EQ((*all)[1].Added->offset, 3600);  // the stored zone is kept
}

TEST_F(PasskeysTest, MissingFileAndWritesThatChangeNothing) {
  Passkeys store(path_);
  EXPECT_TRUE(store.All()->empty());
  EXPECT_TRUE(store.List("u")->empty());
  EXPECT_FALSE(store.Find(ctx_, "x")->has_value());
  // Even a change that does nothing writes "{}" where no file was. Remove after the file is
  // deleted does the same.
  ASSERT_TRUE(store.Touch(ctx_, "unknown", 5).ok());  // still writes the file
  EXPECT_EQ(*ReadFile(path_), "{}");
  ASSERT_TRUE(RemoveAll(path_).ok());
  auto none = store.Remove([](const std::string&, const Passkey&) { return false; });
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(*ReadFile(path_), "{}");
}

TEST_F(PasskeysTest, BadFilesAreNeverReplaced) {
  // Empty text, broken JSON, an array and a wrong member type: every read and write fails, and the
  // text stays byte for byte.
  for (const std::string& text : {std::string(""), std::string("{not json"), std::string("[]"),
                                  std::string(R"({"x":{"Counter":"five"}})")}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(WriteFile(path_, text).ok());
    Passkeys store(path_);
    EXPECT_FALSE(store.Save(ctx_, cred("a", "u")).ok());
    EXPECT_FALSE(store.Touch(ctx_, "a", 2).ok());
    EXPECT_FALSE(store.All().ok());
    EXPECT_FALSE(store.Find(ctx_, "a").ok());
    EXPECT_EQ(*ReadFile(path_), text);
  }
}

TEST_F(PasskeysTest, NamesCountersAndOrder) {
  Passkeys store(path_, steppingClock());
  // Only the first save for this user takes the expected label. The third save is for a different
  // user, because users match exactly.
  store.Expect("u@example.org", "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 "
                                "(KHTML, like Gecko) Chrome/120.0 Safari/537.36");
  ASSERT_TRUE(store.Save(ctx_, cred("k1", "u@example.org")).ok());
  ASSERT_TRUE(store.Save(ctx_, cred("k2", "u@example.org")).ok());  // the expectation is used up
  ASSERT_TRUE(store.Save(ctx_, cred("k0", "U@example.org")).ok());
  auto mine = store.List("u@example.org");
  ASSERT_EQ(mine->size(), 2u);  // exact user match: "U@..." is another user
  EXPECT_EQ((*mine)[0].Name, "Chrome on Mac");
  EXPECT_EQ((*mine)[1].Name, "");
  auto all = store.All();
  // With the stepping clock, k1, k2 and k0 were saved in that order, so the listing follows save
  // time rather than id order.
  EXPECT_EQ((*all)[0].CredentialID, "k1");  // oldest first, not by id
  EXPECT_EQ((*all)[2].CredentialID, "k0");
  ASSERT_TRUE(store.Touch(ctx_, "k1", 9).ok());
  EXPECT_EQ((*store.Find(ctx_, "k1"))->Counter, 9u);
  EXPECT_EQ(store.ListByUser(ctx_, "u@example.org")->size(), 2u);

  // Three ids start with "k", so Remove finds several matches and leaves all three in place.
  auto two =
      store.Remove([](const std::string& id, const Passkey&) { return id.starts_with("k"); });
  EXPECT_FALSE(two->has_value());  // several matches: nothing removed
  EXPECT_EQ(store.All()->size(), 3u);
  auto one = store.Remove([](const std::string& id, const Passkey&) { return id == "k2"; });
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ((*one)->CredentialID, "k2");
  EXPECT_EQ(store.All()->size(), 2u);
}

// Each user agent below is checked against the label built from its first matching browser and
// system markers.
TEST(DeviceLabel, Rules) {
  struct Case {
    std::string ua, want;
  } cases[] = {
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36", "Chrome on Mac"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36 Edg/120.0", "Edge on Windows"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Mobile/15E148 Safari/604.1", "Safari on iPhone"},
      {"Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 Chrome/120 Mobile Safari/537.36", "Chrome on Android"},
      {"Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", "Firefox on Linux"},
      {"Mozilla/5.0 (X11; Linux x86_64)", "Linux"},
      {"curl/8.0", "Passkey"},
      {"", "Passkey"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ua);
    EXPECT_EQ(DeviceLabel(c.ua), c.want);
  }
}

// Two processes update the file at once: every update survives.
TEST_F(PasskeysTest, TwoProcessesLoseNothing) {
  // Each child saves 25 distinct ids through its own store. Without the cross-process lock, one
  // child's rewrite could drop the other's entries, and the final count would fall below 50.
  constexpr int kEach = 25;
  pid_t pids[2];
  for (int p = 0; p < 2; ++p) {
    pids[p] = fork();
    ASSERT_GE(pids[p], 0);
    // The child leaves with _exit so it never returns into the test, which would run waitpid and
    // TearDown in the child too.
    if (pids[p] == 0) {
      Passkeys store(path_);
      Context ctx;
      for (int i = 0; i < kEach; ++i) {
        if (!store.Save(ctx, cred("p" + std::to_string(p) + "-" + std::to_string(i), "u")).ok()) _exit(1);
      }
      _exit(0);
    }
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child exits with 0 only if every one of its saves succeeded.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  Passkeys store(path_);
  EXPECT_EQ(store.All()->size(), 2u * kEach);
}

class CommandTest : public PasskeysTest {
 protected:
  Result<> run(const std::vector<std::string>& args) {
    out_.str("");
    Passkeys store(path_);
    // A fresh store is used for each run, and the output is cleared first. The first function
    // passes text through unchanged. The second records the address it was asked for and returns a
    // fixed link, or an error for one address.
    return PasskeysCommand(out_, "vantor-opnsense", store, args, [](const std::string& s) { return s; },
                           [this](const std::string& email) -> Result<std::string> {
                             asked_ = email;
                             if (email == "nobody@example.org") return Error("nobody@example.org is not active");
                             return std::string("https://fw:7443/passkey/add?code=abc");
                           });
  }
  std::ostringstream out_;
  std::string asked_;
};

TEST_F(CommandTest, UsageErrors) {
  // Extra arguments, missing ones, unknown words and an upper-case subcommand all return the same
  // usage error.
  for (auto args : std::vector<std::vector<std::string>>{
           {"list", "extra"}, {"remove"}, {"add"}, {"add", "a", "b"}, {"nope"}, {"LIST"}}) {
    SCOPED_TRACE(args[0]);
    Result<> r = run(args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "usage: vantor-opnsense passkeys [list | remove <id> | add <email>]");
  }
  // Usage errors are found before the store is touched, so no file appears.
  EXPECT_FALSE(Exists(path_));  // nothing was read or written
}

TEST_F(CommandTest, ListRemoveAdd) {
  // No arguments means list; with no file, the store is empty.
  ASSERT_TRUE(run({}).ok());
  EXPECT_EQ(out_.str(), "No passkeys.\n");
  {
    Passkeys store(path_, steppingClock());
    store.Expect("alice@example.org", "Chrome/1 (Mac OS X)");
    ASSERT_TRUE(store.Save(ctx_, cred("abcdef123456789", "alice@example.org")).ok());
    ASSERT_TRUE(store.Save(ctx_, cred("abcdeX", "bob@example.org")).ok());
    ASSERT_TRUE(store.Save(ctx_, cred("abcdeY99", "bob@example.org")).ok());
  }
  ASSERT_TRUE(run({"list"}).ok());
  // The clock starts at 08:00 UTC and moves one second per save, so all three entries share one
  // local date.
  std::string date = DateOf(InLocal(sys_days(year(2026) / 12 / 16) + hours(8)));
  EXPECT_EQ(out_.str(),
            "USER               PASSKEY        ADDED       ID\n"
            "alice@example.org  Chrome on Mac  " + date + "  abcdef123456\n"
            "bob@example.org                   " + date + "  abcdeX\n"
            "bob@example.org                   " + date + "  abcdeY99\n");
  // The listing cuts ids to 12 characters, and that cut form removes the entry. A 5-character
  // prefix is not accepted as one, letter case counts, and an id that matches nothing is refused.
  struct Case {
    std::string id, err;
  } refused[] = {
      {"abcde", "no single passkey with id abcde"},    // 5 characters: no prefix match
      {"ABCDEF", "no single passkey with id ABCDEF"},  // letter case counts
      {"zzzzzz", "no single passkey with id zzzzzz"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.id);
    Result<> r = run({"remove", c.id});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.err);
  }
  ASSERT_TRUE(run({"remove", "abcdef123456"}).ok());  // the listing's 12 characters
  // The message names the user and the entry's label. An unnamed entry leaves nothing between
  // "passkey" and the final period.
  EXPECT_EQ(out_.str(), "Removed alice@example.org's passkey Chrome on Mac.\n");
  ASSERT_TRUE(run({"remove", "abcdeX"}).ok());  // a whole id of 6 characters
  EXPECT_EQ(out_.str(), "Removed bob@example.org's passkey .\n");

  // The address is trimmed and lower-cased before the link is requested.
  ASSERT_TRUE(run({"add", "  Alice@Example.ORG "}).ok());
  EXPECT_EQ(asked_, "alice@example.org");
  EXPECT_EQ(out_.str(),
            "Open this link to add a passkey for alice@example.org (valid 10 minutes, once):\n"
            "https://fw:7443/passkey/add?code=abc\n");
  Result<> bad = run({"add", "nobody@example.org"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "nobody@example.org is not active");
  // When the request fails, its error is returned and nothing is printed.
  EXPECT_EQ(out_.str(), "");
}

}  // namespace
}  // namespace vantor::bridge
