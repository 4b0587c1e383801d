// Strict readers of JSON values sent by the front end.
//
// Every reader throws support::Error with the same wording for the same fault, e.g.
//   invalid type: string "3", expected i64
//   invalid type: null, expected a string
//   invalid type: floating point `3.0`, expected i64
//   invalid value: integer `9223372036854775808`, expected i64
//   missing field `date`
// A number beyond 2^64 has already been parsed as floating point and gives "invalid type".
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellano::support::json {

using Json = nlohmann::json;

// How a value is named in an error: "null", "boolean `true`", "integer `5`",
// "floating point `3.0`", "string \"x\"", "sequence", "map".
std::string describe(const Json& v);

// The shortest round-trip text of a double as the error messages write it: "3.0", "1e19",
// "1.8446744073709552e19", "0.001".
std::string format_float(double v);

[[noreturn]] void invalid_type(const Json& v, std::string_view expected);
[[noreturn]] void invalid_value(const Json& v, std::string_view expected);

std::string read_string(const Json& v);                       // expected "a string"
std::optional<std::string> read_opt_string(const Json& v);    // null gives none
std::int64_t read_i64(const Json& v);                         // expected "i64"
std::optional<std::int64_t> read_opt_i64(const Json& v);
std::uint64_t read_u64(const Json& v);                        // expected "u64"
std::uint32_t read_u32(const Json& v);                        // expected "u32"
std::uint16_t read_u16(const Json& v);                        // expected "u16"
bool read_bool(const Json& v);                                // expected "a boolean"
std::optional<bool> read_opt_bool(const Json& v);
std::vector<std::string> read_string_list(const Json& v);     // expected "a sequence"
std::optional<std::vector<std::string>> read_opt_string_list(const Json& v);

// One field of a record read from JSON: its name, whether it must be given, and the
// reader that stores the value (and throws on a wrong type).
struct Field {
  const char* name;
  bool required;
  std::function<void(const Json&)> read;
};

// Reads a record from an object (keys matched exactly, unknown keys skipped, the first
// missing required field in declaration order reported) or from an array holding one
// value per field in declaration order. Anything else: invalid type, expected
// "struct {name}". An array too short: "invalid length {n}, expected struct {name} with
// {count} elements"; too long: "invalid length {n}, expected fewer elements in array".
void read_struct(const Json& v, std::string_view struct_name, const std::vector<Field>& fields);

// Helpers to declare fields bound to members.
Field req_string(const char* name, std::string& out);
Field opt_string(const char* name, std::optional<std::string>& out);
Field req_i64(const char* name, std::int64_t& out);
Field opt_i64(const char* name, std::optional<std::int64_t>& out);
Field req_u16(const char* name, std::uint16_t& out);
Field req_bool(const char* name, bool& out);

// Parses JSON text, refusing a key repeated within one object with
// "duplicate field `{key}`". Other syntax errors carry the parser's message.
Json parse_strict(std::string_view text);

}  // namespace vellano::support::json
