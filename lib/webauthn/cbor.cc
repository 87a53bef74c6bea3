/*
 * Decodes strict CBOR in two passes and encodes it directly. decode() first runs a Scanner over
 * the raw bytes to enforce the accepted subset and the depth and size limits, and to find where
 * the item ends. Only those bytes then go to libcbor's cbor_load, and convert() turns libcbor's
 * tree into Value, refusing duplicate map keys along the way. encode() writes each Value with the
 * shortest head without using libcbor, and the Value methods form a tagged union whose accessors
 * check the stored type.
 */
#include "lib/webauthn/cbor.h"

#include <cbor.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <set>

#include "lib/base/strings.h"

namespace vantor::webauthn::cbor {
namespace {

// Caps the caller's maxDepth whatever Limits asks for, since a deeper tree would need deeper
// recursion to free.
constexpr size_t kDepthCeiling = 64;  // libcbor frees nested items recursively
// Bounds both integer major types: a negative integer stores n for the value -1-n, so n up to this
// bound reaches down to INT64_MIN.
constexpr uint64_t kInt64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

struct ItemFree {
  void operator()(cbor_item_t* item) const { cbor_decref(&item); }
};
using Item = std::unique_ptr<cbor_item_t, ItemFree>;

// Walks the heads of one item to check it against the accepted subset and the limits before
// libcbor sees it, and finds where it ends.
class Scanner {
 public:
  Scanner(std::string_view in, size_t maxDepth) : in_(in), maxDepth_(maxDepth) {}

  // Reads one item starting at Pos() and leaves Pos() just past it; depth is the nesting of the
  // enclosing arrays and maps, 0 at the top.
  Result<> Item(size_t depth) {
    uint8_t major = 0;
    uint64_t arg = 0;
    if (auto h = head(major, arg); !h) return h;
    switch (major) {
      case 0:
      case 1:
        if (arg > kInt64Max) return Error("integer out of range");
        return Ok();
      case 2:
      case 3:
        return skip(major, arg);
      case 4:
        return items(arg, depth, false);
      case 5:
        return items(arg, depth, true);
      default:
        return Ok();  // false, true or null: head() refused the rest of major type 7
    }
  }
  size_t Pos() const { return pos_; }

 private:
  // Consumes the initial byte and any argument bytes. Info below 24 is the argument itself; 24 to
  // 27 mean 1, 2, 4 or 8 big-endian bytes follow, so 19 00 ff gives 255. Majors 6 and 7 are
  // settled before any argument is read, so only false, true and null return without one.
  Result<> head(uint8_t& major, uint64_t& arg) {
    if (pos_ >= in_.size()) return Error("truncated item");
    uint8_t ib = static_cast<uint8_t>(in_[pos_++]);
    major = ib >> 5;
    uint8_t info = ib & 31;
    if (major == 6) return Error("tag not accepted");
    if (major == 7) {
      if (info == 20 || info == 21 || info == 22) return Ok();
      // Info 24, a one-byte simple value, falls through to the last line, as do 0 to 19 and 23.
      if (info >= 25 && info <= 27) return Error("floating-point value not accepted");
      if (info == 31) return Error("malformed item");  // a break outside an indefinite item
      if (info >= 28) return Error("reserved head value");
      return Error("simple value not accepted");
    }
    if (info < 24) {
      arg = info;
      return Ok();
    }
    if (info == 31) return Error(major <= 1 ? "malformed item" : "indefinite-length item");
    if (info >= 28) return Error("reserved head value");
    size_t n = size_t{1} << (info - 24);
    // Compares against the bytes left instead of adding to pos_, so nothing can wrap; pos_ never
    // passes in_.size().
    if (in_.size() - pos_ < n) return Error("truncated item");
    arg = 0;
    for (size_t k = 0; k < n; ++k) arg = arg << 8 | static_cast<uint8_t>(in_[pos_++]);
    return Ok();
  }

