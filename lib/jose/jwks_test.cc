/*
 * Tests KeySet parsing, candidate selection and marshalling round trips, and tests how often
 * RemoteKeySet fetches. Documents are built from the test keys' own JWKs with entry and document,
 * and keys are compared by thumbprint. The RemoteKeySet tests fetch through a FakeProvider, which
 * counts requests and can be made to fail. They also use a FakeClock that is advanced by hand, so
 * the refetch floor can be tested without waiting.
 */
#include "lib/jose/jwks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "lib/jose/jws.h"
#include "lib/jose/testutil.h"

namespace vantor::jose {
namespace {

using testing::ECKey;
using testing::Ed25519Key;
using testing::FakeClock;
using testing::Must;
using testing::RSAKey;
using testing::RSAKey2;

// One JWK of a key set document, with extra members.
json::value entry(const Key& key, const json::object& extra) {
  json::object jwk = key.JWK();
  // An extra member replaces a key member of the same name.
  for (const auto& m : extra) jwk[m.key()] = m.value();
  return jwk;
}

std::string document(json::array keys) { return json::Marshal(json::object{{"keys", keys}}); }

std::vector<std::string> thumbprints(const std::vector<Key>& keys) {
  std::vector<std::string> out;
  for (const Key& k : keys) out.push_back(k.Thumbprint());
  return out;
}

TEST(KeySet, ParseKeepsUsableEntries) {
  KeySet set = Must(KeySet::Parse(document({
      entry(RSAKey(), {{"kid", "r1"}, {"use", "sig"}, {"alg", "RS256"}}),
      entry(ECKey(Curve::kP256), {{"kid", "e1"}, {"key_ops", json::array{"verify"}}}),
      entry(Ed25519Key(), {}),
  })));
  // All three survive: the first declares "use":"sig", the second lists "verify" in key_ops, and
  // the third has neither member and is kept as well.
  ASSERT_EQ(set.Entries().size(), 3u);
  EXPECT_EQ(set.Entries()[0].kid, "r1");
  EXPECT_EQ(set.Entries()[0].alg, "RS256");
  EXPECT_EQ(set.Entries()[1].kid, "e1");
  // No "alg" member gives an empty alg, not an error.
  EXPECT_EQ(set.Entries()[1].alg, "");
  // The Ed25519 entry has no kid or alg, so it is identified by thumbprint only.
  EXPECT_EQ(set.Entries()[2].key.Thumbprint(), Ed25519Key().Thumbprint());
}

TEST(KeySet, ParseSkipsEntriesItCannotUse) {
  json::object ecPoint = ECKey(Curve::kP256).JWK();
  ecPoint["x"] = ECKey(Curve::kP256).JWK().at("y");  // (y, y) is not on the curve
  struct Case {
    const char* name;
    json::value jwk;
  };
  const Case cases[] = {
      // A shared secret must never verify anything.
      {"oct", json::object{{"kty", "oct"}, {"k", "AAAA"}, {"kid", "h"}}},
      {"unknown kty", json::object{{"kty", "XYZ"}, {"kid", "x"}}},
      // Encryption keys are not signing keys.
      {"use enc", entry(RSAKey(), {{"use", "enc"}})},
      {"key_ops without verify", entry(RSAKey(), {{"key_ops", json::array{"encrypt"}}})},
      {"use not a string", entry(RSAKey(), {{"use", 1}})},
      {"kid not a string", entry(RSAKey(), {{"kid", 7}})},
      {"alg not a string", entry(RSAKey(), {{"alg", true}})},
      // An "alg" that the key cannot serve is a broken entry.
      {"alg for another key type", entry(RSAKey(), {{"alg", "ES256"}})},
      {"alg for encryption", entry(RSAKey(), {{"alg", "RSA-OAEP"}})},
      {"point off the curve", ecPoint},
      {"not an object", "key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bad entry sits between two good ones, which must both survive.
    KeySet set = Must(KeySet::Parse(
        document({entry(RSAKey(), {{"kid", "a"}}), c.jwk, entry(RSAKey2(), {{"kid", "b"}})})));
    // Two entries means the bad one was dropped without failing the parse or taking a neighbour
    // with it.
    ASSERT_EQ(set.Entries().size(), 2u);
    EXPECT_EQ(set.Entries()[0].kid, "a");
    EXPECT_EQ(set.Entries()[1].kid, "b");
  }
}

TEST(KeySet, ParseRefusesDocumentsThatAreNoKeySet) {
  struct Case {
    const char* name;
    std::string doc;
    const char* error;
  };
  const Case cases[] = {
      {"empty", "", "key set is not JSON: unexpected end of JSON input"},
      {"html", "<html>", nullptr},
      {"no keys", R"({"kid":"x"})", "key set has no \"keys\" array"},
      {"keys an object", R"({"keys":{}})", "key set has no \"keys\" array"},
      {"array", R"([{"kty":"RSA"}])", "key set has no \"keys\" array"},
      {"too large", R"({"keys":[],"pad":")" + std::string(1 << 20, 'x') + "\"}",
       "key set is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<KeySet> set = KeySet::Parse(c.doc);
    ASSERT_FALSE(set);
    if (c.error != nullptr) {
      EXPECT_EQ(set.error().Text(), c.error);
    } else {
      EXPECT_TRUE(set.error().Text().starts_with("key set is not JSON: ")) << set.error().Text();
    }
  }
}

TEST(KeySet, CandidatesFollowKidAlgAndKeyType) {
  // r2 is bound to RS256, the P-384 entry has no kid, and the other two entries are unbound.
  KeySet set({{"r1", "", RSAKey()},
              {"r2", "RS256", RSAKey2()},
              {"e1", "", ECKey(Curve::kP256)},
              {"", "", ECKey(Curve::kP384)}});
  struct Case {
    const char* name;
    const char* kid;
    const char* alg;
    std::vector<std::string> want;
  };
  // With no kid, RS256 gets both RSA keys, PS256 loses r2 because r2 is bound to RS256, and ES384
  // keeps only the P-384 key.
  const Case cases[] = {
      {"kid names one key", "r1", "RS256", {RSAKey().Thumbprint()}},
      // An entry's "alg" binds the key to that algorithm.
      {"kid with another alg", "r2", "PS256", {}},
      {"kid with its alg", "r2", "RS256", {RSAKey2().Thumbprint()}},
      // The kid picks the key; whether its type fits is for the verifier to say.
      {"kid of another type", "e1", "RS256", {ECKey(Curve::kP256).Thumbprint()}},
      {"unknown kid", "zz", "RS256", {}},
      // Without a kid every key of a fitting type is tried.
      {"no kid RSA", "", "RS256", {RSAKey().Thumbprint(), RSAKey2().Thumbprint()}},
      {"no kid PS256", "", "PS256", {RSAKey().Thumbprint()}},
      {"no kid ES384", "", "ES384", {ECKey(Curve::kP384).Thumbprint()}},
      {"no kid EdDSA", "", "EdDSA", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(thumbprints(set.Candidates(c.kid, c.alg)), c.want);
  }
  // With a kid, the error names the kid; without one, it names the algorithm.
  Result<std::vector<Key>> none = set.KeysFor(Context(), "zz", "RS256");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no key for kid \"zz\"");
  none = set.KeysFor(Context(), "", "EdDSA");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no key for EdDSA");
}

TEST(KeySet, MarshalReadsBack) {
  std::vector<KeyEntry> entries = {{"r1", "RS256", RSAKey().Public()},
                                   {"e1", "", ECKey(Curve::kP521)},
                                   {"d1", "EdDSA", Ed25519Key()}};
  std::string doc = MarshalKeySet(entries);
  // Only public members are published, whatever the keys hold.
  EXPECT_EQ(doc.find("\"d\""), std::string::npos);
  KeySet set = Must(KeySet::Parse(doc));
  ASSERT_EQ(set.Entries().size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(set.Entries()[i].kid, entries[i].kid);
    EXPECT_EQ(set.Entries()[i].alg, entries[i].alg);
    EXPECT_EQ(set.Entries()[i].key.Thumbprint(), entries[i].key.Thumbprint());
    // Every key read back from the document is public.
    EXPECT_FALSE(set.Entries()[i].key.IsPrivate());
  }
}

// A provider's key set endpoint: serves `doc` (or fails) and counts requests.
struct FakeProvider {
  std::string doc;
  std::optional<std::string> failure;
  // Atomic because ConcurrentFirstUsesAllGetKeys calls the fetcher from several threads at once.
  std::atomic<int> fetches{0};
  std::mutex mu;
  std::string lastURL;  // guarded by mu

  KeySetFetcher Fetcher() {
    return [this](const Context&, const std::string& url) -> Result<std::string> {
      // Counted before the failure check, so failed fetches are counted too.
      ++fetches;
      std::lock_guard<std::mutex> lock(mu);
      lastURL = url;
      if (failure) return Error(*failure);
      return doc;
    };
  }
};

class RemoteKeySetTest : public ::testing::Test {
 protected:
  RemoteKeySetTest() { provider.doc = document({entry(RSAKey(), {{"kid", "k1"}})}); }

  RemoteKeySet makeSet() {
    // The floor is set explicitly so the timings below do not depend on the default.
    return RemoteKeySet("https://idp.example/jwks", provider.Fetcher(),
                        {.clock = clock.AsClock(), .refetchFloor = std::chrono::seconds(60)});
  }

  FakeProvider provider;
  FakeClock clock;
};

TEST_F(RemoteKeySetTest, FetchesOnFirstUseAndThenServesFromMemory) {
  RemoteKeySet set = makeSet();
  // Constructing the set does not fetch.
  EXPECT_EQ(provider.fetches, 0);
  for (int i = 0; i < 3; ++i) {
    Result<std::vector<Key>> keys = set.KeysFor(Context(), "k1", "RS256");
    ASSERT_TRUE(keys) << keys.error().Text();
    EXPECT_EQ(thumbprints(*keys), std::vector<std::string>{RSAKey().Thumbprint()});
  }
  // Three lookups cost one fetch; the later two hit keys already in memory.
  EXPECT_EQ(provider.fetches, 1);
  EXPECT_EQ(provider.lastURL, "https://idp.example/jwks");
}

TEST_F(RemoteKeySetTest, UnknownKidAfterRotationRefetchesOncePerFloor) {
  RemoteKeySet set = makeSet();
  ASSERT_TRUE(set.KeysFor(Context(), "k1", "RS256"));
  // Right after a fetch an unknown kid does not fetch again.
  clock.Advance(std::chrono::seconds(10));
  // 10 s after the first fetch, which is under the 60 s floor, so there is no fetch and the kid is
  // reported missing.
  EXPECT_EQ(set.KeysFor(Context(), "k2", "RS256").error().Text(), "no key for kid \"k2\"");
  EXPECT_EQ(provider.fetches, 1);

  // The provider rotates to k2; once the floor has passed, the new kid triggers one fetch.
  provider.doc = document({entry(RSAKey2(), {{"kid", "k2"}})});
  // Now 120 s after the first fetch, so the next miss may fetch.
  clock.Advance(std::chrono::seconds(110));
  Result<std::vector<Key>> rotated = set.KeysFor(Context(), "k2", "RS256");
  ASSERT_TRUE(rotated) << rotated.error().Text();
  EXPECT_EQ(thumbprints(*rotated), std::vector<std::string>{RSAKey2().Thumbprint()});
  EXPECT_EQ(provider.fetches, 2);
  // The old key went with the rotation.
  EXPECT_EQ(set.KeysFor(Context(), "k1", "RS256").error().Text(), "no key for kid \"k1\"");

  // A flood of unknown kids within the floor costs the provider nothing.
  clock.Advance(std::chrono::seconds(59));
  // At 179 s, the last fetch was 59 s ago, so all twenty misses are refused without a request.
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(set.KeysFor(Context(), "forged" + std::to_string(i), "RS256"));
  }
  EXPECT_EQ(provider.fetches, 2);
  clock.Advance(std::chrono::seconds(1));
  // At 180 s the gap is exactly 60 s, which is no longer under the floor, so one fetch runs; the
  // kid is still unknown afterwards.
  EXPECT_FALSE(set.KeysFor(Context(), "forged", "RS256"));
  EXPECT_EQ(provider.fetches, 3);
}

TEST_F(RemoteKeySetTest, FailedFetchesAreReportedAndRetried) {
  RemoteKeySet set = makeSet();
  provider.failure = "GET \"https://idp.example/jwks\": connection refused";
  Result<std::vector<Key>> keys = set.KeysFor(Context(), "k1", "RS256");
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().Text(),
            "fetching keys from https://idp.example/jwks: GET \"https://idp.example/jwks\": "
            "connection refused");
  // Until a first fetch succeeds there is nothing to serve, so every use tries again.
  EXPECT_FALSE(set.KeysFor(Context(), "k1", "RS256"));
  // No fetch has succeeded yet, so the floor does not apply and both failed calls reached the
  // provider.
  EXPECT_EQ(provider.fetches, 2);
  provider.failure.reset();
  // Still at the clock's start; this first success marks the set as fetched.
  ASSERT_TRUE(set.KeysFor(Context(), "k1", "RS256"));
  EXPECT_EQ(provider.fetches, 3);

