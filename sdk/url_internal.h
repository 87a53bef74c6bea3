// Parts of a relay address, shared by the SDK's files.
#pragma once

#include <string>

#include "lib/base/error.h"

namespace vantor::sdk {

struct relayAddress {
  std::string scheme;    // lower case
  std::string host;      // without port and brackets
  std::string port;      // "" when none
  std::string hostPort;  // host and port as written (brackets kept)
  bool match = false;    // "<slug>.login.<domain>"
  bool custom = false;   // a custom domain (not an IP address)
  std::string slug, domain;
};

// Error "config" "%q is not a URL" when it does not parse or has no host.
vantor::Result<relayAddress> relayHost(const std::string& relayURL);

}  // namespace vantor::sdk
