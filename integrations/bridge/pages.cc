#include "integrations/bridge/pages.h"

#include <fnmatch.h>

#include <cctype>
#include <cstdlib>
#include <kainjow/mustache.hpp>
#include <set>
#include <utility>

#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace vantor::bridge {

// The content of web/pages.html, generated at build time.
extern const std::string_view kPagesHTML;

namespace {

namespace mus = kainjow::mustache;
using Templates = std::map<std::string, std::string, std::less<>>;

constexpr std::string_view kBuiltinFile = "web/pages.html";
// Keys that Render sets itself; no template may take one of these names.
constexpr std::string_view kReserved[] = {"T", "Product", "URL", "Query"};
// Attributes whose value the browser loads or follows as an address.
const std::set<std::string, std::less<>> kLinkAttrs = {
    "action", "background", "cite",   "content", "data",   "formaction", "href",
    "icon",   "manifest",   "poster", "src",     "srcset", "xlink:href"};

// ---- Template files ----

bool validName(std::string_view name) {
  if (name.empty()) return false;
  for (std::string_view r : kReserved) {
    if (name == r) return false;
  }
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// A whole line that is one Mustache comment: "{{!define NAME}}", "{{!end}}" or another comment.
struct Marker {
  enum Kind { kNone, kComment, kDefine, kEnd } kind = kNone;
  std::string name;
};

Marker markerOf(std::string_view line) {
  line = TrimSpace(line);
  if (!line.starts_with("{{!") || line.size() < 5 || line.find("}}") != line.size() - 2) {
    return {};
  }
  std::string_view inner = TrimSpace(line.substr(3, line.size() - 5));
  if (inner == "end") return {Marker::kEnd, ""};
  if (inner.starts_with("define ")) {
    return {Marker::kDefine, std::string(TrimSpace(inner.substr(7)))};
  }
  return {Marker::kComment, ""};
}

// Adds the blocks of one template file to `into`; a name defined again replaces the template.
Result<> splitFile(std::string_view file, std::string_view text, Templates& into) {
  std::string name, body;
  bool open = false;
  int lineNo = 0, blocks = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, end - pos);
    pos = end;
    ++lineNo;
    std::string where = std::string(file) + ":" + std::to_string(lineNo);
    Marker m = markerOf(line);
    if (m.kind == Marker::kDefine) {
      if (open) return Error(where + ": define inside " + Quote(name));
      if (!validName(m.name)) return Error(where + ": bad template name " + Quote(m.name));
      open = true;
      name = std::move(m.name);
      body.clear();
    } else if (m.kind == Marker::kEnd) {
      if (!open) return Error(where + ": end without define");
      into[name] = body;
      open = false;
      ++blocks;
    } else if (open) {
      body += line;
    } else if (m.kind != Marker::kComment && !TrimSpace(line).empty()) {
      return Error(where + ": text outside a define");
    }
  }
  if (open) return Error(std::string(file) + ": " + Quote(name) + " has no end");
  if (blocks == 0) return Error(std::string(file) + ": no template");
  return Ok();
}

// ---- Checks of where a template inserts values ----

// Walks one template's HTML and judges every Mustache tag by where it stands: in text, inside
// a start tag, in a quoted attribute value, or in a style sheet or script.
class Checker {
 public:
  Checker(std::string_view src, const Templates& all) : src_(src), all_(all) {}

  // The names this template includes, or the reason it is refused (without the template name).
  Result<std::vector<std::string>> Run() {
    for (size_t i = 0; i < src_.size();) {
      if (src_.compare(i, 2, "{{") != 0) {
        step(i++);
        continue;
      }
      size_t close = src_.find("}}", i + 2);
      if (close == std::string_view::npos) break;  // the Mustache parser refuses this
      if (Result<> r = onTag(i, src_.substr(i + 2, close - i - 2)); !r) return r.error();
      i = close + 2;
    }
    return includes_;
  }

 private:
  enum class Ctx { kText, kInTag, kValue, kRaw };

  Result<> onTag(size_t at, std::string_view inner) {
    std::string tag = "{{" + std::string(inner) + "}}";
    std::string_view body = TrimSpace(inner);
    char kind = body.empty() ? '\0' : body[0];
    if (kind == '{' || kind == '&') return Error("unescaped value " + tag);
    if (kind == '=') return Error("delimiters changed");
    if (kind == '#' || kind == '^') ++depth_;
    if (kind == '/') --depth_;
    if (kind == '>') {
      std::string_view target = TrimSpace(body.substr(1));
      if (depth_ > 0) return Error("include inside a section");
      if (!all_.contains(target)) return Error("includes undefined " + Quote(target));
      includes_.emplace_back(target);
    }
    bool control = kind == '#' || kind == '^' || kind == '/' || kind == '!';
    switch (ctx_) {
      case Ctx::kText:
        return Ok();
      case Ctx::kInTag:
        return control ? Ok() : Error(tag + " inside a tag");
      case Ctx::kRaw:
        return Error(tag + " in a style sheet or script");
      case Ctx::kValue:
        break;
    }
    if (attr_ == "style" || attr_ == "srcdoc" || attr_.starts_with("on")) {
      return Error(tag + " in a style or script attribute");
    }
    if (kLinkAttrs.contains(attr_) && !body.starts_with("Query.") &&
        !(body.starts_with("URL.") && at == valueStart_)) {
      return Error(tag + " in a link attribute");
    }
    return Ok();
  }

