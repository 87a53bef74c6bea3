// Test support for the provider tests: a catalogue entry resolved as it is, without the relay's
// settings or discovery.
#pragma once

#include <string>

#include "sdk/providers.h"

namespace vantor::sdk {

inline resolved fromCatalogue(const std::string& id, Provider cfg = Managed()) {
  resolved r;
  r.meta = builtinProviders().at(id);
  r.cfg = std::move(cfg);
  r.kind = r.meta.Kind;
  r.authorizeURL = r.meta.AuthorizationEndpoint;
  r.tokenEndpoint = r.meta.TokenEndpoint;
  r.issuer = r.meta.Issuer;
  r.jwksURI = r.meta.JWKSURI;
  r.userinfo = r.meta.UserinfoEndpoint;
  r.scopes = r.meta.Scopes;
  return r;
}

}  // namespace vantor::sdk
