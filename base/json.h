// JSON by the project's one set of rules.
//
// Writing: compact, members in field order, "<", ">" and "&" as \u003c,
// \u003e and \u0026, U+2028/U+2029 escaped, invalid UTF-8 written as U+FFFD,
// members marked OmitEmpty left out when empty.
// Reading, leniently: member names match without regard to case (an exact
// match wins), unknown members are ignored, a missing member or null leaves the
// zero value, the last of two equal names wins, a value of the wrong type is
// an error.
//
// A record declares its fields once, in a static member function:
//
//   struct Device {
//     std::string ProductionID;
//     std::string TunnelKey;
//     static auto JsonFields() {
//       return std::make_tuple(base::json::Field("production_id", &Device::ProductionID),
//                              base::json::Field("tunnel_key", &Device::TunnelKey, base::json::OmitEmpty));
//     }
//   };
//
// and Encode / Decode do the rest. Supported member types: std::string, bool,
// integers, double, base::Time, std::vector, std::map<std::string, T>,
// std::optional and nested records.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace base::json {

// ---- the low-level pieces the templates use -------------------------------------

// Appends text as a JSON string literal.
void AppendString(std::string& out, std::string_view text);
void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);
void AppendDouble(std::string& out, double v);

// A read-only view of one parsed JSON value, valid while its Document lives.
class Node {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };
  explicit Node(const void* impl) : p_(impl) {}
  Kind kind() const;
  const char* kindName() const;  // "number", "string", "object", ...
  bool boolean() const;
  const std::string& string() const;
  bool isInteger() const;        // a number without fraction or exponent that fits 64 bits
  bool isUnsigned() const;
  int64_t integer() const;
  uint64_t unsignedInteger() const;
  double number() const;
  size_t size() const;           // array length
  Node at(size_t i) const;       // array element
  // Object members, in document order; equal names appear once, with the last value.
  std::vector<std::pair<std::string, Node>> members() const;
  // The member matching name without regard to case; of several, the last.
  std::optional<Node> member(std::string_view name) const;

 private:
  const void* p_;
};

class Document {
 public:
  Document();
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  // Parses text (invalid UTF-8 is read as U+FFFD). Syntax errors read like
  // "unexpected end of JSON input" or "invalid character 'x' at offset 3".
  Error Parse(std::string_view text);
  Node root() const;

 private:
  void* impl_;
};

Error TypeError(const Node& n, std::string_view field, std::string_view want);

// ---- field tables ---------------------------------------------------------------

inline constexpr bool OmitEmpty = true;

template <class R, class M>
struct FieldDef {
  const char* name;
  M R::*member;
  bool omitEmpty;
};

template <class R, class M>
constexpr FieldDef<R, M> Field(const char* name, M R::*member, bool omitEmpty = false) {
  return {name, member, omitEmpty};
}

template <class T>
concept Record = requires { T::JsonFields(); };

template <class T, class Enable = void>
struct Codec;

template <>
struct Codec<std::string> {
  static void Write(std::string& out, const std::string& v) { AppendString(out, v); }
  static bool Empty(const std::string& v) { return v.empty(); }
  static Error Read(const Node& n, std::string& v, std::string_view field) {
    if (n.kind() != Node::Kind::String) return TypeError(n, field, "string");
    v = n.string();
    return {};
  }
};

