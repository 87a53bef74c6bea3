// Relay addresses: the slug, the API origin, the WebAuthn origin and relying-party id.
#include <re2/re2.h>

#include <boost/url/parse.hpp>

#include "lib/base/strings.h"
#include "sdk/auth.h"
#include "sdk/url_internal.h"

namespace vantor::sdk {

vantor::Result<relayAddress> relayHost(const std::string& relayURL) {
  auto parsed = boost::urls::parse_uri(relayURL);
  // parse_uri needs a scheme, so "relay" fails here, as does any URL with an empty host.
  if (!parsed || parsed->encoded_host().empty()) {
    return ConfigError(Quote(relayURL) + " is not a URL");
  }
  relayAddress a;
  a.scheme = AsciiLower(parsed->scheme());
  a.host = std::string(parsed->encoded_host());
  a.port = parsed->has_port() ? std::string(parsed->port()) : "";
  // hostPort keeps the text as written, IPv6 brackets included, for building origins.
  a.hostPort = std::string(parsed->encoded_host_and_port());
  auto type = parsed->host_type();
  bool ip = type == boost::urls::host_type::ipv4 || type == boost::urls::host_type::ipv6 ||
            type == boost::urls::host_type::ipvfuture;
  // The brackets are dropped only from host: "[2001:db8::1]" becomes "2001:db8::1".
  if (type == boost::urls::host_type::ipv6) a.host = a.host.substr(1, a.host.size() - 2);
  // The slug is the first label only. "a.b.login.x" fails to match, because ".login." must follow
  // the first dot, so that host counts as a custom domain.
  static const RE2 kPattern(R"(^([^.]+)\.login\.(.+)$)", RE2::Quiet);
  if (!ip && RE2::FullMatch(a.host, kPattern, &a.slug, &a.domain)) {
    a.match = true;
  } else {
    a.custom = !ip;
  }
  return a;
}

// A custom host becomes the whole slug, and a matched host gives its first label. IP hosts have
// neither flag and reach the error.
vantor::Result<std::string> SlugOf(const std::string& relayURL) {
  auto a = relayHost(relayURL);
  if (!a) return a.error();
  if (a->custom) return a->host;
  if (a->match) return a->slug;
  return ConfigError("cannot derive the service slug from " + relayURL +
                     "; it must be https://<slug>.login.<domain> or your custom domain");
}

vantor::Result<std::string> APIOriginFor(const std::string& relayURL) {
  auto a = relayHost(relayURL);
  if (!a) return a.error();
  if (a->custom) return a->scheme + "://" + a->hostPort;
  if (a->match) return a->scheme + "://api." + a->domain + (a->port.empty() ? "" : ":" + a->port);
  return ConfigError("cannot derive the API origin from " + relayURL + "; pass APIURL");
}

}  // namespace vantor::sdk

#include <boost/url/url.hpp>

namespace vantor::sdk {

// The "return" query value is tried first, then Referer, then the bare request origin. A candidate
// is kept only if it is at most 500 bytes, is absolute http(s) or root-relative, and resolves to
// exactly the request's origin.
std::string returnURLFor(const http::Request& r) {
  std::string origin = requestOrigin(r);
  auto accept = [&](const std::string& candidate) -> std::optional<std::string> {
    // "/" followed by 500 letters is 501 bytes and is refused.
    if (candidate.empty() || candidate.size() > 500) return std::nullopt;
    auto ref = boost::urls::parse_uri_reference(candidate);
    if (!ref) return std::nullopt;
    boost::urls::url resolved;
    if (!ref->has_scheme()) {
      // Without a scheme, only paths starting with a single "/" are taken, which refuses "done"
      // and "//evil.example/x".
      if (candidate[0] != '/' || candidate.rfind("//", 0) == 0) return std::nullopt;
      std::string baseText = origin + "/";  // the view below refers to it
      auto base = boost::urls::parse_uri(baseText);
      if (!base) return std::nullopt;
      if (!boost::urls::resolve(*base, *ref, resolved)) return std::nullopt;
    } else {
      resolved = *ref;
    }
    std::string scheme = AsciiLower(resolved.scheme());
    // Schemes such as javascript: stop here.
    if (scheme != "http" && scheme != "https") return std::nullopt;
    if (scheme + "://" + std::string(resolved.encoded_host_and_port()) != origin) return std::nullopt;
    return std::string(resolved.buffer());
  };
  if (auto v = accept(r.Query().Get("return"))) return *v;
  if (auto v = accept(r.header.Get("Referer"))) return *v;
  return origin;
}

}  // namespace vantor::sdk
