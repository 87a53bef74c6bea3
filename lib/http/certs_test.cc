// Certs on its own, with a clock the test moves, and through TLS handshakes of a real server.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "lib/base/files.h"
#include "lib/base/log.h"
#include "lib/http/internal/tls.h"
#include "lib/http/server.h"
#include "lib/http/testing/pki.h"
#include "lib/http/testing/tls_probe.h"

namespace vantor::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

std::string commonName(const CertifiedKey& ck) {
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(ck.leaf.get()), NID_commonName, cn, sizeof cn);
  return cn;
}

// Sets the modification time of path to t seconds after the epoch, so that a replacement is
// seen as one even within the same second.
void setModTime(const std::string& path, time_t t) {
  timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class CertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pki = testing::PKI::New();
    ASSERT_TRUE(pki) << pki.error().Text();
    pki_ = std::move(*pki);
    certPath_ = JoinPath(pki_->Dir(), "cert.pem");
    keyPath_ = JoinPath(pki_->Dir(), "key.pem");
  }

  // Issues a leaf called name and installs it as cert.pem/key.pem with modification time mtime.
  void install(const std::string& name, time_t mtime) {
    auto leaf = pki_->Issue(name, {"localhost", "127.0.0.1"});
    ASSERT_TRUE(leaf) << leaf.error().Text();
    copy(leaf->cert, certPath_, mtime);
    copy(leaf->key, keyPath_, mtime);
  }
  void copy(const std::string& from, const std::string& to, time_t mtime) {
    auto bytes = ReadFile(from);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(WriteFile(to, *bytes));
    setModTime(to, mtime);
  }

  Clock clock() {
    return [this] { return now_; };
  }
  std::string servedName(Certs& certs) {
    auto got = certs.Get();
    EXPECT_TRUE(got) << got.error().Text();
    return got ? commonName(**got) : "";
  }

  std::unique_ptr<testing::PKI> pki_;
  std::string certPath_, keyPath_;
  SysTime now_ = FromUnixSeconds(1'800'000'000);
};

TEST_F(CertsTest, NoFileThenFilesAppear) {
  Certs certs({{certPath_, keyPath_}}, clock());
  auto got = certs.Get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "no certificate: none of the configured files exists");
  // Until a first load, every call looks again: the files are used as soon as they appear,
  // without waiting 30 seconds.
  install("first", 1000);
  EXPECT_EQ(servedName(certs), "first");
}

TEST_F(CertsTest, ReplacementIsServedAfterThirtySeconds) {
  install("old", 1000);
  Certs certs({{certPath_, keyPath_}}, clock());
  EXPECT_EQ(servedName(certs), "old");
  install("new", 2000);
  now_ += 29s;
  EXPECT_EQ(servedName(certs), "old");  // within 30 seconds of the last examination
  now_ += 1s;
  EXPECT_EQ(servedName(certs), "new");
}

TEST_F(CertsTest, BrokenReplacementKeepsTheOldCertificate) {
  install("good", 1000);
  Certs certs({{certPath_, keyPath_}}, clock());
  EXPECT_EQ(servedName(certs), "good");
  auto goodKey = ReadFile(keyPath_);
  ASSERT_TRUE(goodKey);

  struct Case {
    std::string name;
    std::function<void()> breakIt;
  } cases[] = {
      // A certificate whose key is still the old one: the pair does not belong together.
      {"key does not match",
       [&] {
         auto other = pki_->Issue("other", {"localhost"});
         ASSERT_TRUE(other);
         copy(other->cert, certPath_, 2000);
       }},
      {"not PEM",
       [&] {
         ASSERT_TRUE(WriteFile(certPath_, "garbage"));
         setModTime(certPath_, 3000);
       }},
      {"key missing",
       [&] {
         install("fresh", 4000);
         ASSERT_TRUE(RemoveAll(keyPath_));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.breakIt();
    now_ += 30s;
    EXPECT_EQ(servedName(certs), "good");
  }
  // Repaired, it is taken at the next examination.
  install("repaired", 5000);
  now_ += 30s;
  EXPECT_EQ(servedName(certs), "repaired");
}

TEST_F(CertsTest, TouchedFileReloadsTheSameCertificate) {
  install("same", 1000);
  Certs certs({{certPath_, keyPath_}}, clock());
  auto first = certs.Get();
  ASSERT_TRUE(first);
  now_ += 30s;
  auto unchanged = certs.Get();
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(first->get(), unchanged->get());  // same modification time: not loaded again
  setModTime(certPath_, 1001);
  now_ += 30s;
  auto touched = certs.Get();
  ASSERT_TRUE(touched);
  EXPECT_NE(first->get(), touched->get());   // loaded again...
  EXPECT_EQ(commonName(**touched), "same");  // ...and it is the same certificate
}

TEST_F(CertsTest, FirstExistingPairDecides) {
  auto good = pki_->Issue("fallback", {"localhost"});
  ASSERT_TRUE(good);
  std::string missing = JoinPath(pki_->Dir(), "missing.pem");
  ASSERT_TRUE(WriteFile(certPath_, "not a certificate"));
  Certs certs({{missing, missing}, {certPath_, keyPath_}, {good->cert, good->key}}, clock());
  auto got = certs.Get();
  // The broken second pair decides; the good third one is not tried.
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), StartsWith("load certificate " + certPath_ + ": "));

  Certs skipMissing({{missing, missing}, {good->cert, good->key}}, clock());
  EXPECT_EQ(servedName(skipMissing), "fallback");
}

