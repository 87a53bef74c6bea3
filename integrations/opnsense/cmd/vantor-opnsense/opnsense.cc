#include "integrations/opnsense/cmd/vantor-opnsense/opnsense.h"

#include <ctime>
#include <pugixml.hpp>

#include "lib/base/files.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace vantor::opnsense {
namespace {

// The element's own character data (text and CDATA children), nested elements skipped.
std::string chardata(const pugi::xml_node& n) {
  std::string out;
  for (pugi::xml_node c : n.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// Assigns the character data of every child called name, in order (the last one wins).
void take(const pugi::xml_node& parent, const char* name, std::string& out) {
  for (pugi::xml_node c : parent.children(name)) out = chardata(c);
}

bool twoDigits(std::string_view s, size_t pos, int& out) {
  if (s[pos] < '0' || s[pos] > '9' || s[pos + 1] < '0' || s[pos + 1] > '9') return false;
  out = (s[pos] - '0') * 10 + (s[pos + 1] - '0');
  return true;
}

// Midnight at the start of the day after "MM/DD/YYYY" in local time, or nothing when the text
// is not exactly that form of a real date.
std::optional<SysTime> endOfDay(std::string_view s) {
  int month, day, year = 0;
  if (s.size() != 10 || s[2] != '/' || s[5] != '/' || !twoDigits(s, 0, month) ||
      !twoDigits(s, 3, day)) {
    return std::nullopt;
  }
  for (size_t i = 6; i < 10; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    year = year * 10 + (s[i] - '0');
  }
  using namespace std::chrono;
  if (!year_month_day{std::chrono::year(year), std::chrono::month(unsigned(month)),
                      std::chrono::day(unsigned(day))}
           .ok()) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day + 1;  // mktime normalises the day after the last of a month
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  // SysTime counts nanoseconds and spans only the years 1678 to 2261: a day outside is clamped,
  // so a long-past expiry stays past and a far-future one stays future.
  constexpr auto kFirst = ceil<seconds>(SysTime::min().time_since_epoch()).count();
  constexpr auto kLast = floor<seconds>(SysTime::max().time_since_epoch()).count();
  if (t < kFirst) return SysTime::min();
  if (t > kLast) return SysTime::max();
  return SysTime(seconds(t));
}

}  // namespace

std::string opnConfig::webPort() const {
  if (!System.WebGUI.Port.empty()) return System.WebGUI.Port;
  if (System.WebGUI.Protocol == "http") return "80";
  return "443";
}

std::pair<std::string, bool> opnConfig::account(std::string_view q, SysTime now) const {
  // An empty query would match every user without an email: it never names an account.
  if (TrimSpace(q).empty()) return {"", false};
  const opnUser* match = nullptr;
  int count = 0;
  for (const opnUser& u : System.Users) {
    if (EqualFold(u.Name, q) || EqualFold(TrimSpace(u.Email), q)) {
      match = &u;
      ++count;
    }
  }
  if (count == 0) return {"", false};
  if (count > 1) {
    log::Warn("several users have this email", {{"email", q}});
    return {"", false};
  }
  const opnUser& u = *match;
  if (TrimSpace(u.Name).empty()) return {"", false};  // no login name: nothing to sign in as
  if (!u.Disabled.empty() && u.Disabled != "0") return {u.Name, false};
  if (u.Expires.empty()) return {u.Name, true};
  std::optional<SysTime> end = endOfDay(u.Expires);
  if (!end) return {u.Name, false};
  return {u.Name, !(now > *end)};
}

Result<opnConfig> parseConfig(std::string_view xml) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata);
  if (!parsed) {
    return Error("XML syntax error: " + std::string(parsed.description()) + " at offset " +
                 std::to_string(parsed.offset));
  }
  opnConfig c;
  pugi::xml_node root = doc.document_element();
  for (pugi::xml_node sys : root.children("system")) {
    take(sys, "hostname", c.System.Hostname);
    take(sys, "domain", c.System.Domain);
    for (pugi::xml_node gui : sys.children("webgui")) {
      take(gui, "protocol", c.System.WebGUI.Protocol);
      take(gui, "port", c.System.WebGUI.Port);
      take(gui, "althostnames", c.System.WebGUI.AltHostnames);
    }
    for (pugi::xml_node user : sys.children("user")) {
      opnUser u;
      take(user, "name", u.Name);
      take(user, "email", u.Email);
      take(user, "disabled", u.Disabled);
      take(user, "expires", u.Expires);
      c.System.Users.push_back(std::move(u));
    }
  }
  return c;
}

Result<opnConfig> readConfig(const std::string& root) {
  Result<std::string> text = ReadFile(JoinPath(root, "conf/config.xml"));
  if (!text) return text.error();
  return parseConfig(*text);
}

}  // namespace vantor::opnsense
