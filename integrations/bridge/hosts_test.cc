#include "integrations/bridge/hosts.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "lib/base/strings.h"

namespace vantor::bridge {
namespace {

using namespace std::chrono_literals;

TEST(Norm, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"LocalHost.", "localhost"},
      {"::FFFF:192.0.2.1", "192.0.2.1"},
      {"[::1]", "[::1]"},  // brackets are the business of URL
      {".", ""},
      {"", ""},
      {"a..", "a."},  // catches stripping every trailing dot
      {"10.0.0.1.", "10.0.0.1"},
      {"2001:0DB8:0:0:0:0:0:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal zero runs
      {"2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::"},      // the longest zero run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"0:0:0:0:0:0:0:0", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"1::", "1::"},
      {"::1.2.3.4", "::102:304"},  // catches inet_ntop's dotted form of zero-prefixed addresses
      {"::ffff:0.0.0.0", "0.0.0.0"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      // Not addresses: kept as lower-cased names.
      {"010.0.0.1", "010.0.0.1"},  // catches reading a leading zero as decimal (or octal)
      {"::FFFF:10.0.0.01", "::ffff:10.0.0.01"},
      {"fe80::1%EM0", "fe80::1%em0"},  // a zone makes it a name
      {"1.2.3", "1.2.3"},
      {"1.2.3.256", "1.2.3.256"},
      {std::string("127.0.0.1\0x", 11), std::string("127.0.0.1\0x", 11)},  // catches C-string cut
      {"\u212Aa", "\u212Aa"},  // ASCII only: the Kelvin sign must not fold to "k"
      {"FW.Example.ORG", "fw.example.org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(norm(c.in), c.want);
  }
}

TEST(NamesTest, AddAndListInByteOrder) {
  Names n;
  n.Add({"b", "a", "10.0.0.1"});
  n.Add("A.");  // the same member as "a"
  n.Add(".");   // empty after normalisation: never a member
  n.Add("");
  EXPECT_EQ(n.List(), (std::vector<std::string>{"10.0.0.1", "a", "b"}));
  EXPECT_TRUE(n.Contains("B."));
  EXPECT_FALSE(n.Contains(""));
}

// The parts in one line: scheme|host|port|path, then "|?query" and "|#fragment" when present.
std::string show(const URLParts& p) {
  std::string out = p.Scheme + "|" + p.Host + "|" + p.Port + "|" + p.Path;
  if (p.HasQuery) out += "|?" + p.Query;
  if (p.HasFragment) out += "|#" + p.Fragment;
  return out;
}

TEST(NamesTest, URL) {
  Names n;
  n.Add({"localhost", "::1", "fw.example.org", "::ffff:192.0.2.1", "x%41"});
  struct Case {
    std::string raw, want;  // want "" for refused
  } cases[] = {
      {"https://[::1]:7443/api/vantor/auth/callback", "https|[::1]|7443|/api/vantor/auth/callback"},
      {"https://LOCALHOST/x", "https|LOCALHOST||/x"},
      {"https://localhost./x", "https|localhost.||/x"},
      {"HTTPS://localhost", "https|localhost||"},
      {"http://[0:0:0:0:0:0:0:1]:/", "http|[0:0:0:0:0:0:0:1]||/"},
      {"https://192.0.2.1/", "https|192.0.2.1||/"},
      {"https://[::ffff:c000:201]/", "https|[::ffff:c000:201]||/"},
      {"https://fw.example.org:443/a%2Fb?x=%41#f%20", "https|fw.example.org|443|/a/b|?x=%41|#f%20"},
      {"https://localhost/cb?#", "https|localhost||/cb|?|#"},
      // Refused; each names the fault it catches.
      {"https://user@localhost/", ""},               // user information accepted
      {"https://user:pw@localhost/", ""},            // user and password accepted
      {"https://@localhost/", ""},                   // empty user information accepted
      {"https://localhost:7443@evil.example/", ""},  // host read before "@"
      {"ftp://localhost/", ""},                      // any scheme accepted
      {"https:localhost", ""},                       // opaque form read as a host
      {"https:/localhost/cb", ""},                   // path read as a host
      {"https:///cb", ""},                           // empty host accepted
      {"//localhost/cb", ""},                        // relative reference accepted
      {"/cb", ""},
      {"", ""},
      {"https://evil.example/", ""},              // host not checked
      {"https://localhost.evil.example/", ""},    // prefix match
      {"https://evil.example#@localhost/", ""},   // host taken after "#"
      {"https://evil.example\\@localhost/", ""},  // backslash as separator
      {"https://local%68ost/", ""},               // escapes decoded: a browser reads "localhost"
      {"https://x%41/", ""},        // escapes compared as written: a browser reads "xa"
      {"https://[::1%25lo]/", ""},  // zone of an IPv6 literal
      {"https://[v1.x]/", ""},
      {"https://localhost /", ""},
      {"https://127.0.0.1/", ""},  // an address that is not a member
      {"https://[::2]/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    std::optional<URLParts> got = n.URL(c.raw);
    EXPECT_EQ(got ? show(*got) : "", c.want);
  }
}

TEST(LocalTest, MaskedAddressesAndHostName) {
  std::vector<IfAddr> addrs = {
      {"127.0.0.1", 8},
      {"::1", 128},
      {"FE80::1", 64},
      {"192.0.2.9", std::nullopt},  // catches taking an entry of another kind
      {"not-an-address", 24},       // catches taking a non-address as a name
      {"::ffff:198.51.100.7", 96},
  };
  EXPECT_EQ(Local(addrs, "FW.").List(),
            (std::vector<std::string>{"127.0.0.1", "198.51.100.7", "::1", "fe80::1", "fw"}));
  EXPECT_EQ(Local({}, "").List(), std::vector<std::string>{});
}

// True when this machine can bind the address, that is when an interface carries it.
bool carried(int family, const void* addr) {
  int fd = socket(family, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_addr = *static_cast<const in_addr*>(addr);
    len = sizeof *sin;
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = *static_cast<const in6_addr*>(addr);
    len = sizeof *sin6;
  }
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  close(fd);
  return ok;
}

TEST(OwnTest, HoldsLoopbackAndHostName) {
  in_addr v4{htonl(INADDR_LOOPBACK)};
  Names own = Own();
  EXPECT_EQ(own.Contains("127.0.0.1"), carried(AF_INET, &v4));
  EXPECT_EQ(own.Contains("::1"), carried(AF_INET6, &in6addr_loopback));
  char host[257] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_TRUE(own.Contains(host)) << host;

  Result<std::vector<IfAddr>> addrs = InterfaceAddrs();
  ASSERT_TRUE(addrs.ok()) << addrs.error().Text();
  for (const IfAddr& a : *addrs) {
    SCOPED_TRACE(a.IP);
    EXPECT_EQ(norm(a.IP), a.IP);  // already canonical, without zone
    ASSERT_TRUE(a.PrefixLen.has_value());
    EXPECT_LE(*a.PrefixLen, a.IP.find(':') == std::string::npos ? 32 : 128);
  }
}

TEST(HostsFileNamesTest, Table) {
  const std::string text =
      "# comment 10.0.0.1 no\n"
      "127.0.0.1\tlocalhost   loopback # trailing comment\n"
      "127.0.0.10 notme\n"
      "#127.0.0.1 commented\n"
      "::1 ip6-localhost\n"
      "0:0:0:0:0:0:0:1 six\n"
      "10.0.0.1\n"
      "127.0.0.1 again";
  struct Case {
    std::string ip;
    std::vector<std::string> want;
  } cases[] = {
      {"127.0.0.1", {"localhost", "loopback", "again"}},  // catches prefix matches and comments
      {"::1", {"ip6-localhost", "six"}},                  // addresses compared in normal form
      {"10.0.0.1", {}},                                   // a line without names
      {"10.0.0.2", {}},
      {"localhost", {}},  // not an address
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(HostsFileNames(text, c.ip), c.want);
  }
}

TEST(AddReverseTest, FindsLocalhostInHostsFile) {
  Names n;
  n.Add("127.0.0.1");
  n.AddReverse();
  EXPECT_TRUE(n.Contains("localhost")) << Join(n.List(), " ");
}

// A lookup that records its calls and answers from a table.
struct FakeResolver {
  std::mutex mu;
  std::vector<std::string> asked;
  std::map<std::string, std::vector<std::string>> answers;
};

TEST(AddReverseTest, LooksUpEachNonLinkLocalAddressOnce) {
  auto fake = std::make_shared<FakeResolver>();
  fake->answers = {{"10.0.0.1", {"FW.Example.", "10.9.9.9"}}, {"::1", {"ip6-localhost"}}};
  Names n;
  n.Add({"10.0.0.1", "169.254.1.1", "fe80::1", "febf::1", "fec0::1", "::1", "a-name"});
  n.AddReverse({.Lookup = [fake](const std::string& ip) {
    std::lock_guard lock(fake->mu);
    fake->asked.push_back(ip);
    return fake->answers[ip];
  }});
  std::sort(fake->asked.begin(), fake->asked.end());
  // Link-local addresses and names are not looked up; 10.9.9.9, found during the walk, is not
  // looked up itself.
  EXPECT_EQ(fake->asked, (std::vector<std::string>{"10.0.0.1", "::1", "fec0::1"}));
  for (std::string want : {"fw.example", "10.9.9.9", "ip6-localhost"}) {
    EXPECT_TRUE(n.Contains(want)) << want;
  }
}

// A lookup that blocks until released; counts lookups in flight.
struct GateResolver {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int inFlight = 0, maxInFlight = 0, finished = 0;
};

TEST(AddReverseTest, ReturnsByDeadlineAndDropsLateNames) {
  auto gate = std::make_shared<GateResolver>();
  auto lookup = [gate](const std::string& ip) -> std::vector<std::string> {
    if (ip == "10.0.0.1") return {"fast"};
    std::unique_lock lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->open; });
    ++gate->finished;
    gate->cv.notify_all();
    return {"late"};
  };
  Names n;
  n.Add({"10.0.0.1", "10.0.0.2"});
  // The blocked lookup would hold the call for ever: the call must come back on its own.
  std::promise<void> returned;
  std::thread caller([&] {
    n.AddReverse({.Lookup = lookup, .Deadline = 500ms});
    returned.set_value();
  });
  bool inTime = returned.get_future().wait_for(60s) == std::future_status::ready;
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
  }
  caller.join();
  ASSERT_TRUE(inTime) << "AddReverse waited for the blocked lookup";
  EXPECT_TRUE(n.Contains("fast"));
  std::unique_lock lock(gate->mu);
  gate->cv.wait(lock, [&] { return gate->finished == 1; });
  EXPECT_FALSE(n.Contains("late"));  // found after the deadline
}

TEST(AddReverseTest, BoundsConcurrentLookups) {
  auto gate = std::make_shared<GateResolver>();
  auto lookup = [gate](const std::string&) -> std::vector<std::string> {
    std::unique_lock lock(gate->mu);
    gate->maxInFlight = std::max(gate->maxInFlight, ++gate->inFlight);
    lock.unlock();
    std::this_thread::sleep_for(20ms);  // lets unbounded workers overlap
    lock.lock();
    --gate->inFlight;
    return {};
  };
  Names n;
  for (int i = 1; i <= 8; ++i) n.Add("10.0.0." + std::to_string(i));
  n.AddReverse({.Lookup = lookup, .Deadline = 10s, .MaxParallel = 2});
  std::lock_guard lock(gate->mu);
  EXPECT_LE(gate->maxInFlight, 2);  // catches a thread per address
  EXPECT_EQ(gate->inFlight, 0);     // all eight finished within the generous deadline
}

Names namesOf(std::initializer_list<std::string_view> list) {
  Names n;
  n.Add(list);
  return n;
}

TEST(HostsTest, FirstCollectionOnCallerThenSet) {
  int calls = 0;
  std::thread::id collectedOn;
  std::unique_ptr<Hosts> h = NewHosts([&] {
    ++calls;
    collectedOn = std::this_thread::get_id();
    return namesOf({"fw", "10.0.0.1"});
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(collectedOn, std::this_thread::get_id());
  EXPECT_EQ(h->List(), (std::vector<std::string>{"10.0.0.1", "fw"}));
  EXPECT_TRUE(h->URL("https://FW/cb"));

  std::shared_ptr<const Names> before = h->Current();
  h->Set(namesOf({"other"}));
  EXPECT_FALSE(h->URL("https://fw/cb"));
  EXPECT_TRUE(h->URL("https://other/cb"));
  EXPECT_EQ(h->List(), std::vector<std::string>{"other"});
  EXPECT_EQ(before->List(), (std::vector<std::string>{"10.0.0.1", "fw"}));  // never changed
  EXPECT_EQ(calls, 1);                                                      // Set does not collect
}

// A collect function whose calls the test can wait for.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;

  Names collect() {
    std::lock_guard lock(mu);
    ++calls;
    cv.notify_all();
    return namesOf({"gen-" + std::to_string(calls)});
  }
  // Waits until at least n calls; false after a minute (a hung Keep, not a timing check).
  bool waitFor(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return calls >= n; });
  }
};

