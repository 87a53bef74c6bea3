#include "integrations/bridge/hosts.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "lib/base/files.h"
#include "lib/base/strings.h"

namespace vantor::bridge {
namespace {

// An IP address in binary: 4 bytes for IPv4, 16 for IPv6.
struct IP {
  bool v4 = false;
  std::array<unsigned char, 16> b{};
};

bool isMapped(const IP& ip) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return !ip.v4 && std::memcmp(ip.b.data(), kPrefix, sizeof kPrefix) == 0;
}

// IPv4 parts with a leading zero ("10.0.0.01") are refused: some parsers read them as octal, so
// such a text is a name here, never an address. The dotted part may end an IPv6 text.
bool hasLeadingZero(std::string_view text) {
  size_t colon = text.rfind(':');
  std::string_view dotted = colon == std::string_view::npos ? text : text.substr(colon + 1);
  if (dotted.find('.') == std::string_view::npos) return false;
  for (size_t start = 0; start <= dotted.size();) {
    size_t end = std::min(dotted.find('.', start), dotted.size());
    if (end - start > 1 && dotted[start] == '0') return true;
    start = end + 1;
  }
  return false;
}

// A textual IPv4 or IPv6 address without zone or brackets; none for anything else.
std::optional<IP> parseIP(std::string_view text) {
  // inet_pton reads a C string: an embedded NUL would cut "127.0.0.1\0x" down to an address.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN ||
      text.find('\0') != std::string_view::npos || hasLeadingZero(text)) {
    return std::nullopt;
  }
  std::string s(text);
  IP ip;
  bool v6 = s.find(':') != std::string::npos;
  if (inet_pton(v6 ? AF_INET6 : AF_INET, s.c_str(), ip.b.data()) != 1) return std::nullopt;
  ip.v4 = !v6;
  return ip;
}

std::string dotted(const unsigned char* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

// Canonical text: dotted decimal for IPv4 and IPv4-mapped IPv6; otherwise hexadecimal groups in
// lower case without leading zeros, the first longest run of two or more zero groups as "::".
// Written here rather than with inet_ntop, which prints other addresses with a zero prefix in
// dotted form too ("::1.2.3.4") and differs between systems.
std::string formatIP(const IP& ip) {
  if (ip.v4) return dotted(ip.b.data());
  if (isMapped(ip)) return dotted(ip.b.data() + 12);
  std::array<unsigned, 8> g{};
  for (size_t i = 0; i < 8; ++i) g[i] = unsigned(ip.b[2 * i]) << 8 | ip.b[2 * i + 1];
  size_t bestStart = 8, bestLen = 1;
  for (size_t i = 0; i < 8;) {
    size_t j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen) bestStart = i, bestLen = j - i;
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = (g[i] >> shift) & 0xf;
      if (started || digit != 0 || shift == 0) out += kHex[digit], started = true;
    }
  }
  return out;
}

// 169.254.0.0/16 and fe80::/10.
bool linkLocalUnicast(const IP& ip) {
  if (ip.v4) return ip.b[0] == 169 && ip.b[1] == 254;
  return ip.b[0] == 0xfe && (ip.b[1] & 0xc0) == 0x80;
}

// The shared state of one AddReverse call and its workers. The caller leaves at the deadline and
// sets `closed`; workers still inside a lookup keep the state alive and drop what they find.
struct reverseRun {
  std::mutex mu;
  std::condition_variable done;
  std::deque<std::string> queue;  // addresses not yet taken by a worker
  std::vector<std::string> found;
  int running = 0;
  bool closed = false;
};

void reverseWorker(const std::shared_ptr<reverseRun>& run, const ReverseLookup& lookup) {
  std::unique_lock lock(run->mu);
  while (!run->closed && !run->queue.empty()) {
    std::string ip = std::move(run->queue.front());
    run->queue.pop_front();
    lock.unlock();
    std::vector<std::string> names = lookup(ip);
    lock.lock();
    if (run->closed) break;
    for (std::string& n : names) run->found.push_back(std::move(n));
  }
  --run->running;
  run->done.notify_all();
}

