// Strict CBOR (RFC 8949) for WebAuthn data: a reader for the subset that attestation objects,
// authenticator data and COSE keys use, and a writer.
//
// The reader accepts exactly: unsigned and negative integers within int64_t, definite-length
// byte strings, definite-length text strings holding valid UTF-8, definite-length arrays,
// definite-length maps whose keys are integers or text strings, and the simple values false,
// true and null. Integers and lengths may use any head size (longer than needed is accepted).
// It refuses, naming the fault: indefinite-length items, tags, floating-point numbers,
// "undefined" and other simple values, duplicate map keys, keys of another type, nesting
// deeper than the depth limit, input longer than the size limit, items truncated or declaring
// more content than the input holds, reserved head values, and trailing bytes after the item
// (except in DecodePrefix, which reads one item at the start and reports its length).
// The input is checked in full before libcbor builds any item, so no allocation exceeds the
// input's size. Pure functions over immutable values; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace vantor::webauthn::cbor {

// One CBOR data item. Maps keep their entries in the encoded order.
class Value {
 public:
  enum class Type { Null, Bool, Int, Bytes, Text, Array, Map };
  using Array = std::vector<Value>;
  using Map = std::vector<std::pair<Value, Value>>;

  Value() = default;  // null
  static Value Bool(bool b);
  static Value Int(int64_t n);
  static Value Bytes(std::string_view bytes);
  static Value Text(std::string_view text);
  static Value List(Array items);
  static Value Dict(Map entries);

  Type type() const { return type_; }
  bool IsNull() const { return type_ == Type::Null; }
  bool IsBool() const { return type_ == Type::Bool; }
  bool IsInt() const { return type_ == Type::Int; }
  bool IsBytes() const { return type_ == Type::Bytes; }
  bool IsText() const { return type_ == Type::Text; }
  bool IsArray() const { return type_ == Type::Array; }
  bool IsMap() const { return type_ == Type::Map; }

  // The contents; calling the accessor of another type is a programming error (checked).
  bool AsBool() const;
  int64_t AsInt() const;
  const std::string& AsBytes() const;
  const std::string& AsText() const;
  const Array& AsArray() const;
  const Map& AsMap() const;
  Array& MutableArray();
  Map& MutableMap();

  // The value of a map entry with an integer or text key, or nullptr (also for a non-map).
  const Value* Find(int64_t key) const;
  const Value* Find(std::string_view key) const;
  // Replaces the value under key, or appends the entry when the key is missing (maps only).
  void Set(Value key, Value value);

  bool operator==(const Value& other) const;

 private:
  Type type_ = Type::Null;
  bool b_ = false;
  int64_t i_ = 0;
  std::string s_;
  Array items_;
  Map entries_;
};

// The reader's bounds.
struct Limits {
  size_t maxBytes = 64 * 1024;  // input size
  size_t maxDepth = 16;         // nesting of arrays and maps; a scalar at the top is depth 0
};

// Decodes exactly one item that fills the whole input.
// Errors: "empty input", "input larger than N bytes", "truncated item", "trailing bytes after
// item", "indefinite-length item", "tag not accepted", "floating-point value not accepted",
// "simple value not accepted", "reserved head value", "nesting deeper than N",
// "integer out of range", "text string not valid UTF-8", "map key not an integer or text
// string", "duplicate map key", "malformed item".
Result<Value> Decode(std::string_view data, const Limits& limits = {});

// One item read from the start of data, with the number of bytes it took.
struct Prefix {
  Value value;
  size_t length = 0;
};
// Decodes the item at the start of data; bytes after it are left for the caller.
// Errors: those of Decode except "trailing bytes after item".
Result<Prefix> DecodePrefix(std::string_view data, const Limits& limits = {});

// The encoding of v with the shortest heads, map entries in their stored order (duplicates are
// written as stored, so tests can build refused input).
std::string Encode(const Value& v);

}  // namespace vantor::webauthn::cbor
