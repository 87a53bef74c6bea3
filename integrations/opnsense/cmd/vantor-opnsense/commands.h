// The commands of vantor-opnsense, each returning the error that the entry prints.
#pragma once

#include <string>
#include <vector>

#include "integrations/opnsense/cmd/vantor-opnsense/main.h"

namespace vantor::opnsense {

// The HTTPS service; returns only on failure.
Result<> serve(const std::string& root);
Result<> setup(Sys& sys, const std::vector<std::string>& args);
Result<> status(Sys& sys);
Result<> passkeys(Sys& sys, const std::vector<std::string>& args);
Result<> uninstall(Sys& sys);

}  // namespace vantor::opnsense
