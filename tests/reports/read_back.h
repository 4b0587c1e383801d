// Reading report files back the way a reader would: command-line tools (pdftotext, unzip)
// under a plain UTF-8 locale, and workbooks through openpyxl (tests/reports/read_workbook.py).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/temp_home.h"

namespace vellano::testing {

// The command's output with its errors; a non-zero exit fails the test.
inline std::string tool(const std::string& cmd) {
  std::string out;
  int rc = run_command("LC_ALL=C.UTF-8 " + cmd + " 2>&1", &out);
  EXPECT_EQ(rc, 0) << cmd << "\n" << out;
  return out;
}

// pdftotext joins a table's lines in reading order; compare with blanks and breaks folded.
inline std::string flat(const std::string& s) {
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (c == ' ' || c == '\n' || c == '\f' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Every sheet of the workbook: name, cell values with types, bold and wrap flags, widths set.
inline nlohmann::json read_workbook(const std::filesystem::path& file) {
  std::string out;
  int rc = run_command(std::string("/usr/bin/python3 '") + VELLANO_SOURCE_DIR + "/tests/reports/read_workbook.py' '" +
                           file.string() + "'",
                       &out);
  EXPECT_EQ(rc, 0) << out;
  return nlohmann::json::parse(out);
}

}  // namespace vellano::testing
