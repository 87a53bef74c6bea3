// libFuzzer entry for the settings file config.json: the input is written as the file and read
// by loadConfig, and the addresses it holds go through the checks setup applies to them. Nothing
// may crash, leak or read out of bounds; loaded settings always name a provider, and settings
// that were read must save as JSON that reads back into settings saving the same JSON.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/common.h"
#include "integrations/opnsense/cmd/vantor-opnsense/cli.h"
#include "integrations/opnsense/cmd/vantor-opnsense/config.h"
#include "lib/base/files.h"
#include "lib/base/json.h"

using namespace vantor;

namespace {

void checkRoundTrip(const opnsense::config& c) {
  std::string written = json::Marshal(opnsense::ToJSON(c), 2);
  auto v = json::Parse(written);
  VT_CHECK(v.ok());
  opnsense::config again;
  VT_CHECK(opnsense::FromJSON(*v, again).ok());
  VT_CHECK(json::Marshal(opnsense::ToJSON(again), 2) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SilenceLogs();
  const std::string& dir = fuzz::ScratchDir();
  VT_CHECK(WriteFile(JoinPath(dir, "config.json"), fuzz::AsText(data, size)).ok());
  auto c = opnsense::loadConfig(dir);
  if (!c) return 0;
  VT_CHECK(!c->Providers.empty());
  checkRoundTrip(*c);
  (void)opnsense::RelayOrigin(c->relay());
  (void)opnsense::AppURL(c->AppURL, 7443);
  return 0;
}