// The addresses of a set worth a reverse lookup.
std::deque<std::string> reverseCandidates(const std::vector<std::string>& members) {
  std::deque<std::string> out;
  for (const std::string& m : members) {
    std::optional<IP> ip = parseIP(m);
    if (ip && !linkLocalUnicast(*ip)) out.push_back(m);
  }
  return out;
}

// Prefix length of a netmask sockaddr of the given family; the full length when there is none.
int prefixLen(const sockaddr* mask, int family) {
  if (mask == nullptr || mask->sa_family != family) return family == AF_INET ? 32 : 128;
  const unsigned char* b;
  size_t n;
  if (family == AF_INET) {
    b = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else {
    b = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += std::popcount(b[i]);
  return bits;
}

std::optional<IfAddr> ifAddrOf(const ifaddrs& ifa) {
  if (ifa.ifa_addr == nullptr) return std::nullopt;
  int family = ifa.ifa_addr->sa_family;
  IP ip;
  if (family == AF_INET) {
    ip.v4 = true;
    std::memcpy(ip.b.data(), &reinterpret_cast<const sockaddr_in*>(ifa.ifa_addr)->sin_addr, 4);
  } else if (family == AF_INET6) {
    std::memcpy(ip.b.data(), reinterpret_cast<const sockaddr_in6*>(ifa.ifa_addr)->sin6_addr.s6_addr,
                16);
    // BSD kernels carry the interface index inside link-local addresses (fe80:<index>::...);
    // the address itself has zeros there.
    if (ip.b[0] == 0xfe && (ip.b[1] & 0xc0) == 0x80) ip.b[2] = ip.b[3] = 0;
  } else {
    return std::nullopt;
  }
  return IfAddr{formatIP(ip), prefixLen(ifa.ifa_netmask, family)};
}

std::string hostName() {
  char buf[256 + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

std::string norm(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string lower = AsciiLower(name);
  if (std::optional<IP> ip = parseIP(lower)) return formatIP(*ip);
  return lower;
}

void Names::Add(std::string_view name) {
  std::string n = norm(name);
  if (!n.empty()) set_.insert(std::move(n));
}

void Names::Add(std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) Add(n);
}

std::vector<std::string> Names::List() const { return {set_.begin(), set_.end()}; }

std::optional<URLParts> Names::URL(std::string_view raw) const {
  boost::system::result<boost::urls::url_view> parsed = boost::urls::parse_uri(raw);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  std::string scheme = AsciiLower(u.scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  // Without an authority the URL is opaque ("https:localhost") or has no host at all.
  if (!u.has_authority() || u.has_userinfo()) return std::nullopt;
  std::string_view host = u.encoded_host_address();
  if (host.empty() || host.find('%') != std::string_view::npos) return std::nullopt;
  if (set_.find(norm(host)) == set_.end()) return std::nullopt;
  URLParts p;
  p.Scheme = std::move(scheme);
  p.Host = u.encoded_host();
  p.Port = u.port();
  p.Path = u.path();
  p.HasQuery = u.has_query();
  p.Query = u.encoded_query();
  p.HasFragment = u.has_fragment();
  p.Fragment = u.encoded_fragment();
  return p;
}

void Names::AddReverse(const ReverseOptions& options) {
  auto deadline = std::chrono::steady_clock::now() + options.Deadline;
  auto run = std::make_shared<reverseRun>();
  run->queue = reverseCandidates(List());
  if (run->queue.empty() || !options.Lookup || options.MaxParallel <= 0) return;
  int workers = std::min<int>(options.MaxParallel, int(run->queue.size()));
  std::unique_lock lock(run->mu);
  for (int i = 0; i < workers; ++i) {
    try {
      std::thread(reverseWorker, run, options.Lookup).detach();
      ++run->running;
    } catch (const std::system_error&) {
      break;  // no more threads now: the started ones take the whole queue
    }
  }
  run->done.wait_until(lock, deadline, [&] { return run->running == 0; });
  run->closed = true;
  std::vector<std::string> found = std::move(run->found);
  lock.unlock();
  for (const std::string& name : found) Add(name);
}

std::vector<std::string> HostsFileNames(std::string_view text, std::string_view ip) {
  std::vector<std::string> names;
  std::optional<IP> want = parseIP(ip);
  if (!want) return names;
  std::string canonical = formatIP(*want);
  for (size_t start = 0; start < text.size();) {
    size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    line = line.substr(0, line.find('#'));
    std::vector<std::string> words = Fields(line);
    if (words.size() < 2) continue;
    std::optional<IP> addr = parseIP(words[0]);
    if (!addr || formatIP(*addr) != canonical) continue;
    names.insert(names.end(), words.begin() + 1, words.end());
  }
  return names;
}

std::vector<std::string> SystemReverse(const std::string& ip) {
  std::optional<IP> addr = parseIP(ip);
  if (!addr) return {};
  if (Result<std::string> hosts = ReadFile("/etc/hosts")) {
    std::vector<std::string> names = HostsFileNames(*hosts, ip);
    if (!names.empty()) return names;
  }
  sockaddr_storage ss{};
  socklen_t len;
  if (addr->v4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    std::memcpy(&sin->sin_addr, addr->b.data(), 4);
    len = sizeof *sin;
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    std::memcpy(sin6->sin6_addr.s6_addr, addr->b.data(), 16);
    len = sizeof *sin6;
  }
  char host[NI_MAXHOST] = {};
  if (getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr, 0,
                  NI_NAMEREQD) != 0) {
    return {};
  }
  return {host};
}

Names Local(const std::vector<IfAddr>& addresses, std::string_view hostName) {
  Names names;
  for (const IfAddr& a : addresses) {
    if (a.PrefixLen && parseIP(a.IP)) names.Add(a.IP);
  }
  names.Add(hostName);
  return names;
}

Result<std::vector<IfAddr>> InterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Error("getifaddrs: " + ErrnoText(errno));
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, freeifaddrs);
  std::vector<IfAddr> out;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (std::optional<IfAddr> a = ifAddrOf(*ifa)) out.push_back(std::move(*a));
  }
  return out;
}

