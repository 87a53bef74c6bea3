// The bridge's pages: five HTML templates built into the program ("head", "message", "refused",
// "offer", "link", defined in web/pages.html), filled from one table of user-facing texts and a
// small map of values that handlers pass in.
//
// Template files hold named blocks, each a Mustache template between a line "{{!define NAME}}"
// and a line "{{!end}}"; outside the blocks only blank lines and "{{! comment }}" lines may
// stand. A block includes another with "{{>NAME}}". Every value is HTML-escaped. Link targets
// have their own escaped forms: "{{URL.Key}}" is Key as a safe link target (the empty text
// unless it is a relative reference or an absolute http or https address; characters outside
// URLs percent-encoded) and "{{Query.Key}}" is Key escaped as a query component. An empty text
// counts as false, so "{{#URL.Back}}...{{/URL.Back}}" shows a back link only when Back is safe.
//
// Refused when the templates are parsed, so that no value can add markup, script or a
// non-http(s) link: unescaped output ("{{{x}}}", "{{&x}}"), changed delimiters, a value in a
// link attribute (href, src, action, formaction and the like) other than "{{URL.Key}}" at its
// start or "{{Query.Key}}", a value in a style, srcdoc or event-handler attribute, in a style
// sheet or script, or inside a tag outside a quoted attribute value (sections may stand there),
// an include of an undefined template or inside a section, and templates that include each
// other in a cycle.
//
// Thread-safe: a Pages is immutable after it is built, and each Render works on its own copy of
// the parsed template.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/base/error.h"
#include "lib/http/http.h"

namespace vantor::bridge {

// Key -> user-facing text.
using Texts = std::map<std::string, std::string, std::less<>>;

// One value of a page's data: a text or a flag.
using Value = std::variant<std::string, bool>;
// The values a template reads, by key ("Message", "Bad", "Back", "Flow", ...). Render adds "T"
// (the text table), "Product", "URL", "Query" and the template names, replacing any such key.
using Data = std::map<std::string, Value, std::less<>>;

// Template files beyond the built-in ones: file name -> content.
using TemplateFiles = std::map<std::string, std::string, std::less<>>;

// The bridge's own texts, about passkeys: "useAnother", "offer", "addPasskey", "notNow",
// "passkeyAdded", "passkeyFailed", "linkExpired".
const Texts& bridgeTexts();

class Pages {
 public:
  // Parses the built-in template file, then those of `extra` whose name matches one of
  // `patterns` (shell patterns as fnmatch(3) knows them), in the order of the patterns and then
  // of the names; a later definition of a name replaces an earlier one. The text table is
  // bridgeTexts() with every entry of `texts` set over it, and every "{product}" in it replaced
  // by product. Errors, all for a template that cannot be used:
  //   "<file>:<line>: define inside \"<name>\"", "<file>:<line>: end without define",
  //   "<file>:<line>: text outside a define", "<file>: \"<name>\" has no end",
  //   "<file>:<line>: bad template name \"<name>\"" (not letters, digits, "_" or "-", or one of
  //   the keys that Render sets), "<file>: no template" (a matching file without any block),
  //   "template \"<name>\": <Mustache parser message>",
  //   "template \"<name>\": unescaped value {{<tag>}}",
  //   "template \"<name>\": delimiters changed",
  //   "template \"<name>\": {{<tag>}} in a link attribute",
  //   "template \"<name>\": {{<tag>}} in a style or script attribute" (style, srcdoc, on...),
  //   "template \"<name>\": {{<tag>}} in a style sheet or script",
  //   "template \"<name>\": {{<tag>}} inside a tag" (a value outside quoted attribute values),
  //   "template \"<name>\": includes undefined \"<other>\"",
  //   "template \"<name>\": include inside a section",
  //   "template \"<name>\": includes itself".
  static Result<Pages> Parse(std::string_view product, const Texts& texts,
                             const TemplateFiles& extra, const std::vector<std::string>& patterns);

  // Writes the page `name` filled with `data`: sets "Content-Type" "text/html; charset=utf-8",
  // "Cache-Control" "no-store" and "X-Frame-Options" "DENY" (replacing earlier values), sends
  // status, then the page. Never fails towards the caller: an undefined name or a failed
  // execution is logged at error level as "template" with name and err, and the response keeps
  // the status and whatever was rendered before the failure.
  void Render(http::ResponseWriter& w, int status, std::string_view name, const Data& data) const;

  // Render of "message" with Message = Text(key), Bad = status >= 400 and Back = back (an empty
  // or unsafe back shows no button).
  void Message(http::ResponseWriter& w, int status, std::string_view key,
               std::string_view back) const;

  // The merged table's text for key, or "" for an unknown key.
  std::string Text(std::string_view key) const;

  const std::string& product() const { return product_; }

 private:
  Pages() = default;

  std::map<std::string, std::string, std::less<>> t_;  // template name -> Mustache source
  Texts text_;
  std::string product_;
};

// Pages::Parse, or the end of the program with the error logged: the templates are part of the
// build, so a failure is a broken build, not a condition to serve through.
Pages NewPages(std::string_view product, const Texts& texts, const TemplateFiles& extra = {},
               const std::vector<std::string>& patterns = {});

}  // namespace vantor::bridge
