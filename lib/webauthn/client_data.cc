/*
 * Parses a WebAuthn clientDataJSON text into a ClientData. The text must be a JSON object in which
 * "type", "challenge" and "origin" are strings, while "crossOrigin" (boolean) and "topOrigin"
 * (string) are optional and a null counts as absent. The first bad member ends parsing with its
 * error.
 */
#include "lib/base/json.h"
#include "lib/webauthn/response.h"

namespace vantor::webauthn {
namespace {

// Returns the member as a string; a missing or null member is an error when required and an empty
// string otherwise.
Result<std::string> member(const json::object& o, std::string_view key, bool required) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) {
    if (required) return Error("client data: missing \"" + std::string(key) + "\"");
    return std::string();
  }
  if (!it->value().is_string()) {
    return Error("client data: \"" + std::string(key) + "\" is not a string");
  }
  return std::string(it->value().get_string());
}

}  // namespace

Result<ClientData> ParseClientData(std::string_view clientDataJSON) {
  auto v = json::Parse(clientDataJSON);
  if (!v) return v.error().Wrap("client data");
  if (!v->is_object()) return Error("client data is not an object");
  const json::object& o = v->get_object();
  ClientData cd;
  // Each pair binds a member name to the field it fills, and the first member that fails stops the
  // loop.
  for (auto [key, out] : {std::pair{"type", &cd.Type}, std::pair{"challenge", &cd.Challenge},
                          std::pair{"origin", &cd.Origin}}) {
    auto m = member(o, key, true);
    if (!m) return m.error();
    *out = std::move(*m);
  }
  if (auto it = o.find("crossOrigin"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_bool()) return Error("client data: \"crossOrigin\" is not a boolean");
    cd.CrossOrigin = it->value().get_bool();
  }
  if (auto it = o.find("topOrigin"); it != o.end() && !it->value().is_null()) {
    auto top = member(o, "topOrigin", true);
    if (!top) return top.error();
    cd.TopOrigin = std::move(*top);
  }
  return cd;
}

}  // namespace vantor::webauthn
