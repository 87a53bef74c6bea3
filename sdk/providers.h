// OAuth 2 and OpenID Connect providers: the service's configuration of one provider
// (`Provider`, made only by Managed() or BYO(...)), the built-in catalogue, and the resolved
// provider that merges the catalogue, the relay's list, the configuration and OIDC discovery.
// Values are immutable once built and shared by concurrent requests.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantor::sdk {

class Provider;
using ByoOption = std::function<void(Provider&)>;

class Provider {
 public:
  const std::string& mode() const { return mode_; }
  const std::string& clientID() const { return clientID_; }
  const std::string& clientSecret() const { return clientSecret_; }
  const std::string& issuer() const { return issuer_; }
  const std::string& teamID() const { return teamID_; }
  const std::string& keyID() const { return keyID_; }
  const std::string& privateKeyPath() const { return privateKeyPath_; }

 private:
  friend Provider Managed();
  friend Provider BYO(std::string, std::string, std::vector<ByoOption>);
  friend ByoOption WithIssuer(std::string);
  friend ByoOption WithApple(std::string, std::string, std::string);
  std::string mode_, clientID_, clientSecret_, issuer_, teamID_, keyID_, privateKeyPath_;
};

// The relay's own OAuth client does the work.
Provider Managed();
// The service's own client; the options apply in order.
Provider BYO(std::string clientID, std::string clientSecret, std::vector<ByoOption> options = {});
// Issuer for OIDC discovery or an exact issuer check.
ByoOption WithIssuer(std::string issuer);
// Developer team id, key id and the path of the PKCS#8 PEM key file for a signed client secret.
ByoOption WithApple(std::string teamID, std::string keyID, std::string privateKeyPath);

}  // namespace vantor::sdk
