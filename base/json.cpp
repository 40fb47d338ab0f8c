/*
 * Implements the JSON text writers and the reading side on top of nlohmann's ordered_json. The
 * Append functions build output directly into a caller's string. Document owns one heap-allocated
 * ordered_json filled by Parse, and Node wraps a pointer to one value inside it, so a Node is
 * valid only while its Document lives. The header's Codec templates call these pieces, and
 * TypeError builds the error text they share.
 */
#include "base/json.h"

#include <fmt/core.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace base::json {

using J = nlohmann::ordered_json;

namespace {
// Recovers the ordered_json behind a Node or Document pointer; p must point at a value owned by a
// live Document.
const J& AsJ(const void* p) { return *static_cast<const J*>(p); }
}  // namespace

void AppendString(std::string& out, std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < text.size();) {
    size_t len;
    int32_t r = DecodeRune(text, i, len);
    if (r < 0) {
      out += "\\ufffd";
      i += 1;
      continue;
    }
    i += len;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '<': case '>': case '&':
        out += "\\u00";
        out += hex[r >> 4];
        out += hex[r & 15];
        continue;
      case 0x2028: out += "\\u2028"; continue;
      case 0x2029: out += "\\u2029"; continue;
      default: break;
    }
    if (r < 0x20) {
      out += "\\u00";
      out += hex[r >> 4];
      out += hex[r & 15];
      continue;
    }
    // i already points past the rune, so i - len is its start and its original bytes are copied
    // unchanged.
    out.append(text.substr(i - len, len));
  }
  out += '"';
}

void AppendInt(std::string& out, int64_t v) { out += std::to_string(v); }
void AppendUint(std::string& out, uint64_t v) { out += std::to_string(v); }

void AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  double a = std::fabs(v);
  // Values below 1e-6 or at least 1e21 in magnitude use exponent form; zero takes the plain branch
  // and prints as "0".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out += fmt::format("{:e}", v);
  } else {
    // The shortest form that round-trips, for example 0.5 gives "0.5".
    std::string s = fmt::format("{}", v);
    // fmt may choose an exponent form for short numbers; keep plain decimals.
    if (s.find('e') != std::string::npos) s = fmt::format("{:f}", v);
    out += s;
  }
}

// ---- Node -------------------------------------------------------------------------

Node::Kind Node::kind() const {
  const J& j = AsJ(p_);
  if (j.is_boolean()) return Kind::Bool;
  if (j.is_number()) return Kind::Number;
  if (j.is_string()) return Kind::String;
  if (j.is_array()) return Kind::Array;
  if (j.is_object()) return Kind::Object;
  return Kind::Null;
}

const char* Node::kindName() const {
  switch (kind()) {
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
    default: return "null";
  }
}

bool Node::boolean() const { return AsJ(p_).get<bool>(); }
const std::string& Node::string() const { return AsJ(p_).get_ref<const std::string&>(); }

bool Node::isInteger() const {
  const J& j = AsJ(p_);
  // An unsigned value above the int64 maximum, such as 18446744073709551615, is not an integer
  // here, so signed codecs reject it.
  if (j.is_number_unsigned()) return j.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return j.is_number_integer();
}
bool Node::isUnsigned() const { return AsJ(p_).is_number_unsigned(); }
int64_t Node::integer() const { return AsJ(p_).get<int64_t>(); }
uint64_t Node::unsignedInteger() const { return AsJ(p_).get<uint64_t>(); }
double Node::number() const { return AsJ(p_).get<double>(); }
// Non-arrays report 0, so loops over at() do nothing on them.
size_t Node::size() const { return AsJ(p_).is_array() ? AsJ(p_).size() : 0; }
Node Node::at(size_t i) const { return Node(&AsJ(p_)[i]); }

std::vector<std::pair<std::string, Node>> Node::members() const {
  std::vector<std::pair<std::string, Node>> out;
  const J& j = AsJ(p_);
  if (!j.is_object()) return out;
  // Iterates in the ordered_json's stored order, so the result follows the document.
  for (auto it = j.begin(); it != j.end(); ++it) out.emplace_back(it.key(), Node(&it.value()));
  return out;
}

std::optional<Node> Node::member(std::string_view name) const {
  const J& j = AsJ(p_);
  if (!j.is_object()) return std::nullopt;
  std::optional<Node> found;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // The scan continues after a match, so if both "Name" and "NAME" match "name", the later one
    // is returned.
    if (EqualFold(it.key(), name)) found = Node(&it.value());
  }
  return found;
}

Error TypeError(const Node& n, std::string_view field, std::string_view want) {
  // An empty field means the value is the root, as in "cannot unmarshal array into value of type
  // object".
  if (field.empty()) return Error(fmt::format("json: cannot unmarshal {} into value of type {}", n.kindName(), want));
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", n.kindName(), field, want));
}

// ---- Document -----------------------------------------------------------------------

Document::Document() : impl_(new J()) {}
// Frees the value allocated in the constructor; every Node taken from root() dangles after this.
Document::~Document() { delete static_cast<J*>(impl_); }

Error Document::Parse(std::string_view text) {
  // Invalid UTF-8 is replaced before parsing, so strings never fail on encoding.
  std::string clean = ToValidUTF8(text);
  J& j = *static_cast<J*>(impl_);
  try {
    j = J::parse(clean);
  } catch (const J::parse_error& e) {
    // The byte position is converted to an offset with the first byte at 0; for "nope" the parser
    // reports byte 2, giving offset 1 and the character 'o'.
    size_t at = e.byte > 0 ? e.byte - 1 : 0;
    // An offset at or past the end, as for "" or {"text":, means the input stopped early.
    if (at >= clean.size()) return Error("unexpected end of JSON input");
    unsigned char c = static_cast<unsigned char>(clean[at]);
    // Printable ASCII is quoted; any other byte is shown in hex.
    if (c >= 0x20 && c < 0x7f)
      return Error(fmt::format("invalid character '{}' at offset {}", static_cast<char>(c), at));
    return Error(fmt::format("invalid character 0x{:02x} at offset {}", c, at));
  } catch (const J::exception&) {
    // The parser throws out_of_range for a number too large for a double
    // (1e400); no other failure may escape as an exception either.
    return Error("json: number out of range");
  }
  // An empty Error means success.
  return {};
}

Node Document::root() const { return Node(impl_); }

Error Codec<Time>::Read(const Node& n, Time& v, std::string_view field) {
  if (n.kind() != Node::Kind::String) return TypeError(n, field, "time");
  // A time that fails to parse returns ParseTime's own error, not a TypeError.
  auto t = ParseTime(n.string());
  if (!t) return t.error();
  v = *t;
  return {};
}

}  // namespace base::json