// Through a server: what a TLS client is shown.
class CertsServerTest : public CertsTest {
 protected:
  void TearDown() override { log::SetSink(nullptr); }
  Result<testing::TlsProbe> probe(uint16_t port) { return testing::ProbeTLS(port, pki_->CAFile()); }
};

TEST_F(CertsServerTest, HandshakeFailsUntilTheFilesAppear) {
  std::mutex mu;
  std::vector<std::string> lines;
  log::SetSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  Certs certs({{certPath_, keyPath_}}, clock());
  auto server = Server::Start(
      "127.0.0.1:0", [](ResponseWriter&, Request&) {}, &certs);
  ASSERT_TRUE(server) << server.error().Text();
  auto refused = probe((*server)->Port());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), StartsWith("tls handshake: "));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0],
                HasSubstr("ERROR tls handshake err=\"no certificate: none of the configured "
                          "files exists\"\n"));
  }
  install("appeared", 1000);
  auto ok = probe((*server)->Port());
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->commonName, "appeared");
}

TEST_F(CertsServerTest, RotationAsClientsSeeIt) {
  install("v1", 1000);
  Certs certs({{certPath_, keyPath_}}, clock());
  auto server = Server::Start(
      "127.0.0.1:0", [](ResponseWriter&, Request&) {}, &certs);
  ASSERT_TRUE(server) << server.error().Text();
  uint16_t port = (*server)->Port();
  struct Step {
    std::function<void()> change;
    std::chrono::seconds advance;
    std::string want;
  } steps[] = {
      {[] {}, 0s, "v1"},
      {[&] { install("v2", 2000); }, 10s, "v1"},  // within 30 seconds: the old one
      {[] {}, 20s, "v2"},                         // 30 seconds after the examination
      {[&] {
         auto other = pki_->Issue("v3", {"127.0.0.1"});
         ASSERT_TRUE(other);
         copy(other->cert, certPath_, 3000);  // key.pem left as the v2 key: broken
       },
       30s, "v2"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.want);
    s.change();
    now_ += s.advance;
    auto got = probe(port);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->commonName, s.want);
  }
}

TEST_F(CertsServerTest, ProtocolVersionsAndALPN) {
  install("server", 1000);
  Certs certs({{certPath_, keyPath_}}, clock());
  auto server = Server::Start(
      "127.0.0.1:0", [](ResponseWriter&, Request&) {}, &certs);
  ASSERT_TRUE(server) << server.error().Text();
  struct Case {
    testing::TlsVersion version;
    std::string alpn, wantVersion, wantAlpn, wantError;
  } cases[] = {
      // TLS 1.0 and 1.1 are refused by the server (its alert, not a local client failure).
      {testing::TlsVersion::k10, "", "", "", "alert protocol version"},
      {testing::TlsVersion::k11, "", "", "", "alert protocol version"},
      {testing::TlsVersion::k12, "", "TLSv1.2", "", ""},
      {testing::TlsVersion::k13, "", "TLSv1.3", "", ""},
      {testing::TlsVersion::k12, "h2,http/1.1", "TLSv1.2", "h2", ""},
      {testing::TlsVersion::k13, "http/1.1,h2", "TLSv1.3", "h2", ""},  // the server's preference
      {testing::TlsVersion::k13, "http/1.1", "TLSv1.3", "http/1.1", ""},
      // An unknown protocol alone: the handshake goes on without ALPN (HTTP/1.1).
      {testing::TlsVersion::k13, "spdy/3", "TLSv1.3", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantVersion + " " + c.alpn + " " + c.wantError);
    auto got = testing::ProbeTLS((*server)->Port(), pki_->CAFile(), c.version, c.alpn);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Text(), HasSubstr(c.wantError));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->version, c.wantVersion);
    EXPECT_EQ(got->alpn, c.wantAlpn);
  }
}

}  // namespace
}  // namespace vantor::http
