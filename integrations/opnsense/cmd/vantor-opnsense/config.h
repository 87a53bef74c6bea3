// The settings file config.json in the settings folder: the service slug, an optional custom
// sign-in address, the app address and the provider list, and the rule that derives the relay
// address from them. A missing file reads as "not set up"; the provider list is never empty
// after loading. Plain values; thread-compatible.
#pragma once

#include <string>

#include "integrations/bridge/relay.h"
#include "lib/base/error.h"
#include "lib/base/json.h"

namespace vantor::opnsense {

// The settings folder below a root folder: usr/local/etc/vantor-opnsense.
std::string settingsDir(const std::string& root);

struct config {
  std::string Slug;    // "slug": empty means not set up
  std::string Relay;   // "relay": left out of the file when empty
  std::string AppURL;  // "appUrl"
  bridge::ProviderList Providers;  // "providers"

  // The relay address in use: "" without a slug, else Relay, else
  // "https://" + Slug + ".login." + relayDomain.
  std::string relay() const;
  // Writes dir/config.json (two-space indentation, final newline, atomic).
  Result<> save(const std::string& dir) const;
};

Result<> FromJSON(const json::value& v, config& c);
json::value ToJSON(const config& c);

// Reads dir/config.json. A missing file gives an empty slug; a file that is not JSON, or of the
// wrong shape, fails with "<path>: <parser message>". Providers is never empty afterwards: no
// list, or an empty one, gives the single managed provider "google".
Result<config> loadConfig(const std::string& dir);

}  // namespace vantor::opnsense
