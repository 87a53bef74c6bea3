// libFuzzer entry for addresses from outside: the input is a return address checked against a
// fixed set of the firewall's names (the sign-in entry's check), a host name normalised and
// added to a set, a hosts file's text, and the app and relay addresses that setup accepts.
// Nothing may crash, leak or read out of bounds; an accepted return address is http or https
// and names a member of the set; a name added to a set is then found in it; accepted app and
// relay addresses are https and lower case, the app address with the required port.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/common.h"
#include "integrations/bridge/hosts.h"
#include "integrations/opnsense/cmd/vantor-opnsense/cli.h"
#include "integrations/opnsense/cmd/vantor-opnsense/server.h"

using namespace vantor;

namespace {

const bridge::Names& firewallNames() {
  static const bridge::Names names = [] {
    bridge::Names n;
    n.Add({"fw.example.com", "localhost", "192.0.2.1", "::1", "2001:db8::1", "fe80::1", "[::1]"});
    return n;
  }();
  return names;
}

bool lowerCase(std::string_view s) {
  for (unsigned char c : s) {
    if (std::isupper(c)) return false;
  }
  return true;
}

void checkReturnAddress(std::string_view raw) {
  auto u = firewallNames().URL(raw);
  if (!u) return;
  VT_CHECK(u->Scheme == "http" || u->Scheme == "https");
  std::string_view host = u->Host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  VT_CHECK(firewallNames().Contains(host));
  (void)opnsense::urlPort(*u);
}

void checkSetupAddresses(std::string_view text) {
  if (auto app = opnsense::AppURL(text, 7443)) {
    VT_CHECK(app->starts_with("https://") && app->ends_with(":7443") && lowerCase(*app));
  }
  if (auto relay = opnsense::RelayOrigin(text)) {
    VT_CHECK(relay->empty() || (relay->starts_with("https://") && lowerCase(*relay)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::AsText(data, size);
  checkReturnAddress(in);
  bridge::Names added;
  added.Add(in);
  VT_CHECK(bridge::norm(in).empty() ? added.size() == 0 : added.Contains(in));
  (void)bridge::HostsFileNames(in, "127.0.0.1");
  checkSetupAddresses(in);
  return 0;
}
