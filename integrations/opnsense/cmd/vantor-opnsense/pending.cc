// Commands whose implementation has not landed in this build yet answer a clear error.
#include "integrations/opnsense/cmd/vantor-opnsense/commands.h"

namespace vantor::opnsense {
namespace {
Error notYet(const char* name) {
  return Error(std::string(name) + " is not available in this build yet");
}
}  // namespace

Result<> setup(Sys&, const std::vector<std::string>&) { return notYet("setup"); }
Result<> status(Sys&) { return notYet("status"); }
Result<> passkeys(Sys&, const std::vector<std::string>&) { return notYet("passkeys"); }
Result<> uninstall(Sys&) { return notYet("uninstall"); }

}  // namespace vantor::opnsense
