// libFuzzer entry for urlencoded forms and queries: the first input line is the request's
// Content-Type, the rest its body and its query. The body goes through Request::PostForm and
// FormValue, the query through Request::Query. Nothing may crash, leak or read out of bounds;
// what the form writer encodes must read back as the same pairs (in the writer's name order),
// and the escapers must be undone exactly by their unescapers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/common.h"
#include "lib/http/http.h"

using namespace vantor;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

void checkRoundTrip(const http::Values& v) {
  Pairs want = v.Entries();
  std::stable_sort(want.begin(), want.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  VT_CHECK(http::Values::Parse(v.Encode()).Entries() == want);
  for (const auto& [name, value] : v.Entries()) {
    VT_CHECK(!name.empty());
    VT_CHECK(v.Has(name));
  }
}

void checkEscapes(std::string_view s) {
  auto q = http::QueryUnescape(http::QueryEscape(s));
  VT_CHECK(q.has_value() && *q == s);
  auto p = http::PathUnescape(http::PathEscape(s));
  VT_CHECK(p.has_value() && *p == s);
  (void)http::QueryUnescape(s);
  (void)http::PathUnescape(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::AsText(data, size);
  size_t nl = in.find('\n');
  http::Request r;
  r.method = "POST";
  if (nl != std::string_view::npos) {
    r.header.Set("Content-Type", in.substr(0, nl));
    in.remove_prefix(nl + 1);
  } else {
    r.header.Set("Content-Type", "application/x-www-form-urlencoded");
  }
  r.body = std::string(in);
  r.rawQuery = std::string(in);
  http::Values form = r.PostForm();
  checkRoundTrip(form);
  checkRoundTrip(r.Query());
  (void)r.FormValue("code");
  checkEscapes(in);
  return 0;
}
