#include "integrations/opnsense/cmd/vantor-opnsense/opnsense.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "lib/base/files.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "standins/opnsense_root.h"

namespace vantor::opnsense {
namespace {

// OPNsense's own sample configuration.
std::string sample() {
  standins::SandboxOptions opts;
  opts.hostname = "OPNsense";
  opts.domain = "localdomain";
  return standins::ConfigXML(opts);
}

// The sample with extra users added to its <system> section.
std::string withUsers(const std::string& users) {
  std::string xml = sample();
  size_t at = xml.find("    <nextuid>");
  VT_CHECK(at != std::string::npos);
  return xml.insert(at, users);
}

std::string user(const std::string& name, const std::string& email, const std::string& extra = "") {
  return "    <user>\n      <name>" + name + "</name>\n      <email>" + email + "</email>\n" +
         extra + "    </user>\n";
}

// Runs the body with the local zone fixed to UTC+5 (a POSIX zone needs no zone database).
// NOLINTBEGIN(concurrency-mt-unsafe): the zone changes while the test runs no other thread
class LocalZone {
 public:
  LocalZone() {
    const char* old = std::getenv("TZ");
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    setenv("TZ", "XST-5", 1);
    tzset();
  }
  ~LocalZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};
// NOLINTEND(concurrency-mt-unsafe)

SysTime at(const std::string& rfc3339) { return ParseRFC3339(rfc3339)->t; }

TEST(ReadConfig, TheRealSample) {
  Result<opnConfig> c = parseConfig(sample());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->System.Hostname, "OPNsense");
  EXPECT_EQ(c->System.Domain, "localdomain");
  EXPECT_EQ(c->System.WebGUI.Protocol, "https");
  EXPECT_EQ(c->System.WebGUI.Port, "");
  EXPECT_EQ(c->webPort(), "443");
  ASSERT_EQ(c->System.Users.size(), 1u);
  EXPECT_EQ(c->System.Users[0].Name, "root");
  EXPECT_EQ(c->System.Users[0].Email, "");
}

TEST(ReadConfig, ValuesAreNotTrimmedAndCDATACounts) {
  std::string xml =
      "<opnsense><system><hostname> fw </hostname><webgui><protocol>http</protocol>"
      "<althostnames>a.example b.example</althostnames></webgui>"
      "<user><name><![CDATA[alice]]></name><email> Alice@Example.org </email></user>"
      "</system></opnsense>";
  opnConfig c = *parseConfig(xml);
  EXPECT_EQ(c.System.Hostname, " fw ");
  EXPECT_EQ(c.System.WebGUI.AltHostnames, "a.example b.example");
  EXPECT_EQ(c.System.Users[0].Name, "alice");
  EXPECT_EQ(c.System.Users[0].Email, " Alice@Example.org ");
  EXPECT_EQ(c.webPort(), "80");
}

TEST(ReadConfig, Failures) {
  EXPECT_FALSE(parseConfig("").ok());
  EXPECT_FALSE(parseConfig("<opnsense><system></opnsense>").ok());
  EXPECT_EQ(parseConfig("not xml at all").ok(), false);
  Result<opnConfig> missing = readConfig("/nonexistent-root/");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(),
            "open /nonexistent-root/conf/config.xml: no such file or directory");
}