TEST(HostsTest, KeepRefreshesUntilStopped) {
  Counter counter;
  std::unique_ptr<Hosts> h = NewHosts([&] { return counter.collect(); });
  std::jthread keeper([&](const std::stop_token& stop) { h->Keep(5ms, stop); });
  ASSERT_TRUE(counter.waitFor(4));
  keeper.request_stop();
  keeper.join();
  std::lock_guard lock(counter.mu);
  EXPECT_EQ(h->List(), std::vector<std::string>{"gen-" + std::to_string(counter.calls)});
}

TEST(HostsTest, KeepWithoutPositiveIntervalNeverRefreshes) {
  for (std::chrono::milliseconds interval : {0ms, -5ms}) {
    SCOPED_TRACE(interval.count());
    Counter counter;
    std::unique_ptr<Hosts> h = NewHosts([&] { return counter.collect(); });
    std::jthread keeper([&](const std::stop_token& stop) { h->Keep(interval, stop); });
    std::this_thread::sleep_for(50ms);  // a zero interval taken as a beat would spin meanwhile
    keeper.request_stop();
    keeper.join();
    std::lock_guard lock(counter.mu);
    EXPECT_EQ(counter.calls, 1);  // only the first collection
  }
}

TEST(HostsTest, KeepReturnsAtOnceWhenAlreadyStopped) {
  Counter counter;
  std::unique_ptr<Hosts> h = NewHosts([&] { return counter.collect(); });
  std::stop_source stopped;
  stopped.request_stop();
  h->Keep(1h, stopped.get_token());
  h->Keep(0ms, stopped.get_token());
  EXPECT_EQ(counter.calls, 1);
}

// Readers must always see one whole set while the writer swaps: run under the sanitizers.
TEST(HostsTest, ConcurrentReadersWhileSetSwaps) {
  auto family = [](const std::string& prefix) {
    Names n;
    n.Add("fw");
    for (int i = 0; i < 40; ++i) n.Add(prefix + std::to_string(i));
    return n;
  };
  std::unique_ptr<Hosts> h = NewHosts([&] { return family("x"); });
  std::atomic<bool> done = false;
  std::atomic<int> torn = 0, refused = 0;
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        std::vector<std::string> list = h->List();
        bool whole = list.size() == 41 && list[0] == "fw" &&
                     std::all_of(list.begin() + 1, list.end(),
                                 [&](const std::string& s) { return s[0] == list[1][0]; });
        if (!whole) ++torn;
        if (!h->URL("https://fw/")) ++refused;
      }
    });
  }
  for (int i = 0; i < 300; ++i) h->Set(family(i % 2 ? "x" : "y"));
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(refused.load(), 0);
}

}  // namespace
}  // namespace vantor::bridge