  // Moves the HTML context past the character at i.
  void step(size_t i) {
    char c = src_[i];
    switch (ctx_) {
      case Ctx::kText:
        if (c == '<' && i + 1 < src_.size() &&
            (std::isalpha(static_cast<unsigned char>(src_[i + 1])) || src_[i + 1] == '/' ||
             src_[i + 1] == '{')) {  // "<{{x}}": a value must not name an element
          ctx_ = Ctx::kInTag;
          element_ = AsciiLower(nameAt(i + 1));
        }
        return;
      case Ctx::kInTag:
        if (c == '>') {
          bool raw = element_ == "style" || element_ == "script";
          ctx_ = raw ? Ctx::kRaw : Ctx::kText;
          rawEnd_ = "</" + element_;
        } else if (c == '"' || c == '\'') {
          ctx_ = Ctx::kValue;
          quote_ = c;
          attr_ = AsciiLower(attrBefore(i));
          valueStart_ = i + 1;
        }
        return;
      case Ctx::kValue:
        if (c == quote_) ctx_ = Ctx::kInTag;
        return;
      case Ctx::kRaw:
        if (AsciiLower(src_.substr(i, rawEnd_.size())) == rawEnd_) {
          ctx_ = Ctx::kInTag;
          element_ = "/";  // the end tag
        }
        return;
    }
  }

  // The element or attribute name that starts at i ("/" of an end tag included).
  std::string_view nameAt(size_t i) const {
    size_t end = i;
    if (end < src_.size() && src_[end] == '/') ++end;
    while (end < src_.size() && (std::isalnum(static_cast<unsigned char>(src_[end])) ||
                                 src_[end] == '-' || src_[end] == ':' || src_[end] == '_')) {
      ++end;
    }
    return src_.substr(i, end - i);
  }

  // The name of the attribute whose value opens with the quote at i ("" when none).
  std::string_view attrBefore(size_t i) const {
    size_t j = i;
    while (j > 0 && std::isspace(static_cast<unsigned char>(src_[j - 1]))) --j;
    if (j == 0 || src_[j - 1] != '=') return "";
    --j;
    while (j > 0 && std::isspace(static_cast<unsigned char>(src_[j - 1]))) --j;
    size_t end = j;
    while (j > 0 && !std::isspace(static_cast<unsigned char>(src_[j - 1])) && src_[j - 1] != '<' &&
           src_[j - 1] != '"' && src_[j - 1] != '\'') {
      --j;
    }
    return src_.substr(j, end - j);
  }

  std::string_view src_;
  const Templates& all_;
  std::vector<std::string> includes_;
  Ctx ctx_ = Ctx::kText;
  std::string element_, attr_, rawEnd_;
  char quote_ = '"';
  size_t valueStart_ = 0;
  int depth_ = 0;
};

// Whether the include graph reaches `from` again starting at `at`.
bool reaches(const std::map<std::string, std::vector<std::string>, std::less<>>& includes,
             const std::string& from, const std::string& at, std::set<std::string>& seen) {
  for (const std::string& next : includes.at(at)) {
    if (next == from) return true;
    if (seen.insert(next).second && reaches(includes, from, next, seen)) return true;
  }
  return false;
}

Result<> checkAll(const Templates& all) {
  std::map<std::string, std::vector<std::string>, std::less<>> includes;
  for (const auto& [name, src] : all) {
    auto fail = [&name = name](const std::string& why) {
      return Error("template " + Quote(name) + ": " + why);
    };
    mus::mustache parsed{src};
    if (!parsed.is_valid()) return fail(parsed.error_message());
    Result<std::vector<std::string>> inc = Checker(src, all).Run();
    if (!inc) return fail(inc.error().Text());
    includes[name] = std::move(*inc);
  }
  for (const auto& [name, _] : all) {
    std::set<std::string> seen;
    if (reaches(includes, name, name, seen))
      return Error("template " + Quote(name) + ": includes itself");
  }
  return Ok();
}

// ---- Values for the templates ----

// A byte that may stand as it is in a URL: unreserved, reserved, or "%".
bool urlByte(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) !=
             std::string_view::npos;
}

