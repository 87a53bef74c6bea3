// The passkeys command of a command-line tool: list the stored passkeys, remove one by id (or a
// unique prefix of at least 6 characters), or print a one-time enrolment link for a user.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "integrations/bridge/passkeys.h"
#include "lib/base/error.h"

namespace vantor::bridge {

// args are the words after "passkeys": none or "list"; "remove" <id>; "add" <email>. Anything
// else: "usage: <program> passkeys [list | remove <id> | add <email>]". Store errors and linkFor's
// errors are returned unchanged; a remove that matches no single entry fails with
// "no single passkey with id <id>".
Result<> PasskeysCommand(std::ostream& out, const std::string& program, Passkeys& store,
                         const std::vector<std::string>& args,
                         const std::function<std::string(const std::string&)>& label,
                         const std::function<Result<std::string>(const std::string& email)>& linkFor);

}  // namespace vantor::bridge
