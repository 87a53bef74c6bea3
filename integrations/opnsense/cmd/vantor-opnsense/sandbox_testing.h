// Test and benchmark support, free of GoogleTest: the parts of a sandbox firewall the service
// reads beyond OPNsense's own files (the web GUI certificate, the service's settings for slug
// "acme"), and what a browser adds to a request to the service and keeps of its answer
// (cookies, Origin on POST). Nothing here is checked by the service; the functions only write
// what the callers ask for. No shared state; a cookie jar belongs to one thread at a time.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "integrations/bridge/relay.h"
#include "integrations/opnsense/cmd/vantor-opnsense/config.h"
#include "lib/base/error.h"
#include "lib/base/files.h"
#include "lib/base/strings.h"
#include "lib/http/client.h"

namespace vantor::opnsense::testing {

// Copies the PEM files certFile and keyFile to the web GUI's cert.pem and key.pem below root.
// Errors: those of making the folder and of reading and writing the files.
inline Result<> WriteWebGUICert(const std::string& root, const std::string& certFile,
                                const std::string& keyFile) {
  std::string guiDir = JoinPath(root, "usr/local/etc/lighttpd_webgui");
  if (Result<> r = MakeDirs(guiDir, 0755); !r) return r;
  for (auto [from, to] : {std::pair{certFile, "cert.pem"}, std::pair{keyFile, "key.pem"}}) {
    Result<std::string> pem = ReadFile(from);
    if (!pem) return pem.error();
    if (Result<> r = WriteFile(JoinPath(guiDir, to), *pem); !r) return r;
  }
  return {};
}

// Writes the service's settings below root: slug "acme" at relay, the app at
// https://fw.example.test:7443, Google managed by the relay.
// Errors: those of making the settings folder and of saving the settings.
inline Result<> WriteSettings(const std::string& root, const std::string& relay) {
  if (Result<> r = MakeDirs(settingsDir(root), 0755); !r) return r;
  config c;
  c.Slug = "acme";
  c.Relay = relay;
  c.AppURL = "https://fw.example.test:7443";
  c.Providers["google"] = bridge::Managed();
  return c.save(settingsDir(root));
}

// The request a desktop browser of origin sends to url: the cookies of jar, and on POST the
// form body with Origin set as for a form of the same origin.
inline http::ClientRequest BrowserRequest(const std::string& origin, const std::string& method,
                                          const std::string& url,
                                          const std::map<std::string, std::string>& jar,
                                          const std::string& body) {
  http::ClientRequest req;
  req.method = method;
  req.url = url;
  req.header.Set("User-Agent",
                 "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0");
  req.header.Set("Accept", "text/html");
  std::vector<std::string> cookies;
  for (const auto& [name, value] : jar) cookies.push_back(name + "=" + value);
  if (!cookies.empty()) req.header.Set("Cookie", Join(cookies, "; "));
  if (method == "POST") {
    req.header.Set("Origin", origin);
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
    req.body = body;
  }
  return req;
}

// Keeps the cookies res sets in jar, dropping those set with Max-Age=0.
inline void KeepCookies(std::map<std::string, std::string>& jar, const http::ClientResponse& res) {
  for (const std::string& line : res.header.Values("Set-Cookie")) {
    std::string pair = line.substr(0, line.find(';'));
    size_t eq = pair.find('=');
    if (eq == std::string::npos) continue;
    if (line.find("Max-Age=0") != std::string::npos) {
      jar.erase(pair.substr(0, eq));
    } else {
      jar[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
  }
}

}  // namespace vantor::opnsense::testing