// s as a link target that cannot run script: "" unless s is a relative reference or an absolute
// http or https address. Whatever precedes the first ":" that comes before any "/", "?" or "#"
// is the scheme, so blanks or control characters in a scheme ("java\tscript:") refuse the value.
// Bytes that may not stand in a URL are percent-encoded.
std::string safeURL(std::string_view s) {
  size_t end = s.find_first_of(":/?#");
  if (end != std::string_view::npos && s[end] == ':') {
    std::string scheme = AsciiLower(s.substr(0, end));
    if (scheme != "http" && scheme != "https") return "";
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (urlByte(c)) {
      out += static_cast<char>(c);
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// An empty text is false, so that a section over it shows nothing.
mus::data textData(const std::string& s) { return s.empty() ? mus::data(false) : mus::data(s); }

}  // namespace

const Texts& bridgeTexts() {
  static const Texts kTexts = {
      {"useAnother", "Use another account"},
      {"offer", "Sign in faster next time: add a passkey"},
      {"addPasskey", "Add passkey"},
      {"notNow", "Not now"},
      {"passkeyAdded", "Passkey added. You can close this window."},
      {"passkeyFailed", "The passkey wasn't added. Ask for a new link."},
      {"linkExpired", "This link expired or was already used. Ask for a new one."},
  };
  return kTexts;
}

Result<Pages> Pages::Parse(std::string_view product, const Texts& texts, const TemplateFiles& extra,
                           const std::vector<std::string>& patterns) {
  Pages p;
  if (Result<> r = splitFile(kBuiltinFile, kPagesHTML, p.t_); !r) return r.error();
  std::set<std::string_view> parsed;
  for (const std::string& pattern : patterns) {
    for (const auto& [file, content] : extra) {
      if (parsed.contains(file) || fnmatch(pattern.c_str(), file.c_str(), FNM_PATHNAME) != 0) {
        continue;
      }
      parsed.insert(file);
      if (Result<> r = splitFile(file, content, p.t_); !r) return r.error();
    }
  }
  if (Result<> r = checkAll(p.t_); !r) return r.error();
  p.text_ = bridgeTexts();
  for (const auto& [key, text] : texts) p.text_[key] = text;
  for (auto& [key, text] : p.text_) text = ReplaceAll(text, "{product}", product);
  p.product_ = std::string(product);
  return p;
}

void Pages::Render(http::ResponseWriter& w, int status, std::string_view name,
                   const Data& data) const {
  http::Header& h = w.header();
  h.Set("content-type", "text/html; charset=utf-8");
  h.Set("cache-control", "no-store");
  h.Set("x-frame-options", "DENY");
  w.WriteHeader(status);
  auto tmpl = t_.find(name);
  if (tmpl == t_.end()) {
    log::Error("template",
               {{"name", name}, {"err", "template " + Quote(name) + " is not defined"}});
    return;
  }

  mus::data view(mus::data::type::object), url(mus::data::type::object),
      query(mus::data::type::object), table(mus::data::type::object);
  for (const auto& [key, value] : data) {
    if (const std::string* s = std::get_if<std::string>(&value)) {
      view.set(key, textData(*s));
      url.set(key, textData(safeURL(*s)));
      query.set(key, textData(http::QueryEscape(*s)));
    } else {
      view.set(key, mus::data(std::get<bool>(value)));
    }
  }
  for (const auto& [other, src] : t_) {
    view.set(other, mus::data(mus::partial([&src = src] { return src; })));
  }
  for (const auto& [key, text] : text_) table.set(key, textData(text));
  view.set("T", table);
  view.set("Product", textData(product_));
  view.set("URL", url);
  view.set("Query", query);

  mus::mustache page{tmpl->second};
  std::string out;
  page.render(view, [&out](const std::string& part) { out += part; });
  if (!out.empty()) w.Write(out);
  if (!page.is_valid()) log::Error("template", {{"name", name}, {"err", page.error_message()}});
}

void Pages::Message(http::ResponseWriter& w, int status, std::string_view key,
                    std::string_view back) const {
  Render(w, status, "message",
         {{"Message", Text(key)}, {"Bad", status >= 400}, {"Back", std::string(back)}});
}

std::string Pages::Text(std::string_view key) const {
  auto it = text_.find(key);
  return it == text_.end() ? "" : it->second;
}

Pages NewPages(std::string_view product, const Texts& texts, const TemplateFiles& extra,
               const std::vector<std::string>& patterns) {
  Result<Pages> pages = Pages::Parse(product, texts, extra, patterns);
  if (!pages) {
    log::Error("templates", {{"err", pages.error().Text()}});
    std::abort();
  }
  return std::move(*pages);
}

}  // namespace vantor::bridge
