/*
 * Tests the page renderer: how a caller's text table merges with the bridge's own and fills in the
 * product name, the headers and status every response carries, the shared page head, how values
 * are escaped for text, attributes, queries and link targets, which back links survive, and which
 * template files are refused when pages are parsed. The fixture builds one Pages from kMain. It
 * swaps the process-wide log sink in SetUp and restores the previous one in TearDown, so logged_
 * holds only what rendering logged during one test. Tests that build their own Pages use plain
 * TEST.
 */
#include "integrations/bridge/pages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace vantor::bridge {
namespace {

// Texts as the service passes them (a part of its table is enough here).
const Texts kMain = {
    {"title", "{product} sign-in"},
    {"back", "Back to the console"},
    {"ready", "Ready."},
    {"error", "Sign-in failed."},
    {"linkTitle", "Add a passkey for the console"},
};

// Counts non-overlapping occurrences, because each search restarts just past the previous match:
// count("aaaa", "aa") is 2, not 3. Tests use it to require that a fragment appears exactly once.
size_t count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos;
       at = hay.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// Captures the process-wide log while a test runs.
class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetSink hands back the sink it replaces, and keeping it lets TearDown put it back so later
    // tests log as before. Lines are appended without separators, so tests search logged_ for
    // substrings.
    previous_ = log::SetSink([this](std::string_view line) { logged_ += line; });
  }
  void TearDown() override { log::SetSink(previous_); }

  // Returns the recorder by value so a test can inspect status, headers and body after the call.
  // The status defaults to 200.
  http::Recorder render(std::string_view name, const Data& data, int status = 200) {
    http::Recorder w;
    pages_.Render(w, status, name, data);
    return w;
  }

  // Built for each test from the same product name and kMain, so every fixture test expects the
  // same title, mark and back text.
  Pages pages_ = NewPages("Vantor", kMain);
  std::string logged_;

 private:
  log::Sink previous_;
};

// The bridge's own table must hold exactly these seven keys and texts. An added, missing or
// renamed key fails the equality.
TEST(BridgeTexts, TheSevenPasskeyTexts) {
  const Texts want = {
      {"useAnother", "Use another account"},
      {"offer", "Sign in faster next time: add a passkey"},
      {"addPasskey", "Add passkey"},
      {"notNow", "Not now"},
      {"passkeyAdded", "Passkey added. You can close this window."},
      {"passkeyFailed", "The passkey wasn't added. Ask for a new link."},
      {"linkExpired", "This link expired or was already used. Ask for a new one."},
  };
  EXPECT_EQ(bridgeTexts(), want);
}

// Traced: "notNow" comes from the caller's table. Both "{product}" placeholders in "title" are
// replaced. "addPasskey" falls back to the bridge table. A key that no table has yields an empty
// string rather than an error.
TEST(Pages, TextTableMergesAndNamesTheProduct) {
  Pages pages =
      NewPages("Acme", {{"notNow", "Later, {product}"}, {"title", "{product} {product}"}});
  EXPECT_EQ(pages.Text("notNow"), "Later, Acme");      // the caller's text wins
  EXPECT_EQ(pages.Text("title"), "Acme Acme");         // every "{product}" is replaced
  EXPECT_EQ(pages.Text("addPasskey"), "Add passkey");  // the bridge's text stays
  EXPECT_EQ(pages.Text("refused{email}"), "");         // unknown key: empty, no error
  EXPECT_EQ(pages.product(), "Acme");
}

