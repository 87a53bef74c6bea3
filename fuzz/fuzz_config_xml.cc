// libFuzzer entry for the firewall's config.xml: the input is parsed by parseConfig, and the
// account rule is asked for each user's login name and email and for a fixed address. Nothing
// may crash, leak or read out of bounds; the web GUI port is never empty, and the account rule
// answers only with the login name of a user of the file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/common.h"
#include "integrations/opnsense/cmd/vantor-opnsense/opnsense.h"
#include "lib/base/time.h"

using namespace vantor;

namespace {

void checkAccount(const opnsense::opnConfig& c, std::string_view q, SysTime now) {
  auto [name, active] = c.account(q, now);
  if (name.empty()) {
    VT_CHECK(!active);
    return;
  }
  bool known = false;
  for (const opnsense::opnUser& u : c.System.Users) known = known || u.Name == name;
  VT_CHECK(known);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SilenceLogs();
  auto c = opnsense::parseConfig(fuzz::AsText(data, size));
  if (!c) return 0;
  VT_CHECK(!c->webPort().empty());
  const SysTime now = FromUnixSeconds(1'700'000'000);
  checkAccount(*c, "admin@example.com", now);
  for (const opnsense::opnUser& u : c->System.Users) {
    checkAccount(*c, u.Name, now);
    checkAccount(*c, u.Email, now);
  }
  return 0;
}
