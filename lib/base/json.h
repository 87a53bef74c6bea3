// JSON rules used everywhere: parsing into Boost.JSON values with a depth bound, and one writer.
//
// The writer keeps the member order of each object as built: records are built in field order,
// maps are built (or `Sorted`) in ascending key order. Strings escape '"', '\\', control
// characters, "<", ">", "&", U+2028 and U+2029 (as \u003c and so on) and replace invalid UTF-8
// with U+FFFD. Numbers: integers as integers, other numbers in the shortest decimal that reads
// back to the same double, with an exponent only below 1e-6 or from 1e21 on.
// Output is compact, or indented by a number of blanks per level. Pure functions; thread-safe.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace vantor::json {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// The JSON text of v, compact when indent is 0.
std::string Marshal(const value& v, int indent = 0);
// v with the members of every object, at every depth, in ascending byte order of their keys.
value Sorted(const value& v);
// A quoted and escaped JSON string.
std::string Quote(std::string_view s);
// The number as the writer prints it.
std::string FormatNumber(double d);
// The number in plain decimal notation: the fewest digits that read back to the same double,
// never an exponent (12345 gives "12345", 1.5 gives "1.5").
std::string FormatPlain(double d);

// Parses one JSON text (RFC 8259; trailing non-blank characters, comments and a depth above 64
// are refused). Errors: "unexpected end of JSON input" or "invalid JSON: <reason> at offset N".
Result<value> Parse(std::string_view text);

// Reads the members of an object into the fields of a record: a missing member or a null leaves
// the field unchanged; a member of another type is an error naming the member, for example
// "json: cannot unmarshal number into field \"slug\" of type string". The first error wins.
class Reader {
 public:
  // Fails with "json: cannot unmarshal <kind> into <what>" when v is not an object.
  static Result<Reader> Of(const value& v, std::string_view what);

  Reader& Str(std::string_view key, std::string& out);
  Reader& Bool(std::string_view key, bool& out);
  Reader& Int(std::string_view key, int64_t& out);
  Reader& Uint32(std::string_view key, uint32_t& out);
  Reader& StrList(std::string_view key, std::vector<std::string>& out);
  // The member itself, or nullptr when it is missing or null.
  const value* Get(std::string_view key) const;
  const object& Object() const { return *obj_; }

  Result<> Done() const;

 private:
  explicit Reader(const object* obj) : obj_(obj) {}
  void fail(std::string_view key, const value& v, std::string_view type);

  const object* obj_;
  std::optional<Error> err_;
};

// The kind of a value as messages name it: "string", "number", "bool", "array", "object", "null".
std::string_view KindName(const value& v);

}  // namespace vantor::json