TEST_F(PagesTest, HeadersReplaceEarlierValuesOnEveryResponse) {
  struct Case {
    std::string name;
    int status;
  } cases[] = {{"message", 200}, {"refused", 403}, {"offer", 200},
               {"link", 200},    {"message", 500}, {"nosuch", 404}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Recorder w;
    // The recorder starts with two cache headers under differently cased names and a frame option.
    // The checks below allow a single value for each, so Render must drop every earlier value
    // whatever its case, including for the undefined template sent with 404.
    w.header().Add("cache-control", "max-age=600");
    w.header().Add("Cache-Control", "public");
    w.header().Set("X-Frame-Options", "SAMEORIGIN");
    pages_.Render(w, c.status, c.name, {{"Flow", "f"}});
    EXPECT_TRUE(w.wroteHeader());
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.headers().Values("content-type"),
              std::vector<std::string>{"text/html; charset=utf-8"});
    EXPECT_EQ(w.headers().Values("cache-control"), std::vector<std::string>{"no-store"});
    EXPECT_EQ(w.headers().Values("x-frame-options"), std::vector<std::string>{"DENY"});
  }
}

// An undefined name still sends the given status, 400 here, with an empty body. The error goes to
// the log with the template name and the quoted error text.
TEST_F(PagesTest, UndefinedTemplateSendsTheStatusAndLogs) {
  http::Recorder w = render("nosuch", {}, 400);
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "");
  EXPECT_NE(
      logged_.find("ERROR template name=nosuch err=\"template \\\"nosuch\\\" is not defined\""),
      std::string::npos)
      << logged_;
}