  Result<> skip(uint8_t major, uint64_t len) {
    // The same form of check as in head(): a length such as 0xffffffff is refused without
    // computing pos_ + len.
    if (len > in_.size() - pos_) return Error("truncated item");
    if (major == 3 && !ValidUTF8(in_.substr(pos_, len))) {
      return Error("text string not valid UTF-8");
    }
    pos_ += len;
    return Ok();
  }

  Result<> items(uint64_t count, size_t depth, bool map) {
    // With maxDepth 16, sixteen nested arrays around a scalar pass and seventeen fail, because the
    // container at depth 16 asks for depth 17.
    if (depth + 1 > maxDepth_) return Error("nesting deeper than " + std::to_string(maxDepth_));
    // Every item takes at least one byte: a count beyond that cannot be honest.
    uint64_t rest = in_.size() - pos_;
    // A map entry takes at least two bytes, so ba 7fffffff followed by two bytes fails here before
    // any entry is read.
    if (count > rest || (map && count > rest / 2)) return Error("truncated item");
    for (uint64_t k = 0; k < count; ++k) {
      if (map) {
        // Earlier entries may have used up the bytes the count check saw.
        if (pos_ >= in_.size()) return Error("truncated item");
        // Peeks at the key's major type without consuming it, so a wrong key type is refused
        // before Item() reads it, and keys are never containers.
        uint8_t major = static_cast<uint8_t>(in_[pos_]) >> 5;
        if (major != 0 && major != 1 && major != 3) {
          return Error("map key not an integer or text string");
        }
        if (auto r = Item(depth + 1); !r) return r;
      }
      if (auto r = Item(depth + 1); !r) return r;
    }
    return Ok();
  }

