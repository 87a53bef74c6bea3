/*
 * Reads and writes config.json in the settings folder and derives the relay address from the slug.
 * FromJSON reads the three string members and returns any failure from them before it looks at
 * "providers". loadConfig then puts in the managed "google" provider whenever the list came back
 * empty, so callers never see an empty provider list.
 */
#include "integrations/opnsense/cmd/vantor-opnsense/config.h"

#include "integrations/opnsense/cmd/vantor-opnsense/main.h"
#include "lib/base/files.h"
#include "lib/base/json_file.h"

namespace vantor::opnsense {

std::string settingsDir(const std::string& root) {
  return JoinPath(root, "usr/local/etc/vantor-opnsense");
}

std::string config::relay() const {
  if (Slug.empty()) return "";
  if (!Relay.empty()) return Relay;
  return "https://" + Slug + ".login." + relayDomain;
}

Result<> config::save(const std::string& dir) const {
  return SaveJSON(JoinPath(dir, "config.json"), *this);
}

Result<> FromJSON(const json::value& v, config& c) {
  Result<json::Reader> r = json::Reader::Of(v, "config");
  if (!r) return r.error();
  r->Str("slug", c.Slug).Str("relay", c.Relay).Str("appUrl", c.AppURL);
  if (Result<> done = r->Done(); !done) return done;
  if (const json::value* p = r->Get("providers")) {
    Result<bridge::ProviderList> list = bridge::ReadProviderList(*p);
    if (!list) return list.error();
    c.Providers = std::move(*list);
  }
  return Ok();
}

json::value ToJSON(const config& c) {
  json::object o;
  o["slug"] = c.Slug;
  // An empty Relay is left out, so a file written without it reads back the same.
  if (!c.Relay.empty()) o["relay"] = c.Relay;
  o["appUrl"] = c.AppURL;
  o["providers"] = bridge::ProviderListJSON(c.Providers);
  return o;
}

Result<config> loadConfig(const std::string& dir) {
  config c;
  if (Result<> r = LoadJSON(JoinPath(dir, "config.json"), c); !r) return r.error();
  // This covers a missing file, a missing "providers" member and an empty list alike.
  if (c.Providers.empty()) c.Providers["google"] = bridge::Managed();
  return c;
}

}  // namespace vantor::opnsense
