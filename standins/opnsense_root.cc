/*
 * Builds a sandbox folder that mimics an OPNsense file tree. ConfigXML reads the sample config.xml
 * from the test data folder and splices the requested options into it by literal text
 * substitution. MakeOPNsenseRoot writes that XML, plus the stub PHP files the option flags select,
 * below a directory.
 */
#include "standins/opnsense_root.h"

#include "lib/base/files.h"

namespace vantor::standins {
namespace {

std::string element(const std::string& name, const std::string& value) {
  return "<" + name + ">" + value + "</" + name + ">";
}

// Replaces only the first match. VT_CHECK aborts the process when the marker is absent, so a
// sample that lacks one of the exact tags below stops the run instead of yielding a config without
// the option.
std::string replaceFirst(std::string s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  VT_CHECK(at != std::string::npos);
  return s.replace(at, from.size(), to);
}

}  // namespace

std::string ConfigXML(const SandboxOptions& o) {
  Result<std::string> sample = ReadFile(std::string(VANTOR_STANDINS_TESTDATA) + "/config.xml.sample");
  VT_CHECK(sample.ok());
  std::string xml = *sample;
  xml = replaceFirst(xml, "<hostname>OPNsense</hostname>", element("hostname", o.hostname));
  xml = replaceFirst(xml, "<domain>localdomain</domain>", element("domain", o.domain));
  // The single protocol tag becomes a run of sibling elements: protocol "http" with port "8080"
  // gives <protocol>http</protocol><port>8080</port>. An empty port or altHostnames adds nothing.
  std::string gui = element("protocol", o.protocol);
  if (!o.port.empty()) gui += element("port", o.port);
  if (!o.altHostnames.empty()) gui += element("althostnames", o.altHostnames);
  xml = replaceFirst(xml, "<protocol>https</protocol>", gui);
  std::string users;
  for (const SandboxUser& u : o.users) {
    users += "    <user>\n      " + element("name", u.name) + "\n      " + element("email", u.email) +
             "\n";
    if (!u.disabled.empty()) users += "      " + element("disabled", u.disabled) + "\n";
    if (!u.expires.empty()) users += "      " + element("expires", u.expires) + "\n";
    users += "      <scope>user</scope>\n    </user>\n";
  }
  // New users go just before the first "    <nextuid>", four-space indent included, which puts
  // them after the sample's existing users. The match depends on that exact indentation.
  return replaceFirst(xml, "    <nextuid>", users + "    <nextuid>");
}

Result<> MakeOPNsenseRoot(const std::string& dir, const SandboxOptions& o) {
  // A nullptr text marks the config entry, whose contents are generated by ConfigXML when it is
  // written. The other entries carry fixed stub text.
  struct File {
    bool wanted;
    const char* path;
    const char* text;
  } files[] = {
      {true, "conf/config.xml", nullptr},
      {o.signInHook, "usr/local/opnsense/mvc/app/library/OPNsense/Auth/SSOProviders/ISSOContainer.php",
       "<?php\n// sign-in hook for plugins (stand-in)\n"},
      {o.plugin, "usr/local/opnsense/mvc/app/controllers/OPNsense/Vantor/Api/AuthController.php",
       "<?php\n// callback of the plugin (stand-in)\n"},
      {o.plugin, "usr/local/opnsense/scripts/vantor/admin.php",
       "<?php\n// admin script of the plugin (stand-in)\n"},
  };
  for (const File& f : files) {
    if (!f.wanted) continue;
    std::string path = JoinPath(dir, f.path);
    // Parent folders are created for each file. The first failure from MakeDirs or WriteFile is
    // returned at once, and later files are not written.
    if (Result<> r = MakeDirs(DirName(path), 0755); !r) return r;
    std::string text = f.text != nullptr ? f.text : ConfigXML(o);
    if (Result<> r = WriteFile(path, text); !r) return r;
  }
  // usr/local/etc is created empty in every case, even when both flags are false.
  return MakeDirs(JoinPath(dir, "usr/local/etc"), 0755);
}

}  // namespace vantor::standins