// The "bad" class starts at 400: 399 stays plain, while 400 and 500 are marked. A back link, and
// the row that holds it, appear only when back is non-empty, whatever the status.
TEST_F(PagesTest, MessageMarksBadStatusesAndShowsBackOnlyWhenGiven) {
  struct Case {
    int status;
    std::string back, paragraph;
    bool button;
  } cases[] = {
      {200, "", R"(<p id="m">Ready.</p>)", false},
      {399, "", R"(<p id="m">Ready.</p>)", false},
      {400, "", R"(<p id="m" class="bad">Ready.</p>)", false},
      {500, "https://fw.example/", R"(<p id="m" class="bad">Ready.</p>)", true},
      {200, "https://fw.example:8443/", R"(<p id="m">Ready.</p>)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    http::Recorder w;
    pages_.Message(w, c.status, "ready", c.back);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(count(w.body(), c.paragraph), 1u) << w.body();
    EXPECT_EQ(count(w.body(), "<a "), c.button ? 1u : 0u);
    EXPECT_EQ(count(w.body(), "class=\"row\""), c.button ? 1u : 0u);
    if (c.button) {
      EXPECT_NE(w.body().find(R"(<a class="btn" href=")" + c.back + R"(">Back to the console</a>)"),
                std::string::npos);
    }
  }
}

// Every page is a whole document with the shared head; checks the structure of each template.
TEST_F(PagesTest, TemplateStructure) {
  struct Case {
    std::string name;
    Data data;
    std::vector<std::string> want;
    // How many times "autofocus" may appear: once on the primary button of a form page, and never
    // on the other pages.
    int autofocus;
  } cases[] = {
      {"message",
       {{"Message", "Hello"}, {"Bad", false}, {"Back", ""}},
       {R"(<p id="m">Hello</p>)"},
       0},
      {"refused",
       {{"Refused", "a@b.example has no account here."},
        {"Ask", "Ask an administrator."},
        {"Flow", "f123"},
        {"Back", "https://fw.example/"}},
       {"<h1>a@b.example has no account here.</h1>", "<p>Ask an administrator.</p>",
        R"(<a class="btn primary" href="/retry?flow=f123">Use another account</a>)",
        R"(<a class="btn" href="https://fw.example/">Back to the console</a>)"},
       0},
      {"offer",
       {{"Flow", "f123"}},
       {"<h1>Sign in faster next time: add a passkey</h1>",
        R"(<form method="post" action="/passkey">)",
        R"(<input type="hidden" name="flow" value="f123">)",
        R"(<button class="btn primary" type="submit" name="choice" value="add" autofocus>Add passkey</button>)",
        R"(<button class="btn" type="submit" name="choice" value="skip">Not now</button>)"},
       1},
      {"link",
       {{"Code", "c0de"}},
       {"<h1>Add a passkey for the console</h1>", R"(<form method="post" action="/passkey/add">)",
        R"(<input type="hidden" name="code" value="c0de">)",
        R"(<button class="btn primary" type="submit" autofocus>Add passkey</button>)"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Recorder w = render(c.name, c.data);
    const std::string& body = w.body();
    // Each page opens and closes the whole document itself, so every template must include the
    // shared head and close main, body and html.
    EXPECT_TRUE(body.starts_with("<!doctype html>\n<html lang=\"en\">\n")) << body;
    EXPECT_TRUE(body.ends_with("</main>\n</body>\n</html>\n")) << body;
    for (std::string_view head :
         {R"(<meta charset="utf-8">)",
          R"(<meta name="viewport" content="width=device-width,initial-scale=1">)",
          "<title>Vantor sign-in</title>", "prefers-color-scheme:dark", "max-width:380px",
          "<svg class=\"mark\"", "<span>Vantor</span>"}) {
      // Each head fragment, including the product name in the title and the mark, must appear
      // exactly once, so a template that includes the head twice fails here.
      EXPECT_EQ(count(body, head), 1u) << head;
    }
    for (const std::string& part : c.want) EXPECT_EQ(count(body, part), 1u) << part << "\n" << body;
    EXPECT_EQ(count(body, "autofocus"), static_cast<size_t>(c.autofocus));
    // Nothing is fetched from elsewhere: no addresses, scripts, style links or images.
    for (std::string_view outside : {"<script", "<link", "src=", "@import", "http://"}) {
      // Each of these markers would load something from elsewhere or run a script, and none may
      // appear in any page.
      EXPECT_EQ(body.find(outside), std::string::npos) << outside;
    }
    // Every element that is opened is closed.
    for (std::string_view element : {"html", "head", "body", "main", "div", "a", "form", "button",
                                     "h1", "p", "svg", "style", "title", "span"}) {
      // An element counts as opened by "<name>" or "<name " and closed by "</name>". The trailing
      // bracket or space keeps "a" apart from longer names that start with it.
      EXPECT_EQ(count(body, "<" + std::string(element) + ">") +
                    count(body, "<" + std::string(element) + " "),
                count(body, "</" + std::string(element) + ">"))
          << element;
    }
  }
}

// The value closes an attribute, opens a script, and carries "&" and a single quote. None of it
// may reach any body unescaped.
TEST_F(PagesTest, HostileValuesAreEscaped) {
  const std::string hostile = R"(x"><script>alert(1)</script>&y='z)";
  http::Recorder refused = render("refused", {{"Refused", hostile},
                                              {"Ask", hostile},
                                              {"Flow", hostile},
                                              {"Back", "https://fw.example/" + hostile}});
  http::Recorder offer = render("offer", {{"Flow", hostile}});
  http::Recorder link = render("link", {{"Code", hostile}});
  for (const http::Recorder* w : {&refused, &offer, &link}) {
    EXPECT_EQ(w->body().find("<script"), std::string::npos) << w->body();
    EXPECT_EQ(w->body().find(hostile), std::string::npos);
  }
  // The expected HTML escaping: the quote, the angle brackets, the ampersand and the apostrophe
  // each become an entity.
  const std::string html = "x&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;&amp;y=&apos;z";
  // Text and hidden fields: HTML-escaped.
  EXPECT_NE(refused.body().find("<h1>" + html + "</h1>"), std::string::npos);
  // Hidden form fields get the same HTML escaping inside a double-quoted value.
  EXPECT_NE(offer.body().find(R"(name="flow" value=")" + html + "\">"), std::string::npos);
  EXPECT_NE(link.body().find(R"(name="code" value=")" + html + "\">"), std::string::npos);
  // The flow in a query: escaped as a query component (no "&" that would start a parameter).
  EXPECT_NE(refused.body().find(
                R"(href="/retry?flow=x%22%3E%3Cscript%3Ealert%281%29%3C%2Fscript%3E%26y%3D%27z")"),
            std::string::npos)
      << refused.body();
  // A link target: characters outside URLs percent-encoded, then HTML-escaped.
  EXPECT_NE(
      refused.body().find(
          R"(href="https://fw.example/x%22%3E%3Cscript%3Ealert(1)%3C/script%3E&amp;y=&apos;z")"),
      std::string::npos)
      << refused.body();
}

// A back link is kept only for an http or https scheme, in any letter case, or for a value with no
// scheme. In a kept link, bytes outside ASCII are percent-encoded and "&" becomes "&amp;". Any
// other value drops the link on both the message page and the refused page.
TEST_F(PagesTest, BackMustBeHTTPOrRelative) {
  struct Case {
    std::string back, href;  // href "" means no back link at all
  } cases[] = {
      {"https://fw.example/", "https://fw.example/"},
      {"HTTP://fw.example:80/x?a=1&b=2", "HTTP://fw.example:80/x?a=1&amp;b=2"},
      {"/relative/path", "/relative/path"},
      {"caf\xc3\xa9/x:y", "caf%C3%A9/x:y"},  // ":" after "/" is no scheme
      // Each of these would run script or leave http(s) if it became a link.
      {"javascript:alert(1)", ""},
      {"JavaScript:alert(1)", ""},
      {" javascript:alert(1)", ""},     // browsers strip leading blanks
      {"java\tscript:alert(1)", ""},    // and tabs inside the scheme
      {"\x01javascript:alert(1)", ""},  // and leading control characters
      {"data:text/html,<script>alert(1)</script>", ""},
      {"vbscript:msgbox", ""},
      {"mailto:a@b.example", ""},
      {"https\n:x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.back);
    http::Recorder message;
    pages_.Message(message, 400, "error", c.back);
    http::Recorder refused = render("refused", {{"Flow", "f"}, {"Back", c.back}}, 403);
    EXPECT_EQ(count(message.body(), "<a "), c.href.empty() ? 0u : 1u);
    // The refused page always has its retry link, so it shows one anchor when the back value is
    // dropped and two when it is kept.
    EXPECT_EQ(count(refused.body(), "<a "), c.href.empty() ? 1u : 2u);  // retry link stays
    if (!c.href.empty()) {
      EXPECT_NE(message.body().find("href=\"" + c.href + "\""), std::string::npos)
          << message.body();
    }
    for (const http::Recorder* w : {&message, &refused}) {
      // Lower-casing the body catches a scheme in any letter case; neither "script:" nor "data:"
      // may appear once the link is dropped.
      EXPECT_EQ(AsciiLower(w->body()).find("script:"), std::string::npos);
      EXPECT_EQ(w->body().find("data:"), std::string::npos);
    }
  }
}

// The data below uses the names the pages reserve for the text table, the product, the URL helpers
// and the head template. The rendered title and mark must still show the product given to
// NewPages, and none of the caller's values may appear.
TEST_F(PagesTest, ReservedKeysComeFromThePages) {
  // A caller cannot replace the text table, the product or a template with its data.
  http::Recorder w = render("message", {{"Message", "m"},
                                        {"T", "x"},
                                        {"Product", "<b>Evil</b>"},
                                        {"URL", "x"},
                                        {"head", "{{Message}} injected"}});
  EXPECT_NE(w.body().find("<title>Vantor sign-in</title>"), std::string::npos);
  EXPECT_NE(w.body().find("<span>Vantor</span>"), std::string::npos);
  EXPECT_EQ(w.body().find("Evil"), std::string::npos);
  EXPECT_EQ(w.body().find("injected"), std::string::npos);
}

TEST(Pages, CallerTablesShapeThePages) {
  // Only "offer" is in the caller's table, and the offer heading takes it over the bridge's text.
  Pages own = NewPages("Vantor", {{"offer", "Use a passkey next time?"}});
  http::Recorder offer;
  own.Render(offer, 200, "offer", {{"Flow", "f"}});
  EXPECT_NE(offer.body().find("<h1>Use a passkey next time?</h1>"), std::string::npos);

  // No "title" in the table: the title is empty, the page still complete.
  http::Recorder message;
  // The message key is unknown and neither table has "title", so both render as empty text, yet
  // the page is still built.
  own.Message(message, 200, "nosuchkey", "");
  EXPECT_NE(message.body().find("<title></title>"), std::string::npos);
  EXPECT_NE(message.body().find(R"(<p id="m"></p>)"), std::string::npos);
}

TEST(Pages, ExtraFilesReplaceBuiltInTemplates) {
  // A template file only defines templates. Redefining "head" replaces the built-in head for every
  // page, and the new "hello" includes it. The .txt file matches no pattern, so it is skipped.
  TemplateFiles extra = {
      {"theme/head.html",
       "{{!define head}}\n<!doctype html><title>{{T.title}}</title>\n{{!end}}\n"},
      {"theme/extra.html", "{{!define hello}}\n{{>head}}<p>Hi {{Name}}</p>\n{{!end}}\n"},
      {"theme/ignored.txt", "not a template"},  // matches no pattern: never parsed
  };
  Pages pages = NewPages("Vantor", kMain, extra, {"theme/*.html"});
  http::Recorder hello, message;
  pages.Render(hello, 200, "hello", {{"Name", "<Ann>"}});
  pages.Message(message, 200, "ready", "");
  // The name is HTML-escaped. The newline before each end marker stays in the output, which gives
  // the two line breaks expected here.
  EXPECT_EQ(hello.body(), "<!doctype html><title>Vantor sign-in</title>\n<p>Hi &lt;Ann&gt;</p>\n");
  EXPECT_TRUE(message.body().starts_with("<!doctype html><title>Vantor sign-in</title>\n"))
      << message.body();
  // The built-in message page now starts with the replaced head, and that head has no mark, so no
  // svg remains.
  EXPECT_EQ(message.body().find("<svg"), std::string::npos);
}

// Template files that must be refused when the pages are built.
TEST(Pages, RefusedTemplates) {
  // Wraps a body in one define block so that each case below is a whole file.
  auto def = [](std::string_view name, std::string_view body) {
    return "{{!define " + std::string(name) + "}}\n" + std::string(body) + "\n{{!end}}\n";
  };
  struct Case {
    std::string file, err;
  } cases[] = {
      // Unescaped output would let a value add markup.
      {def("x", "{{{Message}}}"), R"(template "x": unescaped value {{{Message}})"},
      {def("x", "{{& Message}}"), R"(template "x": unescaped value {{& Message}})"},
      // New delimiters would hide tags from these checks.
      {def("x", "{{=<% %>=}}<%Message%>"), R"(template "x": delimiters changed)"},
      // A plain value as a link target could be a script address.
      {def("x", R"(<a href="{{Back}}">)"), R"(template "x": {{Back}} in a link attribute)"},
      {def("x", R"(<form action='{{Back}}'>)"), R"(template "x": {{Back}} in a link attribute)"},
      {def("x", R"(<img SRC = "{{Back}}">)"), R"(template "x": {{Back}} in a link attribute)"},
      // A safe URL inside another URL would not be escaped for that place.
      {def("x", R"(<a href="/go?to={{URL.Back}}">)"),
       R"(template "x": {{URL.Back}} in a link attribute)"},
      // Outside quotes a value could add attributes such as onclick.
      {def("x", R"(<a {{Message}}>)"), R"(template "x": {{Message}} inside a tag)"},
      {def("x", R"(<a href={{URL.Back}}>)"), R"(template "x": {{URL.Back}} inside a tag)"},
      // Style sheets and event handlers are code.
      {def("x", "<style>p{color:{{Color}}}</style>"),
       R"(template "x": {{Color}} in a style sheet or script)"},
      {def("x", "<SCRIPT>var a = '{{Flow}}';</script>"),
       R"(template "x": {{Flow}} in a style sheet or script)"},
      {def("x", R"x(<p onclick="go('{{Flow}}')">)x"),
       R"(template "x": {{Flow}} in a style or script attribute)"},
      {def("x", R"(<p style="color:{{Color}}">)"),
       R"(template "x": {{Color}} in a style or script attribute)"},
      {def("x", R"(<iframe srcdoc="{{Message}}">)"),
       R"(template "x": {{Message}} in a style or script attribute)"},
      {def("x", "<{{Element}}>"), R"(template "x": {{Element}} inside a tag)"},
      // Includes: only defined templates, outside sections, without cycles.
      {def("x", "{{>Message}}"), R"(template "x": includes undefined "Message")"},
      {def("x", "{{#T}}{{>head}}{{/T}}"), R"(template "x": include inside a section)"},
      {def("x", "{{>x}}"), R"(template "x": includes itself)"},
      {def("x", "{{>y}}") + def("y", "{{>x}}"), R"(template "x": includes itself)"},
      // Mustache syntax errors surface with the template's name.
      {def("x", "{{#Bad}}"), R"(template "x": Unclosed section "Bad" at 0)"},
      // The file format itself.
      {"stray text\n" + def("x", ""), "extra.html:1: text outside a define"},
      {"{{!define x}}\n{{!define y}}\n", R"(extra.html:2: define inside "x")"},
      {"{{!end}}\n", "extra.html:1: end without define"},
      {"{{!define x}}\n<p>\n", R"(extra.html: "x" has no end)"},
      {"{{!define a b}}\n{{!end}}\n", R"(extra.html:1: bad template name "a b")"},
      {"{{!define T}}\n{{!end}}\n", R"(extra.html:1: bad template name "T")"},
      {"{{! only a comment }}\n\n", "extra.html: no template"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Parse reports a refused file as an error value instead of stopping. The text must match
    // exactly, naming either the template or the file and line.
    Result<Pages> pages = Pages::Parse("Vantor", kMain, {{"extra.html", c.file}}, {"*.html"});
    ASSERT_FALSE(pages.ok());
    EXPECT_EQ(pages.error().Text(), c.err);
  }
}

TEST(Pages, AcceptedInsertions) {
  // Values in ordinary attributes and sections inside tags are fine.
  const std::string file =
      "{{!define x}}\n"
      R"(<a class="{{Cls}}" title='{{Message}}' href="{{URL.Back}}/x?f={{Query.Flow}}")"
      R"({{#Bad}} id="b"{{/Bad}}>{{Message}}</a><style>p{}</style>{{Message}})"
      "\n{{!end}}\n";
  // Accepted here: a value in a quoted ordinary attribute, the URL helper at the start of a link
  // target followed by a query-encoded value, a section inside a tag, and a style sheet that holds
  // no value.
  Result<Pages> pages = Pages::Parse("Vantor", kMain, {{"extra.html", file}}, {"*.html"});
  ASSERT_TRUE(pages.ok()) << pages.error().Text();
  http::Recorder w;
  pages->Render(w, 200, "x",
                {{"Cls", "c"}, {"Message", "m"}, {"Back", "/b"}, {"Flow", "a b"}, {"Bad", true}});
  // Traced: "a b" encoded for a query becomes "a+b", "/b" is kept as the link target, and the true
  // "Bad" section adds the id attribute.
  EXPECT_EQ(w.body(), R"(<a class="c" title='m' href="/b/x?f=a+b" id="b">m</a><style>p{}</style>m)"
                      "\n");
}

// Unlike Parse, NewPages returns no error: it logs the error and the process dies, and the matcher
// checks the logged text.
TEST(PagesDeathTest, NewPagesStopsOnABrokenTemplate) {
  EXPECT_DEATH(
      NewPages("Vantor", kMain, {{"bad.html", "{{!define x}}\n{{{X}}}\n{{!end}}\n"}}, {"*.html"}),
      "templates err=.*unescaped value");
}

}  // namespace
}  // namespace vantor::bridge
