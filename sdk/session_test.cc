/*
 * Tests the session layer one piece at a time. The JSON form of User is checked in both
 * directions, including non-string and unknown members, then digest and the strict expiry rule of
 * alive. MemoryStore is driven through set, get and delete, lazy removal of dead records and the
 * sweep past 1000 entries. CookieStore is checked for its output alphabet, fresh nonces, and for
 * turning tampered, short, foreign and expired values into "no session", then for its size limit
 * and its key file's creation, permissions, reuse and rejection of bad contents.
 */
#include "sdk/session.h"
#include "sdk/errors.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/base/encoding.h"
#include "lib/base/files.h"
#include "lib/base/time.h"

namespace vantor::sdk {
namespace {

// expIn is seconds from now; a negative value gives an already expired record.
SessionRecord record(int64_t expIn, const std::string& sub = "alice@example.org") {
  SessionRecord r;
  r.User.Sub = sub;
  r.User.Email = sub;
  r.Exp = UnixSeconds(Now()) + expIn;
  return r;
}

TEST(User, JSONForm) {
  User u;
  u.Sub = "42";
  u.Extra["email"] = "extra@example.org";
  u.Extra["tenant"] = "t1";
  // An empty Email leaves Extra's entry; keys are sorted.
  EXPECT_EQ(json::Marshal(ToJSON(u)), R"({"email":"extra@example.org","sub":"42","tenant":"t1"})");
  u.Email = "real@example.org";
  EXPECT_EQ(json::Marshal(ToJSON(u)), R"({"email":"real@example.org","sub":"42","tenant":"t1"})");
  EXPECT_EQ(json::Marshal(ToJSON(User{})), R"({"sub":""})");  // sub always written

  User back;
  // "sub" is a number and "name" is null, so both come back empty and neither lands in Extra; only
  // the unknown "x" does.
  ASSERT_TRUE(FromJSON(*json::Parse(R"({"sub":7,"email":"e","x":[1],"name":null})"), back).ok());
  EXPECT_EQ(back.Sub, "");  // not a string: empty
  EXPECT_EQ(back.Email, "e");
  EXPECT_EQ(json::Marshal(back.Extra), R"({"x":[1]})");
  User only;
  ASSERT_TRUE(FromJSON(*json::Parse(R"({"sub":"s"})"), only).ok());
  EXPECT_TRUE(only.Extra.empty());
  // A JSON array is not an object, so reading it fails.
  EXPECT_FALSE(FromJSON(*json::Parse("[]"), only).ok());
}

TEST(Session, DigestAndAlive) {
  EXPECT_EQ(digest(""), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
  EXPECT_FALSE(alive(std::nullopt));
  EXPECT_TRUE(alive(record(60)));
  EXPECT_FALSE(alive(record(0)));  // Exp equal to the current second is not alive
}

TEST(MemoryStore, KeysByDigestAndSweeps) {
  MemoryStore s;
  Context ctx;
  ASSERT_TRUE(s.Set(ctx, "id-1", record(60)).ok());
  EXPECT_EQ((*s.Get(ctx, "id-1"))->User.Sub, "alice@example.org");
  EXPECT_FALSE(s.Get(ctx, "id-2")->has_value());
  ASSERT_TRUE(s.Delete(ctx, "id-1").ok());
  EXPECT_FALSE(s.Get(ctx, "id-1")->has_value());

  ASSERT_TRUE(s.Set(ctx, "dead", record(-1)).ok());
  EXPECT_FALSE(s.Get(ctx, "dead")->has_value());  // a dead record is removed when read
  EXPECT_EQ(s.size(), 0u);
  // Filling the store with 1001 dead records pushes it past the threshold, so the next Set sweeps
  // them all.
  for (int i = 0; i < 1001; ++i) ASSERT_TRUE(s.Set(ctx, "old" + std::to_string(i), record(-1)).ok());
  ASSERT_TRUE(s.Set(ctx, "fresh", record(60)).ok());  // above 1000: the dead ones go first
  EXPECT_EQ(s.size(), 1u);
}

TEST(CookieStore, SealsOpensAndRefusesTampering) {
  auto store = *NewCookieStore(std::string(32, 'k'));
  Context ctx;
  std::string sealed = *store->Encode(ctx, "ignored", record(60));
  // The value may use only the URL-safe alphabet, with no padding.
  EXPECT_EQ(sealed.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  ASSERT_TRUE(store->Get(ctx, sealed)->has_value());
  EXPECT_EQ((*store->Get(ctx, sealed))->User.Email, "alice@example.org");
  // Two seals of one record differ (fresh nonce).
  EXPECT_NE(*store->Encode(ctx, "", record(60)), *store->Encode(ctx, "", record(60)));

  auto other = *NewCookieStore(std::string(32, 'o'));
  std::string flipped = sealed;
  // Character 20 encodes bits inside byte 15, past the 12-byte nonce, so the change hits the
  // ciphertext and the tag check fails.
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
  struct Case {
    const char* what;
    std::string value;
  } cases[] = {
      {"one character changed", flipped},
      {"cut short", sealed.substr(0, sealed.size() - 4)},
      {"shorter than a nonce", sealed.substr(0, 10)},
      {"not base64url", sealed + "!"},
      {"empty", ""},
      {"sealed under another key", *other->Encode(ctx, "", record(60))},
      {"expired", *store->Encode(ctx, "", record(-1))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = store->Get(ctx, c.value);
    ASSERT_TRUE(got.ok());  // never an error
    EXPECT_FALSE(got->has_value());
  }
}

TEST(CookieStore, TooLarge) {
  auto store = *NewCookieStore(std::string(32, 'k'));
  SessionRecord big = record(60);
  // A 4000-byte blob alone exceeds the 3044 bytes of JSON that fit into a 4096-character cookie.
  big.User.Extra["blob"] = std::string(4000, 'x');
  auto r = store->Encode(Context(), "", big);
  ASSERT_FALSE(r.ok());
  const sdk::Error* e = r.error().As<sdk::Error>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "session_too_large");
  EXPECT_EQ(e->Status, 500);
  EXPECT_EQ(e->Message, "the sealed session cookie exceeds 4096 bytes; use a server-side store");
}

TEST(CookieStore, KeyFile) {
  char tmpl[] = "/tmp/vantor-sk-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/sub/session.key";
  auto made = NewCookieStoreFromFile(path);
  ASSERT_TRUE(made.ok());
  std::string text = *ReadFile(path);
  // 32 key bytes give 44 characters of padded standard base64.
  EXPECT_EQ(text.size(), 45u);  // 44 characters and a newline
  EXPECT_EQ(text.back(), '\n');
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The key file is written with mode 0600 and its newly made folder with 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir + "/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The same file opens the same sessions.
  std::string sealed = *(*made)->Encode(Context(), "", record(60));
  // The file now exists, so this call loads the stored key instead of writing a new one.
  auto again = NewCookieStoreFromFile(path);
  EXPECT_TRUE((*again)->Get(Context(), sealed)->has_value());

  struct Case {
    std::string text, message;
  } cases[] = {
      {"not base64!\n", path + " is not a base64 session key"},
      {Base64Std(std::string(16, 'x')) + "\n", "session key must be 32 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(WriteFile(path, c.text).ok());
    auto r = NewCookieStoreFromFile(path);
    ASSERT_FALSE(r.ok());
    ASSERT_NE(r.error().As<sdk::Error>(), nullptr);
    EXPECT_EQ(r.error().As<sdk::Error>()->Code, "config");
    EXPECT_EQ(r.error().Text(), c.message);
    EXPECT_EQ(*ReadFile(path), c.text);  // a bad key file is never replaced
  }
  ASSERT_TRUE(RemoveAll(dir).ok());
}

}  // namespace
}  // namespace vantor::sdk