TEST(WebPort, Rules) {
  struct Case {
    std::string protocol, port, want;
  } cases[] = {
      {"https", "", "443"},      {"http", "", "80"},
      {"HTTP", "", "443"},  // "http" is case-sensitive
      {"https", "8443", "8443"}, {"http", "8080", "8080"},
      {"", "", "443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol + ":" + c.port);
    opnConfig cfg;
    cfg.System.WebGUI.Protocol = c.protocol;
    cfg.System.WebGUI.Port = c.port;
    EXPECT_EQ(cfg.webPort(), c.want);
  }
}

TEST(Account, Matching) {
  opnConfig c = *parseConfig(
      withUsers(user("alice", "  alice@example.org ") + user("bob", "Shared@Example.org") +
                user("carol", "shared@example.org") + user("admin2", "ops@example.org") +
                user("\xc3\xa9lodie", "elodie@example.org") + user("", "noname@example.org") +
                user("  ", "blank@example.org")));
  std::vector<std::string> warnings;
  log::Sink old = log::SetSink([&](std::string_view l) { warnings.emplace_back(l); });
  SysTime now = Now();
  struct Case {
    std::string q, name;
    bool active;
  } cases[] = {
      {"alice@example.org", "alice", true},      // email with surrounding blanks in the file
      {"ALICE@EXAMPLE.ORG", "alice", true},      // case-insensitive
      {"ROOT", "root", true},                    // a login name matches like an email
      {"\xc3\x89LODIE", "\xc3\xa9lodie", true},  // Unicode case folding
      {"shared@example.org", "", false},         // two users differ only in letter case
      {"nobody@example.org", "", false},
      // A user entry without a login name is no account to sign in as.
      {"noname@example.org", "", false},
      {"blank@example.org", "", false},
      // An empty query matches nobody, although users without an email have an empty one.
      {"", "", false},
      {"  ", "", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.q);
    auto [name, active] = c.account(k.q, now);
    EXPECT_EQ(name, k.name);
    EXPECT_EQ(active, k.active);
  }
  log::SetSink(std::move(old));
  int ambiguous = 0;
  for (const std::string& w : warnings) {
    ambiguous +=
        w.find("WARN several users have this email email=shared@example.org") != std::string::npos;
  }
  EXPECT_GE(ambiguous, 1);
}

TEST(Account, DisabledAndExpiry) {
  LocalZone zone;
  struct Case {
    std::string extra;
    std::string now;
    bool active;
  } cases[] = {
      {"", "2026-06-01T00:00:00Z", true},
      {"<disabled>0</disabled>", "2026-06-01T00:00:00Z", true},
      {"<disabled>1</disabled>", "2026-06-01T00:00:00Z", false},
      {"<disabled>yes</disabled>", "2026-06-01T00:00:00Z", false},
      {"<disabled>true</disabled>", "2026-06-01T00:00:00Z", false},
      // The whole expiry day counts, in local time (UTC+5 here).
      {"<expires>12/31/2026</expires>", "2026-12-31T23:59:59+05:00", true},
      {"<expires>12/31/2026</expires>", "2027-01-01T00:00:00+05:00", true},  // exactly midnight
      {"<expires>12/31/2026</expires>", "2027-01-01T00:00:00.000000001+05:00", false},
      {"<expires>12/31/2026</expires>", "2026-12-31T23:30:00Z",
       false},  // already 1 January locally
      {"<expires>02/28/2026</expires>", "2026-03-01T00:00:00+05:00", true},
      {"<expires>1/5/2026</expires>", "2025-01-01T00:00:00Z", false},    // not two-digit: inactive
      {"<expires>02/30/2026</expires>", "2025-01-01T00:00:00Z", false},  // no such day
      {"<expires>12/31/2026 </expires>", "2025-01-01T00:00:00Z", false},
      // Days outside the clock's range: converting them overflowed and wrapped, so a long-past
      // expiry read as a future one (an expired user let in) and a far-future one as past.
      {"<expires>01/01/1000</expires>", "2026-06-01T00:00:00Z", false},
      {"<expires>01/01/1677</expires>", "2026-06-01T00:00:00Z", false},
      {"<expires>12/31/2262</expires>", "2026-06-01T00:00:00Z", true},
      {"<expires>12/31/4046</expires>", "2026-06-01T00:00:00Z", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra + " at " + c.now);
    opnConfig cfg =
        *parseConfig(withUsers(user("dave", "dave@example.org", "      " + c.extra + "\n")));
    auto [name, active] = cfg.account("dave@example.org", at(c.now));
    EXPECT_EQ(name, "dave");  // the name is returned in every case
    EXPECT_EQ(active, c.active);
  }
}

}  // namespace
}  // namespace vantor::opnsense
