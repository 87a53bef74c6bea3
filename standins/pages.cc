#include "standins/pages.h"

namespace vantor::standins {
namespace {

// Custom properties carry the palette, and the dark-scheme media query only redefines them, so
// every rule below follows either theme without its own dark variant.
constexpr std::string_view kStyle = R"(
:root{color-scheme:light dark;--bg:#f4f5f7;--card:#fff;--fg:#1d2129;--muted:#5f6672;--line:#d9dce1;--accent:#2f5bd3}
@media (prefers-color-scheme:dark){:root{--bg:#15171b;--card:#1f2228;--fg:#e8eaee;--muted:#9aa1ad;--line:#343842;--accent:#7b9cff}}
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--fg);font:16px/1.45 system-ui,-apple-system,"Segoe UI",sans-serif}
.banner{background:repeating-linear-gradient(135deg,#f2c94c 0 12px,#f7d774 12px 24px);color:#2b2100;font-size:13px;font-weight:600;text-align:center;padding:4px 8px}
main{max-width:420px;margin:32px auto;padding:24px;background:var(--card);border:1px solid var(--line);border-radius:12px}
h1{font-size:20px;margin:0 0 8px}
p{color:var(--muted);margin:0 0 16px}
form{margin:0}
button{display:block;width:100%;margin:8px 0;padding:11px 14px;border-radius:8px;border:1px solid var(--line);background:var(--card);color:var(--fg);font:inherit;text-align:left;cursor:pointer}
button.primary{background:var(--accent);border-color:var(--accent);color:#fff}
button small{display:block;color:var(--muted);font-size:13px}
button.primary small{color:#e6ecff}
.status{min-height:1.4em;color:#c0392b}
)";

}  // namespace

std::string Document(std::string_view title, std::string_view banner, std::string_view bodyHTML) {
  std::string page =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>";
  page += HTMLEscape(title);
  page += "</title><style>";
  page += kStyle;
  page += "</style></head><body><div class=\"banner\">";
  page += HTMLEscape(banner);
  page += "</div><main>";
  page += bodyHTML;
  page += "</main></body></html>";
  return page;
}

std::string LoginPage(std::string_view providerName, std::string_view action,
                      const http::Values& query, const std::vector<Choice>& choices) {
  std::string body = "<h1>Sign in to " + HTMLEscape(providerName) + "</h1>";
  body += "<p>Choose the test account to sign in with.</p>";
  body += "<form method=\"get\" action=\"" + HTMLEscape(action) + "\">";
  // Each incoming query value is echoed as a hidden field, so the resubmitted GET carries the
  // original authorization request unchanged. An existing standin_user is dropped so that the
  // clicked button's value is the only one sent.
  for (const auto& [name, value] : query.Entries()) {
    if (name == "standin_user") continue;
    body += "<input type=\"hidden\" name=\"" + HTMLEscape(name) + "\" value=\"" +
            HTMLEscape(value) + "\">";
  }
  // Buttons submit their zero-based position, not the label, and the server maps back by index.
  // With three choices the values are "0", "1" and "2".
  for (size_t i = 0; i < choices.size(); ++i) {
    body += "<button name=\"standin_user\" value=\"" + std::to_string(i) + "\">" +
            HTMLEscape(choices[i].label) + "<small>" + HTMLEscape(choices[i].detail) +
            "</small></button>";
  }
  body += "</form>";
  // The title is the display name plus " sign-in", for example "Example IdP sign-in".
  return Document(std::string(providerName) + " sign-in", "Stand-in provider for development",
                  body);
}

}  // namespace vantor::standins