  std::string_view in_;
  size_t maxDepth_;
  size_t pos_ = 0;
};

std::string_view view(const unsigned char* p, size_t n) {
  // An empty string is returned without touching the libcbor handle.
  if (n == 0) return {};
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

Result<Value> convert(const cbor_item_t* item);

Result<Value> convertMap(const cbor_item_t* item) {
  Value::Map entries;
  // Separate sets keep the integer 1 and the text "1" from counting as duplicates, while a
  // repeated key of either kind is refused after it is converted.
  std::set<int64_t> intKeys;
  std::set<std::string> textKeys;
  const cbor_pair* pairs = cbor_map_handle(item);
  for (size_t k = 0; k < cbor_map_size(item); ++k) {
    auto key = convert(pairs[k].key);
    if (!key) return key.error();
    if (!key->IsInt() && !key->IsText()) return Error("map key not an integer or text string");
    bool fresh =
        key->IsInt() ? intKeys.insert(key->AsInt()).second : textKeys.insert(key->AsText()).second;
    if (!fresh) return Error("duplicate map key");
    auto val = convert(pairs[k].value);
    if (!val) return val.error();
    entries.emplace_back(std::move(*key), std::move(*val));
  }
  return Value::Dict(std::move(entries));
}

Result<Value> convert(const cbor_item_t* item) {
  switch (cbor_typeof(item)) {
    // libcbor reports magnitudes for both integer types, and the bound is checked again here
    // before the cast.
    case CBOR_TYPE_UINT:
      if (cbor_get_int(item) > kInt64Max) return Error("integer out of range");
      return Value::Int(static_cast<int64_t>(cbor_get_int(item)));
    case CBOR_TYPE_NEGINT:
      if (cbor_get_int(item) > kInt64Max) return Error("integer out of range");
      // -1 - n cannot overflow: n = INT64_MAX gives exactly INT64_MIN.
      return Value::Int(-1 - static_cast<int64_t>(cbor_get_int(item)));
    case CBOR_TYPE_BYTESTRING:
      if (!cbor_bytestring_is_definite(item)) return Error("indefinite-length item");
      return Value::Bytes(view(cbor_bytestring_handle(item), cbor_bytestring_length(item)));
    case CBOR_TYPE_STRING:
      if (!cbor_string_is_definite(item)) return Error("indefinite-length item");
      return Value::Text(view(cbor_string_handle(item), cbor_string_length(item)));
    case CBOR_TYPE_ARRAY: {
      Value::Array items;
      cbor_item_t** handle = cbor_array_handle(item);
      for (size_t k = 0; k < cbor_array_size(item); ++k) {
        auto v = convert(handle[k]);
        if (!v) return v.error();
        items.push_back(std::move(*v));
      }
      return Value::List(std::move(items));
    }
    case CBOR_TYPE_MAP:
      return convertMap(item);
    case CBOR_TYPE_FLOAT_CTRL:
      if (cbor_is_bool(item)) return Value::Bool(cbor_get_bool(item));
      if (cbor_is_null(item)) return Value();
      return Error("simple value not accepted");
    default:
      // Only tags reach this case, and the Scanner has already refused them.
      return Error("tag not accepted");
  }
}

// Shared by Decode (whole) and DecodePrefix. An over-long input is refused when whole; a prefix
// read looks only at the first maxBytes bytes, so an item running past them is reported as
// truncated.
Result<Prefix> decode(std::string_view data, const Limits& limits, bool whole) {
  if (data.empty()) return Error("empty input");
  if (data.size() > limits.maxBytes) {
    if (whole) return Error("input larger than " + std::to_string(limits.maxBytes) + " bytes");
    data = data.substr(0, limits.maxBytes);
  }
  Scanner scanner(data, std::min(limits.maxDepth, kDepthCeiling));
  if (auto r = scanner.Item(0); !r) return r.error();
  size_t end = scanner.Pos();
  // Trailing bytes are found by the Scanner, before libcbor allocates anything.
  if (whole && end != data.size()) return Error("trailing bytes after item");
  cbor_load_result res{};
  Item item(cbor_load(reinterpret_cast<cbor_data>(data.data()), end, &res));
  // libcbor must agree with the Scanner on where the item ends; any disagreement is reported as
  // malformed.
  if (!item || res.error.code != CBOR_ERR_NONE || res.read != end) {
    return Error("malformed item");
  }
  auto v = convert(item.get());
  if (!v) return v.error();
  return Prefix{std::move(*v), end};
}

// Writes the shortest head for arg: below 24 it goes in the initial byte, otherwise 1, 2, 4 or 8
// big-endian bytes follow with info 24 to 27, so 24 becomes 18 18 and 256 under major 1 becomes 39
// 01 00.
void head(std::string& out, uint8_t major, uint64_t arg) {
  uint8_t m = static_cast<uint8_t>(major << 5);
  if (arg < 24) {
    out += static_cast<char>(m | arg);
    return;
  }
  int n = arg <= 0xFF ? 1 : arg <= 0xFFFF ? 2 : arg <= 0xFFFFFFFF ? 4 : 8;
  out += static_cast<char>(m | (n == 1 ? 24 : n == 2 ? 25 : n == 4 ? 26 : 27));
  for (int k = n - 1; k >= 0; --k) out += static_cast<char>(arg >> (8 * k) & 0xFF);
}

void encode(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      out += '\xF6';
      break;
    case Value::Type::Bool:
      out += v.AsBool() ? '\xF5' : '\xF4';
      break;
    case Value::Type::Int:
      if (v.AsInt() >= 0) {
        head(out, 0, static_cast<uint64_t>(v.AsInt()));
      } else {
        // Writing -(n + 1) instead of -n - 1 keeps INT64_MIN from overflowing: it becomes
        // INT64_MAX, the argument whose value is -1 - INT64_MAX.
        head(out, 1, static_cast<uint64_t>(-(v.AsInt() + 1)));
      }
      break;
    case Value::Type::Bytes:
      head(out, 2, v.AsBytes().size());
      out += v.AsBytes();
      break;
    case Value::Type::Text:
      head(out, 3, v.AsText().size());
      out += v.AsText();
      break;
    case Value::Type::Array:
      head(out, 4, v.AsArray().size());
      for (const Value& e : v.AsArray()) encode(out, e);
      break;
    case Value::Type::Map:
      head(out, 5, v.AsMap().size());
      for (const auto& [k, e] : v.AsMap()) {
        encode(out, k);
        encode(out, e);
      }
      break;
  }
}

}  // namespace

Value Value::Bool(bool b) {
  Value v;
  v.type_ = Type::Bool;
  v.b_ = b;
  return v;
}
Value Value::Int(int64_t n) {
  Value v;
  v.type_ = Type::Int;
  v.i_ = n;
  return v;
}
Value Value::Bytes(std::string_view bytes) {
  Value v;
  v.type_ = Type::Bytes;
  v.s_ = std::string(bytes);
  return v;
}
Value Value::Text(std::string_view text) {
  Value v;
  v.type_ = Type::Text;
  v.s_ = std::string(text);
  return v;
}
Value Value::List(Array items) {
  Value v;
  v.type_ = Type::Array;
  v.items_ = std::move(items);
  return v;
}
Value Value::Dict(Map entries) {
  Value v;
  v.type_ = Type::Map;
  v.entries_ = std::move(entries);
  return v;
}

bool Value::AsBool() const {
  VT_CHECK(IsBool());
  return b_;
}
int64_t Value::AsInt() const {
  VT_CHECK(IsInt());
  return i_;
}
const std::string& Value::AsBytes() const {
  VT_CHECK(IsBytes());
  return s_;
}
const std::string& Value::AsText() const {
  VT_CHECK(IsText());
  return s_;
}
const Value::Array& Value::AsArray() const {
  VT_CHECK(IsArray());
  return items_;
}
const Value::Map& Value::AsMap() const {
  VT_CHECK(IsMap());
  return entries_;
}
Value::Array& Value::MutableArray() {
  VT_CHECK(IsArray());
  return items_;
}
Value::Map& Value::MutableMap() {
  VT_CHECK(IsMap());
  return entries_;
}

const Value* Value::Find(int64_t key) const {
  if (!IsMap()) return nullptr;
  // A linear scan that returns the first entry whose key has this type and value.
  for (const auto& [k, v] : entries_) {
    if (k.IsInt() && k.AsInt() == key) return &v;
  }
  return nullptr;
}

const Value* Value::Find(std::string_view key) const {
  if (!IsMap()) return nullptr;
  for (const auto& [k, v] : entries_) {
    if (k.IsText() && k.AsText() == key) return &v;
  }
  return nullptr;
}

// Matches the whole key with operator==, so Int(1) and Text("1") stay distinct; a match is
// replaced in place, which keeps the entry order.
void Value::Set(Value key, Value value) {
  VT_CHECK(IsMap());
  for (auto& [k, v] : entries_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

// Maps compare entry by entry in order, so the same entries in another order are unequal.
bool Value::operator==(const Value& o) const {
  if (type_ != o.type_) return false;
  switch (type_) {
    case Type::Null:
      return true;
    case Type::Bool:
      return b_ == o.b_;
    case Type::Int:
      return i_ == o.i_;
    case Type::Bytes:
    case Type::Text:
      return s_ == o.s_;
    case Type::Array:
      return items_ == o.items_;
    case Type::Map:
      return entries_ == o.entries_;
  }
  return false;
}

Result<Value> Decode(std::string_view data, const Limits& limits) {
  // The length from decode is dropped; whole mode has already required it to equal the input size.
  auto p = decode(data, limits, true);
  if (!p) return p.error();
  return std::move(p->value);
}

Result<Prefix> DecodePrefix(std::string_view data, const Limits& limits) {
  return decode(data, limits, false);
}

std::string Encode(const Value& v) {
  std::string out;
  encode(out, v);
  return out;
}

}  // namespace vantor::webauthn::cbor
