// A sandbox root folder that stands in for an OPNsense firewall's file system: conf/config.xml
// (OPNsense's sample configuration with the users, host names and web GUI settings asked for),
// the files of the sign-in hook and of the plugin package that setup looks for, and the plugin's
// admin script. Used by tests, the browser suite and the demo; never by the installed program.
#pragma once

#include <string>
#include <vector>

#include "lib/base/error.h"

namespace vantor::standins {

struct SandboxUser {
  std::string name;
  std::string email;
  std::string disabled;  // "" or "1"
  std::string expires;   // "" or "MM/DD/YYYY"
};

struct SandboxOptions {
  std::string hostname = "fw";
  std::string domain = "example.test";
  std::string protocol = "https";
  std::string port;                  // web GUI port; empty: the protocol's default
  std::string altHostnames;
  std::vector<SandboxUser> users;    // added after the sample's root user
  bool signInHook = true;            // OPNsense's sign-in hook for plugins
  bool plugin = true;                // the os-vantor package files
};

// The sample config.xml with the options applied.
std::string ConfigXML(const SandboxOptions& opts);
// Writes the sandbox below dir (created when missing).
Result<> MakeOPNsenseRoot(const std::string& dir, const SandboxOptions& opts);

}  // namespace vantor::standins