  // A failed refetch keeps the keys held so far and counts towards the floor.
  provider.failure = "boom";
  clock.Advance(std::chrono::seconds(61));
  // At 61 s the floor has passed, so the fetch runs and its error is reported wrapped with the
  // URL.
  EXPECT_EQ(set.KeysFor(Context(), "k9", "RS256").error().Text(),
            "fetching keys from https://idp.example/jwks: boom");
  // k1 is still served from the keys kept from the earlier success.
  EXPECT_TRUE(set.KeysFor(Context(), "k1", "RS256"));
  // Still at 61 s, so the failed fetch holds the floor and this miss does not fetch.
  EXPECT_EQ(set.KeysFor(Context(), "k9", "RS256").error().Text(), "no key for kid \"k9\"");
  EXPECT_EQ(provider.fetches, 4);
}

TEST_F(RemoteKeySetTest, ADocumentThatIsNoKeySetIsAFetchError) {
  provider.doc = "<html>maintenance</html>";
  RemoteKeySet set = makeSet();
  Result<std::vector<Key>> keys = set.KeysFor(Context(), "k1", "RS256");
  ASSERT_FALSE(keys);
  // The Parse error is wrapped with the fetch's URL prefix.
  EXPECT_TRUE(keys.error().Text().starts_with(
      "fetching keys from https://idp.example/jwks: key set is not JSON"))
      << keys.error().Text();
}

// With nothing fetched yet, each thread may fetch for itself, so anywhere from one to eight
// requests is accepted.
TEST_F(RemoteKeySetTest, ConcurrentFirstUsesAllGetKeys) {
  RemoteKeySet set = makeSet();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (set.KeysFor(Context(), "k1", "RS256")) ++ok;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_GE(provider.fetches, 1);
  EXPECT_LE(provider.fetches, 8);
}

}  // namespace
}  // namespace vantor::jose
