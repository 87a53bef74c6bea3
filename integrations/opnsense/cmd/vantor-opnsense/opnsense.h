// OPNsense's configuration, /conf/config.xml, read afresh by every caller: the web GUI's protocol,
// port and alternative host names, the firewall's host name and domain, and the users with their
// email, disabled flag and expiry date. Values are the character data of each element exactly as
// written (not trimmed); missing elements read as empty. The file is never written.
// Also the account rule that maps a proven email (or a login name) to one active user.
// Pure functions apart from reading the file and the logger; thread-safe.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/time.h"

namespace vantor::opnsense {

struct opnUser {
  std::string Name;      // login name
  std::string Email;
  std::string Disabled;  // empty or "0": enabled
  std::string Expires;   // "MM/DD/YYYY" or empty
};

struct opnConfig {
  struct {
    std::string Hostname;
    std::string Domain;
    struct {
      std::string Protocol;
      std::string Port;
      std::string AltHostnames;
    } WebGUI;
    std::vector<opnUser> Users;
  } System;

  // The web GUI's port: Port, else "80" for the protocol "http" (exactly), else "443".
  std::string webPort() const;

  // The login name of the single user whose login name, or email without surrounding white
  // space, equals q under Unicode case folding, and whether that user is active at `now`
  // (not disabled, not past the end of its expiry day in local time). No match, or several
  // (logged as WARN "several users have this email" email=q): ("", false). An empty or blank q
  // matches nobody.
  std::pair<std::string, bool> account(std::string_view q, SysTime now) const;
};

// Parses a config.xml document. On a syntax error the error reads
// "XML syntax error: <reason> at offset N"; the record holds what was read.
Result<opnConfig> parseConfig(std::string_view xml);
// Reads and parses root + "conf/config.xml"; a read error (for example a missing file) is
// returned unchanged.
Result<opnConfig> readConfig(const std::string& root);

}  // namespace vantor::opnsense