template <>
struct Codec<bool> {
  static void Write(std::string& out, bool v) { out += v ? "true" : "false"; }
  static bool Empty(bool v) { return !v; }
  static Error Read(const Node& n, bool& v, std::string_view field) {
    if (n.kind() != Node::Kind::Bool) return TypeError(n, field, "bool");
    v = n.boolean();
    return {};
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void Write(std::string& out, T v) {
    if constexpr (std::is_signed_v<T>) AppendInt(out, v);
    else AppendUint(out, v);
  }
  static bool Empty(T v) { return v == 0; }
  static Error Read(const Node& n, T& v, std::string_view field) {
    const char* want = std::is_signed_v<T> ? "int" : "uint";
    if (n.kind() != Node::Kind::Number) return TypeError(n, field, want);
    if constexpr (std::is_signed_v<T>) {
      if (!n.isInteger()) return TypeError(n, field, want);
      int64_t x = n.integer();
      if (x < static_cast<int64_t>(std::numeric_limits<T>::min()) || x > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return TypeError(n, field, want);
      v = static_cast<T>(x);
    } else {
      if (!n.isUnsigned()) return TypeError(n, field, want);
      uint64_t x = n.unsignedInteger();
      if (x > static_cast<uint64_t>(std::numeric_limits<T>::max())) return TypeError(n, field, want);
      v = static_cast<T>(x);
    }
    return {};
  }
};

template <>
struct Codec<double> {
  static void Write(std::string& out, double v) { AppendDouble(out, v); }
  static bool Empty(double v) { return v == 0; }
  static Error Read(const Node& n, double& v, std::string_view field) {
    if (n.kind() != Node::Kind::Number) return TypeError(n, field, "float64");
    v = n.number();
    return {};
  }
};

template <>
struct Codec<Time> {
  static void Write(std::string& out, const Time& v) { AppendString(out, v.Format()); }
  static bool Empty(const Time&) { return false; }  // a time is never left out
  static Error Read(const Node& n, Time& v, std::string_view field);
};

template <class T>
struct Codec<std::vector<T>> {
  static void Write(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      Codec<T>::Write(out, v[i]);
    }
    out += ']';
  }
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
  static Error Read(const Node& n, std::vector<T>& v, std::string_view field) {
    if (n.kind() == Node::Kind::Null) return {};
    if (n.kind() != Node::Kind::Array) return TypeError(n, field, "array");
    std::vector<T> out(n.size());
    for (size_t i = 0; i < out.size(); ++i) {
      Node e = n.at(i);
      if (e.kind() == Node::Kind::Null) continue;
      if (Error err = Codec<T>::Read(e, out[i], field)) return err;
    }
    v = std::move(out);
    return {};
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static void Write(std::string& out, const std::map<std::string, T>& v) {
    out += '{';
    bool first = true;
    for (const auto& [k, x] : v) {
      if (!first) out += ',';
      first = false;
      AppendString(out, k);
      out += ':';
      Codec<T>::Write(out, x);
    }
    out += '}';
  }
  static bool Empty(const std::map<std::string, T>& v) { return v.empty(); }
  static Error Read(const Node& n, std::map<std::string, T>& v, std::string_view field) {
    if (n.kind() == Node::Kind::Null) return {};
    if (n.kind() != Node::Kind::Object) return TypeError(n, field, "object");
    for (auto& [k, e] : n.members()) {
      T x{};
      if (e.kind() != Node::Kind::Null)
        if (Error err = Codec<T>::Read(e, x, field)) return err;
      v[k] = std::move(x);
    }
    return {};
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static void Write(std::string& out, const std::optional<T>& v) {
    if (v) Codec<T>::Write(out, *v);
    else out += "null";
  }
  static bool Empty(const std::optional<T>& v) { return !v.has_value(); }
  static Error Read(const Node& n, std::optional<T>& v, std::string_view field) {
    if (n.kind() == Node::Kind::Null) {
      v.reset();
      return {};
    }
    T x{};
    if (Error err = Codec<T>::Read(n, x, field)) return err;
    v = std::move(x);
    return {};
  }
};

template <Record R>
struct Codec<R> {
  static void Write(std::string& out, const R& r) {
    out += '{';
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            const auto& val = r.*(fd.member);
            using M = std::remove_cvref_t<decltype(val)>;
            if (fd.omitEmpty && Codec<M>::Empty(val)) return;
            if (!first) out += ',';
            first = false;
            AppendString(out, fd.name);
            out += ':';
            Codec<M>::Write(out, val);
          };
          (one(f), ...);
        },
        R::JsonFields());
    out += '}';
  }
  static bool Empty(const R&) { return false; }
  static Error Read(const Node& n, R& r, std::string_view field) {
    if (n.kind() == Node::Kind::Null) return {};
    if (n.kind() != Node::Kind::Object) return TypeError(n, field, "object");
    Error err;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            if (err) return;
            std::optional<Node> m = n.member(fd.name);
            if (!m || m->kind() == Node::Kind::Null) return;
            auto& val = r.*(fd.member);
            using M = std::remove_cvref_t<decltype(val)>;
            err = Codec<M>::Read(*m, val, fd.name);
          };
          (one(f), ...);
        },
        R::JsonFields());
    return err;
  }
};

// ---- entry points ---------------------------------------------------------------

template <class T>
std::string Encode(const T& v) {
  std::string out;
  Codec<T>::Write(out, v);
  return out;
}

// Reads text into v (members not in text keep v's values).
template <class T>
Error DecodeInto(std::string_view text, T& v) {
  Document doc;
  if (Error err = doc.Parse(text)) return err;
  return Codec<T>::Read(doc.root(), v, "");
}

template <class T>
Result<T> Decode(std::string_view text) {
  T v{};
  if (Error err = DecodeInto(text, v)) return Fail(std::move(err));
  return v;
}

}  // namespace base::json
