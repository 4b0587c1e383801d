// ctest-labels: storage
#include "support/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "support/error.h"

namespace vellano::support::json {
namespace {

using Reader = std::function<void(const Json&)>;

// Turns a reader's outcome into text, so that success and failure can be compared in one table.
// Only Error is caught: an exception of another type escapes and fails the test, which also proves
// that readers report through Error.
std::string error_of(const Reader& read, const Json& v) {
  try {
    read(v);
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

// The readers return different types. These wrappers drop the result and give them all one
// signature, so a table can hold them side by side.
const Reader kString = [](const Json& v) { read_string(v); };
const Reader kOptString = [](const Json& v) { read_opt_string(v); };
const Reader kI64 = [](const Json& v) { read_i64(v); };
const Reader kOptI64 = [](const Json& v) { read_opt_i64(v); };
const Reader kU64 = [](const Json& v) { read_u64(v); };
const Reader kU32 = [](const Json& v) { read_u32(v); };
const Reader kU16 = [](const Json& v) { read_u16(v); };
const Reader kBool = [](const Json& v) { read_bool(v); };
const Reader kOptBool = [](const Json& v) { read_opt_bool(v); };
const Reader kList = [](const Json& v) { read_string_list(v); };
const Reader kOptList = [](const Json& v) { read_opt_string_list(v); };

TEST(JsonReaders, ErrorWording) {
  struct Case {
    // Used only in the failure message, since a std::function cannot be printed.
    const char* reader_name;
    Reader reader;
    const char* json;
    const char* want;
  };
  // The wording depends on how the parser stored the number. Up to 18446744073709551615 it remains
  // an integer, so a misfit is an "invalid value"; beyond the 64-bit ranges, or with a point or
  // exponent, it becomes floating point and is an "invalid type". So 1e2 is refused as `100.0`
  // although it is whole. Optional readers use the same wording as the plain ones, and a bad list
  // element is reported as itself, not as a bad list.
  const Case cases[] = {
      {"i64", kI64, R"("3")", R"(invalid type: string "3", expected i64)"},
      {"string", kString, "null", "invalid type: null, expected a string"},
      {"i64", kI64, "3.0", "invalid type: floating point `3.0`, expected i64"},
      {"opt i64", kOptI64, "0.5", "invalid type: floating point `0.5`, expected i64"},
      {"i64", kI64, "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"i64", kI64, "18446744073709551615",
       "invalid value: integer `18446744073709551615`, expected i64"},
      {"i64", kI64, "-9223372036854775809",
       "invalid type: floating point `-9.223372036854776e18`, expected i64"},
      {"u64", kU64, "18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"i64", kI64, "1e19", "invalid type: floating point `1e19`, expected i64"},
      {"i64", kI64, "1e2", "invalid type: floating point `100.0`, expected i64"},
      {"u64", kU64, "-1", "invalid value: integer `-1`, expected u64"},
      {"u32", kU32, "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"u16", kU16, "-1", "invalid value: integer `-1`, expected u16"},
      {"u16", kU16, "65536", "invalid value: integer `65536`, expected u16"},
      {"u16", kU16, "true", "invalid type: boolean `true`, expected u16"},
      {"bool", kBool, "1", "invalid type: integer `1`, expected a boolean"},
      {"bool", kBool, "null", "invalid type: null, expected a boolean"},
      {"opt bool", kOptBool, R"("yes")", R"(invalid type: string "yes", expected a boolean)"},
      {"string", kString, "false", "invalid type: boolean `false`, expected a string"},
      {"string", kString, "[]", "invalid type: sequence, expected a string"},
      {"string", kString, "{}", "invalid type: map, expected a string"},
      {"string", kString, "-7", "invalid type: integer `-7`, expected a string"},
      {"opt string", kOptString, "12", "invalid type: integer `12`, expected a string"},
      {"list", kList, R"("a")", R"(invalid type: string "a", expected a sequence)"},
      {"list", kList, "null", "invalid type: null, expected a sequence"},
      {"list", kList, R"(["a", 1])", "invalid type: integer `1`, expected a string"},
      {"opt list", kOptList, "{}", "invalid type: map, expected a sequence"},
      // Strings are quoted with their escapes, as the reader shows them.
      {"i64", kI64, R"("a\"b\\c\n\t\r")", R"(invalid type: string "a\"b\\c\n\t\r", expected i64)"},
      {"i64", kI64, R"("a\u0000b\u001b")", R"(invalid type: string "a\0b\u{1b}", expected i64)"},
      {"i64", kI64, R"("düğün İ")", R"(invalid type: string "düğün İ", expected i64)"},
      {"i64", kI64, R"("a\u00a0b\u200bc\u0301")",
       R"(invalid type: string "a\u{a0}b\u{200b}c\u{301}", expected i64)"},
  };
  for (const auto& c : cases) {
    // The text is parsed before error_of is entered, so a typing mistake in a table row shows up
    // as a parse exception and not as a wrong message.
    EXPECT_EQ(error_of(c.reader, Json::parse(c.json)), c.want) << c.reader_name << " " << c.json;
  }
}

// Counterpart to the error table: 65535 is read as u16 here and 65536 is refused there, and
// likewise at the upper ends of i64, u64 and u32.
TEST(JsonReaders, ValuesAtTheEdgesAreAccepted) {
  EXPECT_EQ(read_i64(Json::parse("9223372036854775807")), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(read_i64(Json::parse("-9223372036854775808")), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(read_u64(Json::parse("18446744073709551615")), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(read_u32(Json::parse("4294967295")), 4294967295u);
  EXPECT_EQ(read_u16(Json::parse("65535")), 65535);
  EXPECT_EQ(read_u16(Json::parse("0")), 0);
  EXPECT_EQ(read_opt_i64(Json::parse("null")), std::nullopt);
  EXPECT_EQ(read_opt_string(Json::parse("null")), std::nullopt);
  // Surrounding spaces belong to the value and are not trimmed.
  EXPECT_EQ(read_opt_string(Json::parse(R"("  x ")")), "  x ");
  // A false must come back as a value. Mixing it up with an absent one would give nullopt and fail
  // here.
  EXPECT_EQ(read_opt_bool(Json::parse("false")), false);
  // The parentheses around the vector are needed: the preprocessor would otherwise split the
  // macro's arguments at the comma inside the braces.
  EXPECT_EQ(read_string_list(Json::parse(R"(["a", ""])")), (std::vector<std::string>{"a", ""}));
}

struct Pair {
  std::string name;
  std::optional<std::int64_t> count;
};

// The order of the field list is part of the format, because the array form fills fields by
// position: ["b", 7] gives name "b" and count 7. Swapping the two entries would break it while
// objects still read well.
void read_pair(const Json& v, Pair& p) {
  read_struct(v, "Pair", {req_string("name", p.name), opt_i64("count", p.count)});
}

TEST(JsonReadStruct, ObjectAndArrayForms) {
  struct Case {
    const char* json;
    const char* want_error;  // nullptr: reads
  };
  // In an object, unknown keys are skipped, names are matched with their case, and count may be
  // null or left out. An array must have exactly two elements, so ["a"] fails even though count is
  // optional. [1, 2, 3] complains about the 1 and not about the length: elements are read first
  // and the surplus is noticed afterwards.
  const Case cases[] = {
      {R"({"name": "a"})", nullptr},
      {R"({"name": "a", "count": null, "other": [1, {"x": 2}]})", nullptr},
      {R"({"count": 1})", "missing field `name`"},
      {R"({"Name": "a"})", "missing field `name`"},
      {R"({"name": 1})", "invalid type: integer `1`, expected a string"},
      {R"({"name": "a", "count": 1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"(["a", 2])", nullptr},
      {R"(["a"])", "invalid length 1, expected struct Pair with 2 elements"},
      {R"([])", "invalid length 0, expected struct Pair with 2 elements"},
      {R"(["a", 2, 3])", "invalid length 3, expected fewer elements in array"},
      {R"([1, 2, 3])", "invalid type: integer `1`, expected a string"},
      {R"("a")", R"(invalid type: string "a", expected struct Pair)"},
      {"null", "invalid type: null, expected struct Pair"},
      {"2.5", "invalid type: floating point `2.5`, expected struct Pair"},
  };
  for (const auto& c : cases) {
    // A new Pair for every case, so no value is left over from the row before.
    Pair p;
    std::string got = error_of([&](const Json& v) { read_pair(v, p); }, Json::parse(c.json));
    // A null want_error stands for success and is compared with the text error_of gives in that
    // case.
    EXPECT_EQ(got, c.want_error ? c.want_error : "(no error)") << c.json;
  }
  // The table checks only errors; this part checks that the array form puts the values into the
  // right fields.
  Pair p;
  read_pair(Json::parse(R"(["b", 7])"), p);
  EXPECT_EQ(p.name, "b");
  EXPECT_EQ(p.count, 7);
}

TEST(JsonParseStrict, RefusesRepeatedKeys) {
  // A key may appear again at another depth: only a repeat within the same object counts. The
  // reader ignores its argument, and the empty Json() is there just to fit error_of.
  EXPECT_EQ(error_of([](const Json&) { parse_strict(R"({"a": 1, "b": {"a": 2}})"); }, Json()),
            "(no error)");
  EXPECT_EQ(error_of([](const Json&) { parse_strict(R"({"a": 1, "a": 2})"); }, Json()),
            "duplicate field `a`");
  // The repeat sits in the second object of an array, so the check has to reach nested objects and
  // keep their keys apart: x and y are in different ones.
  EXPECT_EQ(error_of([](const Json&) { parse_strict(R"([{"x": 1}, {"y": 1, "y": 2}])"); }, Json()),
            "duplicate field `y`");
  // Broken JSON must also arrive as an Error, but its wording is left open.
  EXPECT_NE(error_of([](const Json&) { parse_strict("{"); }, Json()), "(no error)");
}

// The text is the shortest that reads back as the same double, so 0.1 + 0.2 needs all 17 digits.
// Whole numbers get ".0" to stay recognisable as floating point, and negative zero keeps its sign.
// The rows fix where the notation changes: 0.00001 is written out but 0.000001 becomes 1e-6, and
// 9007199254740992.0 is written out but 1e16 is not.
TEST(FormatFloat, ShortestRoundTripText) {
  const std::pair<double, const char*> cases[] = {
      {3.0, "3.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {0.5, "0.5"},
      {0.001, "0.001"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {123456.789, "123456.789"},
      {12340000000.0, "12340000000.0"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e16, "1e16"},
      {1e19, "1e19"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {9223372036854775808.0, "9.223372036854776e18"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "NaN"},
  };
  // Comparing text rather than numbers lets NaN take part, as it is not equal even to itself, and
  // tells 0.0 from -0.0.
  for (const auto& [v, want] : cases) EXPECT_EQ(format_float(v), want) << want;
}

}  // namespace
}  // namespace vellano::support::json
