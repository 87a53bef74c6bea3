// The firewall's allowed host names: the set of names and addresses under which this machine can
// be reached (`Names`), the normal form of a name (`norm`), the gatherers of names from the
// interfaces, the host name and reverse DNS (`Local`, `Own`, `AddReverse`), the check that a
// return address points to one of them (`URL`), and the holder that refreshes the set in the
// background (`Hosts`).
//
// `URL` refuses what does not parse as an absolute URL, a scheme other than http or https, an
// empty host, user information (even an empty one, as in "https://@host/"), the opaque form
// ("https:host"), a host written with percent-escapes, and a host that is not in the set.
//
// Threads: a `Names` is a plain value (thread-compatible); once published through `Hosts` it is
// never changed again, and `Hosts` is thread-safe (the current set is swapped atomically; readers
// never wait for a collection).
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace vantor::bridge {

// The normal form of a host name or address: one trailing "." removed, ASCII letters lower-cased,
// and a textual IPv4 or IPv6 address (no zone, no brackets, no leading zeros in IPv4 parts) in
// its canonical text: dotted decimal for IPv4 and for IPv4-mapped IPv6 (::ffff:a.b.c.d), else the
// shortest lower-case IPv6 form with "::" for the longest run of zero groups (the first of equal
// runs; a single zero group is not shortened). "[::1]" stays as it is; "." becomes "".
std::string norm(std::string_view name);

// One address of a network interface: the IP address in text and, for an interface address with a
// network mask, the mask as a prefix length. An entry without a mask is of another kind.
struct IfAddr {
  std::string IP;
  std::optional<int> PrefixLen;
};

// What `URL` gives for an accepted address: the parts that the sign-in entry checks further.
struct URLParts {
  std::string Scheme;        // "http" or "https", lower case
  std::string Host;          // as written, without the port; brackets of an IPv6 literal kept
  std::string Port;          // as written after ":"; empty when there is no port or it is empty
  std::string Path;          // percent-decoded
  bool HasQuery = false;     // a "?" is present (possibly with nothing after it)
  std::string Query;         // the text after "?", still percent-encoded
  bool HasFragment = false;  // a "#" is present
  std::string Fragment;      // the text after "#", still percent-encoded
};

// Reverse lookup of one address (canonical text as `norm` gives it): the names found, in any form
// (`AddReverse` normalises them); empty when none are found. May block; called on worker threads.
using ReverseLookup = std::function<std::vector<std::string>(const std::string& ip)>;

// The system resolver's reverse lookup: the names of ip in the hosts file (/etc/hosts), and when it
// has none, the name of its PTR record (getnameinfo with NI_NAMEREQD). Empty on any failure,
// including an ip that is not an address.
std::vector<std::string> SystemReverse(const std::string& ip);

// The names that a hosts file's text gives for ip: every name on each line whose address equals ip
// once both are in normal form, in file order. Comments ("#" to the end of a line) are ignored.
std::vector<std::string> HostsFileNames(std::string_view text, std::string_view ip);

// How `AddReverse` looks names up: the lookup function, one deadline for all lookups of the call
// together, and the most lookups that run at the same time.
struct ReverseOptions {
  ReverseLookup Lookup = SystemReverse;
  std::chrono::milliseconds Deadline{3000};
  int MaxParallel = 8;
};

// A set of host names and addresses, each in normal form; the empty text is never a member.
class Names {
 public:
  // Adds `norm` of each name that is not empty after normalisation.
  void Add(std::string_view name);
  void Add(std::initializer_list<std::string_view> names);

  // Adds the normal form of the reverse names of every member that is an IP address and not
  // link-local unicast (169.254.0.0/16, fe80::/10), one lookup per address, walking a copy of the
  // set taken at the start. All lookups together stop at the deadline: the call returns by then,
  // and names found later are dropped (a lookup still running finishes on its own thread).
  // Failures are silent: what was found until then stays. Without a lookup function or with
  // MaxParallel <= 0 nothing is looked up.
  void AddReverse(const ReverseOptions& options = {});

  // The parts of raw when it is an absolute http or https URL with a non-empty host, no user
  // information, not opaque, no percent-escapes in the host, and whose host (without port and
  // brackets) in normal form is a member; otherwise none.
  std::optional<URLParts> URL(std::string_view raw) const;

  // All members in ascending byte order.
  std::vector<std::string> List() const;

  // True when norm(name) is a member.
  bool Contains(std::string_view name) const { return set_.count(norm(name)) != 0; }
  size_t size() const { return set_.size(); }

 private:
  std::set<std::string, std::less<>> set_;
};

// A set holding norm of the IP of each entry with a mask (entries without a mask, or whose IP is
// not an IP address, are skipped), and norm(hostName) when that is not empty.
Names Local(const std::vector<IfAddr>& addresses, std::string_view hostName);

// The addresses of all of this machine's network interfaces, loopback and link-local included
// (a link-local IPv6 address without zone). Error: "getifaddrs: <description of errno>".
Result<std::vector<IfAddr>> InterfaceAddrs();

// Local(InterfaceAddrs(), this machine's host name); a source that cannot be read contributes
// nothing.
Names Own();

// The current allowed-host set, refreshed in the background by `Keep`. Readers load the current
// set once per call and never see a partly built set.
class Hosts {
 public:
  using Collect = std::function<Names()>;

  // Calls collect once, now, on the caller's thread, and publishes its result.
  explicit Hosts(Collect collect);
  Hosts(const Hosts&) = delete;
  Hosts& operator=(const Hosts&) = delete;

  // Calls collect and publishes its result on a fixed beat of one interval, first one interval
  // from now. Ticks do not pile up: while a collection runs at most one further tick waits, later
  // ones are dropped. With interval <= 0 it blocks without refreshing. Never returns.
  [[noreturn]] void Keep(std::chrono::milliseconds interval);
  // The same, returning once stop is requested (at once when it already is).
  void Keep(std::chrono::milliseconds interval, const std::stop_token& stop);

  // Publishes names as the current set.
  void Set(Names names);

  // URL and List applied to the current set.
  std::optional<URLParts> URL(std::string_view raw) const;
  std::vector<std::string> List() const;
  // The current set; it never changes, a later Set publishes another one.
  std::shared_ptr<const Names> Current() const { return std::atomic_load(&cur_); }

 private:
  Collect collect_;
  // Read and replaced only through std::atomic_load and std::atomic_store. Not
  // std::atomic<std::shared_ptr>: libc++ lacks it, and libstdc++ 12 releases the internal lock
  // of its load with a relaxed order (a race between a reader and the next store, which
  // ThreadSanitizer reports).
  std::shared_ptr<const Names> cur_;
};

// A holder whose first set is collected now, on the caller's thread.
std::unique_ptr<Hosts> NewHosts(Hosts::Collect collect);

}  // namespace vantor::bridge
