// Command-line options in the classic single-dash style: "-name value", "--name value",
// "-name=value" and "--name=value"; parsing stops at the first argument that is not an option
// (or after "--"), and the rest is returned. An unknown option, a missing value or bad syntax
// prints the complaint and the option list to the diagnostic stream and fails with the complaint;
// "-h" or "--help" prints the list and fails with "flag: help requested".
// Only text options exist (every option of this program takes a value). Not thread-safe.
#pragma once

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace vantor {

class FlagSet {
 public:
  // name appears in the "Usage of <name>:" heading; diagnostics go to `diag`.
  FlagSet(std::string name, std::ostream& diag) : name_(std::move(name)), diag_(diag) {}

  // Declares a text option and returns where its value lands (valid as long as the FlagSet).
  std::string& String(const std::string& name, std::string def, std::string help);

  // Parses args; returns the arguments after the options.
  Result<std::vector<std::string>> Parse(const std::vector<std::string>& args);

  // The option list as the usage message prints it, options in name order.
  std::string Defaults() const;

 private:
  struct Flag {
    std::string def;
    std::string help;
    std::unique_ptr<std::string> value;
  };
  Error fail(const std::string& message);

  std::string name_;
  std::ostream& diag_;
  std::map<std::string, Flag> flags_;
};

}  // namespace vantor
