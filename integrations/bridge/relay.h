// Provider settings of the bridge's settings file: the record of one provider (`ProviderConf`)
// and the provider list with its two JSON forms (a list of ids for providers that the relay
// manages, or an object of settings as soon as one provider has an own client).
// Plain values; thread-compatible.
#pragma once

#include <map>
#include <string>

#include "lib/base/error.h"
#include "lib/base/json.h"
#include "sdk/providers.h"

namespace vantor::bridge {

// Settings of one provider; every field may be empty and is left out of the JSON when it is.
struct ProviderConf {
  std::string ClientID;      // "clientId": own OAuth client; empty means managed by the relay
  std::string ClientSecret;  // "clientSecret"
  std::string Issuer;        // "issuer"
  std::string TeamID;        // "teamId"
  std::string KeyID;         // "keyId"
  std::string PrivateKey;    // "privateKey": text of a .p8 signing key
  bool operator==(const ProviderConf&) const = default;
};

// The settings value of a managed provider: every field empty.
inline ProviderConf Managed() { return ProviderConf{}; }

// Provider id -> settings.
using ProviderList = std::map<std::string, ProviderConf>;

// Reads the JSON form: first as an array of ids (each managed); otherwise as an object from id to
// settings, whose reading error (for example "json: cannot unmarshal string into providers") is
// the result.
Result<ProviderList> ReadProviderList(const json::value& v);
// The JSON form: an array of the ids in ascending order when every provider is managed (an empty
// list is []), else an object sorted by id whose members hold only their non-empty fields.
json::value ProviderListJSON(const ProviderList& list);

// The accepted form of a provider id: 1 to 32 of a-z, 0-9, "_" and "-", starting with a letter
// or digit.
inline constexpr const char* providerIDPattern = "^[a-z0-9][a-z0-9_-]{0,31}$";

// The SDK's provider settings for the list: managed without a client id, else BYO with the
// issuer and, for a private key, the key written to dir/<id>.p8 (mode 0600, replaced in place).
// Errors: "provider id %q" for an id not matching providerIDPattern; a failed key file write.
Result<std::map<std::string, sdk::Provider>> Providers(const std::string& dir, const ProviderList& list);

// "<ids>: own OAuth client, redirect URI <relay>/oauth/cb" for the providers with a client id
// (sorted, joined by ", "), or "" when there are none.
std::string OwnClientNote(const std::string& relay, const ProviderList& list);

}  // namespace vantor::bridge
