// The administrative commands of vantor-opnsense (declared in commands.h): `setup` connects the
// firewall to the sign-in relay, `status` reports on the integration, `passkeys` manages the
// users' passkeys and makes enrolment links, `uninstall` removes the settings. This header adds
// the option checks that `setup` applies and the link maker of `passkeys`.
//
// Refused by setup before anything is written: a slug that is not a DNS label, an app address
// that is not https://<host>:<service port> (no path, query or user information), a relay
// address that is not an https origin, an admin value that is not an email address, a machine
// without OPNsense's config.xml, sign-in hook or the os-vantor package, and a web GUI over http.
// Every system path is sys.root joined with a relative path; programs are handed to sys.run as
// absolute paths or names. One command runs at a time on one thread; the functions here keep no
// state of their own.
#pragma once

#include <string>
#include <string_view>

#include "integrations/opnsense/cmd/vantor-opnsense/commands.h"

namespace vantor::opnsense {

// The form of a service slug (a DNS label of lower-case letters, digits and "-").
inline constexpr const char* slugPattern = "^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$";
// The form of an email address: local part, "@", a domain with a ".", none of them holding white
// space, "@", ":" or "/".
inline constexpr const char* emailPattern = R"(^[^\s@:/]+@[^\s@:/]+\.[^\s@:/]+$)";

// The app address "https://<host>:<port>" in lower case, from text (white space around it
// ignored): https, a host name, the port written exactly as `port`, a path of nothing but "/",
// no query text and no user information; a fragment is not examined.
// Error: "--app-url: expected https://<this device>:<port>".
Result<std::string> AppURL(std::string_view text, int port);

// The relay origin "https://<host>[:<port>]" in lower case, or "" for empty (or blank) text:
// https, a host name, any port, a path of nothing but "/", no query text and no user
// information. Error: "--relay: expected https://<sign-in address>".
Result<std::string> RelayOrigin(std::string_view text);

// The enrolment link of `passkeys add` for email (trimmed and lower-cased by the caller):
// "<app URL>/passkey/add?code=<code>", the code being valid for 10 minutes and once.
// Errors: "not set up: run vantor-opnsense setup" (no readable settings or no app URL); the
// error of reading config.xml; "<email> is not the email of an active OPNsense user; set it
// under System › Access › Users first" (no such user, several, disabled or expired); the error
// of storing the link.
Result<std::string> PasskeyLink(Sys& sys, const std::string& email);

}  // namespace vantor::opnsense
