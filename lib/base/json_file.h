// JSON files of records. A record type T provides, found by argument-dependent lookup,
//   Result<> FromJSON(const json::value&, T&)   (members absent from the text leave fields as
//                                                 they were; other types are errors)
//   json::value ToJSON(const T&)                 (members in the record's field order)
#pragma once

#include <string>

#include "lib/base/files.h"
#include "lib/base/json.h"

namespace vantor {

// Reads path into record. A missing file is success and leaves the record as it was; another read
// error is returned unchanged; a parse or shape error reads "<path>: <parser message>" and wraps it.
template <class T>
Result<> LoadJSON(const std::string& path, T& record) {
  Result<std::string> text = ReadFile(path);
  if (!text) {
    if (IsNotExist(text.error())) return Ok();
    return text.error();
  }
  Result<json::value> v = json::Parse(*text);
  if (!v) return v.error().Wrap(path);
  if (Result<> r = FromJSON(*v, record); !r) return r.error().Wrap(path);
  return Ok();
}

// Writes the record indented by two blanks with one final newline, through WriteFile.
template <class T>
Result<> SaveJSON(const std::string& path, const T& record) {
  return WriteFile(path, json::Marshal(ToJSON(record), 2) + "\n");
}

}  // namespace vantor
