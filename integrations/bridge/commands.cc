#include "integrations/bridge/commands.h"

#include "lib/base/strings.h"
#include "lib/base/tabs.h"

namespace vantor::bridge {
namespace {

Result<> write(std::ostream& out, const std::string& text) {
  out << text;
  out.flush();
  if (!out) return Error("write: output failed");
  return Ok();
}

Result<> list(std::ostream& out, Passkeys& store, const std::function<std::string(const std::string&)>& label) {
  Result<std::vector<Passkey>> all = store.All();
  if (!all) return all.error();
  if (all->empty()) return write(out, "No passkeys.\n");
  std::string table = "USER\tPASSKEY\tADDED\tID\n";
  for (const Passkey& p : *all) {
    std::string date = p.Added ? DateOf(*p.Added) : "0001-01-01";
    table += label(p.UserID) + "\t" + p.Name + "\t" + date + "\t" + p.CredentialID.substr(0, 12) + "\n";
  }
  return write(out, AlignTabs(table));
}

}  // namespace

Result<> PasskeysCommand(std::ostream& out, const std::string& program, Passkeys& store,
                         const std::vector<std::string>& args,
                         const std::function<std::string(const std::string&)>& label,
                         const std::function<Result<std::string>(const std::string& email)>& linkFor) {
  if (args.empty() || (args.size() == 1 && args[0] == "list")) return list(out, store, label);
  if (args.size() == 2 && args[0] == "remove") {
    const std::string& id = args[1];
    Result<std::optional<Passkey>> removed = store.Remove([&](const std::string& key, const Passkey&) {
      return key == id || (id.size() >= 6 && key.rfind(id, 0) == 0);
    });
    if (!removed) return removed.error();
    if (!removed->has_value()) return Error("no single passkey with id " + id);
    return write(out, "Removed " + label((*removed)->UserID) + "'s passkey " + (*removed)->Name + ".\n");
  }
  if (args.size() == 2 && args[0] == "add") {
    std::string email = ToLower(TrimSpace(args[1]));
    Result<std::string> url = linkFor(email);
    if (!url) return url.error();
    return write(out, "Open this link to add a passkey for " + label(email) +
                          " (valid 10 minutes, once):\n" + *url + "\n");
  }
  return Error("usage: " + program + " passkeys [list | remove <id> | add <email>]");
}

}  // namespace vantor::bridge