Names Own() {
  Result<std::vector<IfAddr>> addrs = InterfaceAddrs();
  return Local(addrs ? *addrs : std::vector<IfAddr>{}, hostName());
}

Hosts::Hosts(Collect collect)
    : collect_(std::move(collect)), cur_(std::make_shared<const Names>(collect_())) {}

void Hosts::Keep(std::chrono::milliseconds interval) {
  Keep(interval, std::stop_token{});
  std::abort();  // unreachable: without a stop source the loop never ends
}

void Hosts::Keep(std::chrono::milliseconds interval, const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  if (interval <= std::chrono::milliseconds::zero()) {
    cv.wait(lock, stop, [] { return false; });
    return;
  }
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    cv.wait_until(lock, stop, next, [] { return false; });
    if (stop.stop_requested()) return;
    next += interval;
    Set(collect_());
    auto now = std::chrono::steady_clock::now();
    // Beats that passed during the collection: one of them waits and is served at once, the
    // others are dropped; the beat stays on its original phase.
    if (now >= next) next += (now - next) / interval * interval;
  }
}

void Hosts::Set(Names names) {
  std::atomic_store(&cur_, std::make_shared<const Names>(std::move(names)));
}

std::optional<URLParts> Hosts::URL(std::string_view raw) const { return Current()->URL(raw); }

std::vector<std::string> Hosts::List() const { return Current()->List(); }

std::unique_ptr<Hosts> NewHosts(Hosts::Collect collect) {
  return std::make_unique<Hosts>(std::move(collect));
}

}  // namespace vantor::bridge
