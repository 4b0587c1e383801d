/*
 * Turns JSON into typed values, or throws an Error that names what was found and what was
 * expected. The readers test the JSON type and do not convert between types: the string "3" is no
 * number and 3.0 is no integer. For a record, helpers such as req_string build Fields that refer
 * to the caller's variables, and read_struct runs them over an object or an array. Values are
 * stored as they are read, so a throw part-way leaves the earlier variables already changed.
 * parse_strict finds repeated keys during parsing, because a finished object holds one value per
 * key.
 */
#include "support/json.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include "support/error.h"
#include "support/utf8.h"

namespace vellano::support::json {

namespace {

// A code point above ASCII that the error text shows escaped: combining marks, and
// controls, format characters, separators other than the plain space, private-use,
// surrogate and unassigned code points.
bool needs_unicode_escape(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return false;
  }
}

// The quoted form of a string in error texts: backslash escapes for NUL, tab, CR, LF,
// quote and backslash, \u{hex} for the other code points that would not show.
std::string debug_quote(const std::string& s) {
  std::string out = "\"";
  support::for_each_code_point(s, [&](std::int32_t c, std::string_view piece) {
    if (c < 0) {
      // Not UTF-8 (the JSON parser never yields this); keep the bytes as they are.
      out.append(piece);
      return;
    }
    switch (c) {
      case 0: out += "\\0"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && needs_unicode_escape(c))) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.append(piece);
        }
    }
  });
  out += "\"";
  return out;
}

}  // namespace

std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The sign is taken from the sign bit, so negative zero gives "-0.0"; the rest works on the
  // absolute value.
  std::string sign = std::signbit(v) ? "-" : "";
  double a = std::fabs(v);
  if (a == 0.0) return sign + "0.0";
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double,
  // always as mantissa and exponent: 1500 gives "1.5e+03".
  auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  auto e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp10 = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int length = static_cast<int>(digits.size());
  // value = 0.d1d2... * 10^kk, i.e. digits * 10^k with k = kk - length.
  const int kk = exp10 + 1;
  // For 1500 the digits are "15" and exp10 is 3, so kk is 4 (digits before the point) and k is 2
  // (zeros to add).
  const int k = kk - length;
  std::string out;
  // Whole numbers of up to 16 digits are written out: 1500 gives "1500.0" and 1e15 still gets all
  // its zeros, but 1e16 has kk 17 and falls through to "1e16".
  if (k >= 0 && kk <= 16) {
    out = digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12.5 has digits "125" and kk 2, so it splits into "12"
    // and "5".
    out = digits.substr(0, static_cast<std::size_t>(kk)) + "." +
          digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small values get up to four zeros after the point: 0.001 has kk -2 and gives "0.001";
    // 0.000001 has kk -5 and is written "1e-6" below.
    out = "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  } else if (length == 1) {
    out = digits + "e" + std::to_string(kk - 1);
  } else {
    out = digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return sign + out;
}

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", format_float(v.get<double>()));
    case Json::value_t::string: return "string " + debug_quote(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: return "null";
  }
  return "null";
}

