// HTML of the stand-ins' browser pages: the document shell shared by the relay's transaction
// pages and the providers' login pages, and the providers' login page itself.
// Every inserted value is escaped (HTMLEscape of lib/base/strings.h); JSON for a
// page script is embedded with the project's writer, which escapes "<", ">" and "&", so no value
// can close an element. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/strings.h"
#include "lib/http/http.h"

namespace vantor::standins {

// A complete HTML5 document: language "en", UTF-8, a mobile viewport, the title (escaped), the
// stand-ins' style sheet (light and dark), a banner naming what is being stood in for
// (escaped), then bodyHTML as given (the caller escapes what it inserts).
std::string Document(std::string_view title, std::string_view banner, std::string_view bodyHTML);

// One button of a login page: a label and a line of detail under it.
struct Choice {
  std::string label;
  std::string detail;
};

// A provider's login page: one button per choice, each submitting a GET form to action with the
// authorization request's query values as hidden fields and "standin_user" = the choice's index.
std::string LoginPage(std::string_view providerName, std::string_view action,
                      const http::Values& query, const std::vector<Choice>& choices);

}  // namespace vantor::standins
