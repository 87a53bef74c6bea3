/*
 * Keeps declared text options in a map ordered by name and fills them from an argument list. Parse
 * writes each value into the string made at declaration. A bad option goes through fail, which
 * prints the complaint and the usage list built by Defaults.
 */
#include "lib/base/flags.h"

#include "lib/base/strings.h"

namespace vantor {

std::string& FlagSet::String(const std::string& name, std::string def, std::string help) {
  Flag& f = flags_[name];
  // The value starts as the default, and the returned reference points at this heap string, which
  // Parse overwrites.
  f.value = std::make_unique<std::string>(def);
  f.def = std::move(def);
  f.help = std::move(help);
  return *f.value;
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    out += "  -" + name + " string\n    \t" + f.help;
    if (!f.def.empty()) out += " (default " + Quote(f.def) + ")";
    out += "\n";
  }
  return out;
}

Error FlagSet::fail(const std::string& message) {
  diag_ << message << "\nUsage of " << name_ << ":\n" << Defaults();
  diag_.flush();
  return Error(message);
}

Result<std::vector<std::string>> FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // An empty word or a lone "-" is not an option, so parsing stops and that word is returned.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    // A name starting with '-' comes from three or more dashes, and one starting with '=' has no
    // name, as in "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool hasValue = false;
    std::string value;
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        diag_ << "Usage of " << name_ << ":\n" << Defaults();
        diag_.flush();
        return Error("flag: help requested");
      }
      return fail("flag provided but not defined: -" + name);
    }
    // Without "=value" the next word is taken whole even if it starts with '-', so "-relay -slug"
    // sets relay to "-slug".
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -" + name);
    *it->second.value = value;
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

}  // namespace vantor