void invalid_type(const Json& v, std::string_view expected) {
  throw Error(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

void invalid_value(const Json& v, std::string_view expected) {
  throw Error(fmt::format("invalid value: {}, expected {}", describe(v), expected));
}

std::string read_string(const Json& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.get<std::string>();
}

std::optional<std::string> read_opt_string(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return read_string(v);
}

namespace {

// Reads an integer within [lo, hi] (both given as signed/unsigned 64-bit bounds).
template <typename T>
T read_integer(const Json& v, std::string_view expected) {
  // Must come before the is_number_integer test, which is also true for unsigned values. The
  // parser stores numbers without a minus sign as unsigned, so 70000 read as a u16 fails here
  // against 65535.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) invalid_value(v, expected);
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    auto s = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      // The sign is tested before the cast below, which would turn -1 into 2^64 - 1 and let it
      // pass as a u64.
      if (s < 0) invalid_value(v, expected);
      if (static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        invalid_value(v, expected);
    } else {
      if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          s > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        invalid_value(v, expected);
    }
    return static_cast<T>(s);
  }
  invalid_type(v, expected);
}

}  // namespace

std::int64_t read_i64(const Json& v) { return read_integer<std::int64_t>(v, "i64"); }

std::optional<std::int64_t> read_opt_i64(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return read_i64(v);
}

std::uint64_t read_u64(const Json& v) { return read_integer<std::uint64_t>(v, "u64"); }
std::uint32_t read_u32(const Json& v) { return read_integer<std::uint32_t>(v, "u32"); }
std::uint16_t read_u16(const Json& v) { return read_integer<std::uint16_t>(v, "u16"); }

bool read_bool(const Json& v) {
  if (!v.is_boolean()) invalid_type(v, "a boolean");
  return v.get<bool>();
}

std::optional<bool> read_opt_bool(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return read_bool(v);
}

std::vector<std::string> read_string_list(const Json& v) {
  if (!v.is_array()) invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  // A wrong item is reported as itself, without its position: [1] gives "invalid type: integer
  // `1`, expected a string".
  for (const auto& item : v) out.push_back(read_string(item));
  return out;
}

std::optional<std::vector<std::string>> read_opt_string_list(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return read_string_list(v);
}

void read_struct(const Json& v, std::string_view struct_name, const std::vector<Field>& fields) {
  if (v.is_array()) {
    const std::size_t n = v.size();
    // In an array an optional field needs its place too, with null for none. Two values for three
    // fields give "invalid length 2", but only after both were read, so a wrong type among them is
    // reported first.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= n) {
        throw Error(fmt::format("invalid length {}, expected struct {} with {} elements", i,
                                struct_name, fields.size()));
      }
      fields[i].read(v[i]);
    }
    if (n > fields.size()) {
      throw Error(fmt::format("invalid length {}, expected fewer elements in array", n));
    }
    return;
  }
  if (!v.is_object()) invalid_type(v, fmt::format("struct {}", struct_name));
  std::vector<bool> seen(fields.size(), false);
  // Keys come in the sorted order of the Json object, not in that of the text. With several wrong
  // values the first by key is reported, and a wrong value goes before a missing field.
  for (auto it = v.begin(); it != v.end(); ++it) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (it.key() == fields[i].name) {
        fields[i].read(it.value());
        seen[i] = true;
        break;
      }
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      throw Error(fmt::format("missing field `{}`", fields[i].name));
    }
  }
}

// The Field keeps a reference to `out`, so the variable must outlive the Field's last read.
Field req_string(const char* name, std::string& out) {
  return {name, true, [&out](const Json& v) { out = read_string(v); }};
}
// A null stores none, but an absent key never calls the reader and leaves `out` as the caller set
// it.
Field opt_string(const char* name, std::optional<std::string>& out) {
  return {name, false, [&out](const Json& v) { out = read_opt_string(v); }};
}
Field req_i64(const char* name, std::int64_t& out) {
  return {name, true, [&out](const Json& v) { out = read_i64(v); }};
}
Field opt_i64(const char* name, std::optional<std::int64_t>& out) {
  return {name, false, [&out](const Json& v) { out = read_opt_i64(v); }};
}
Field req_u16(const char* name, std::uint16_t& out) {
  return {name, true, [&out](const Json& v) { out = read_u16(v); }};
}
Field req_bool(const char* name, bool& out) {
  return {name, true, [&out](const Json& v) { out = read_bool(v); }};
}

Json parse_strict(std::string_view text) {
  // One set of keys per open object; the parser callback sees every key as it is read.
  std::vector<std::set<std::string>> open;
  std::string duplicate;
  auto cb = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open.emplace_back(); break;
      case Json::parse_event_t::object_end: open.pop_back(); break;
      case Json::parse_event_t::key:
        // Only the innermost open object is asked, so {"a":{"a":1}} passes and {"a":1,"a":2} does
        // not. The first repeated key is kept for the error.
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second &&
            duplicate.empty()) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default: break;
    }
    // True keeps the value; the callback only watches and filters nothing out.
    return true;
  };
  Json out;
  try {
    out = Json::parse(text.begin(), text.end(), cb);
  } catch (const Json::exception& e) {
    // The parser quotes the bytes it stopped at, which need not be UTF-8; the text goes to
    // the window and the log, so it is made valid first.
    throw Error(Json::parse(Json(std::string(e.what())).dump(-1, ' ', false, Json::error_handler_t::replace))
                    .get<std::string>());
  }
  // Thrown only after the whole text has parsed, so a syntax error anywhere takes precedence over
  // a repeated key.
  if (!duplicate.empty()) throw Error(fmt::format("duplicate field `{}`", duplicate));
  return out;
}

}  // namespace vellano::support::json
