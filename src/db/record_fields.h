// The field table of a record: one list of its fields, each a JSON key and a member in
// declaration order, from which the record's JSON writer, its strict JSON reader and its
// row mapper are all made, so that the three cannot disagree. The area that owns a record
// writes its table once, beside the record, as a struct with `Record` (the record type),
// `kName` (the name the reader's errors use) and `kFields` (a tuple of field() values),
// and defines the record's to_json and readers over it.
//
// Writers give one JSON object per record: keys are the field names in declaration
// order; an optional without a value is written as null, and so is a float that is NaN or
// infinite (JSON has no form for them); a field that is itself a record is written
// through that record's to_json. Readers are strict and fail with the support::json
// wording. Row mappers read a query row whose column i is field i and throw the database
// layer's conversion error for a column of the wrong kind; a boolean is an integer, 0 for
// false. All of it is pure: any thread (a row mapper on the thread that steps the
// statement).
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.h"
#include "support/json.h"

namespace vellano::db::record_fields {

// One field of a record: its JSON key and its member.
template <typename Record, typename Member>
struct FieldOf {
  const char* name;
  Member Record::*member;
};

template <typename Record, typename Member>
constexpr FieldOf<Record, Member> field(const char* name, Member Record::*member) {
  return {name, member};
}

namespace detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
nlohmann::ordered_json json_value(const T& v) {
  if constexpr (is_optional<T>::value) {
    return v ? json_value(*v) : nlohmann::ordered_json(nullptr);
  } else if constexpr (std::is_floating_point_v<T>) {
    return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
  } else if constexpr (requires { to_json(v); }) {
    return to_json(v);  // a nested record, through its area's to_json
  } else {
    return nlohmann::ordered_json(v);
  }
}

inline support::json::Field reader(const char* name, std::string& out) { return support::json::req_string(name, out); }
inline support::json::Field reader(const char* name, std::optional<std::string>& out) {
  return support::json::opt_string(name, out);
}
inline support::json::Field reader(const char* name, std::int64_t& out) { return support::json::req_i64(name, out); }
inline support::json::Field reader(const char* name, std::optional<std::int64_t>& out) {
  return support::json::opt_i64(name, out);
}

inline void column(const Statement& row, int i, std::string& out) { out = row.text(i); }
inline void column(const Statement& row, int i, std::optional<std::string>& out) { out = row.opt_text(i); }
inline void column(const Statement& row, int i, std::int64_t& out) { out = row.int64(i); }
inline void column(const Statement& row, int i, std::optional<std::int64_t>& out) { out = row.opt_int64(i); }
inline void column(const Statement& row, int i, bool& out) { out = row.int64(i) != 0; }

}  // namespace detail

// The record as one JSON object, keys in field order.
template <typename Table>
nlohmann::ordered_json write(const typename Table::Record& v) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  std::apply([&](const auto&... f) { ((o[f.name] = detail::json_value(v.*(f.member))), ...); }, Table::kFields);
  return o;
}

// The record read from an object or an array as support::json::read_struct reads it,
// named Table::kName in its errors. Throws support::Error.
template <typename Table>
typename Table::Record read(const nlohmann::json& v) {
  typename Table::Record r;
  const std::vector<support::json::Field> fields = std::apply(
      [&](const auto&... f) { return std::vector<support::json::Field>{detail::reader(f.name, r.*(f.member))...}; },
      Table::kFields);
  support::json::read_struct(v, Table::kName, fields);
  return r;
}

// Fills a record already in place from the current row (column i into field i): for a
// list sized before it is filled, so that each record is built where it stays. On a
// conversion error `out` holds the fields mapped before the failing column.
template <typename Table>
void read_row_into(const Statement& row, typename Table::Record& out) {
  int i = 0;
  std::apply([&](const auto&... f) { (detail::column(row, i++, out.*(f.member)), ...); }, Table::kFields);
}

// The record of the current row, column i is field i.
template <typename Table>
typename Table::Record read_row(const Statement& row) {
  typename Table::Record r;
  read_row_into<Table>(row, r);
  return r;
}

// A list of records as a JSON array, each written by its area's to_json.
template <typename T>
nlohmann::ordered_json to_json_list(const std::vector<T>& items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

}  // namespace vellano::db::record_fields
