// ctest-labels: jobs
#include "turkish/text.h"

#include <gtest/gtest.h>

#include <utility>

#include <string>
#include <vector>

namespace vellano::turkish {
namespace {

struct CaseRow {
  const char* input;
  const char* turkish_lower;
  const char* plain_lower;
};

TEST(TurkishLowercase, CaseTable) {
  const std::vector<CaseRow> rows = {
      {"I", "ı", "i"},
      {"İ", "i", "i\u0307"},
      {"ı", "ı", "ı"},
      {"i", "i", "i"},
      {"Ş", "ş", "ş"},
      {"Ç", "ç", "ç"},
      {"Ğ", "ğ", "ğ"},
      {"Ö", "ö", "ö"},
      {"Ü", "ü", "ü"},
      {"IŞIK", "ışık", "işik"},
      {"İSTANBUL", "istanbul", "i\u0307stanbul"},
      {"Iİ", "ıi", "ii\u0307"},
      {"", "", ""},
      {"ÇAĞLAR 3D", "çağlar 3d", "çağlar 3d"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(lowercase(row.input), row.turkish_lower) << row.input;
    EXPECT_EQ(unicode_lowercase(row.input), row.plain_lower) << row.input;
  }
}

TEST(TurkishLowercase, NoContextRulesAndInvalidBytesKept) {
  // Applied one character at a time: a final capital sigma is not turned into ς.
  EXPECT_EQ(lowercase("ΟΔΟΣ"), "οδοσ");
  EXPECT_EQ(lowercase(std::string("A\xff" "B")), std::string("a\xff" "b"));
}

TEST(TurkishTitleCase, Words) {
  const std::vector<std::pair<const char*, const char*>> rows = {
      {"istanbul", "İstanbul"},
      {"IŞIK", "Işık"},
      {"ŞAHİN", "Şahin"},
      {"ÇAĞLAR", "Çağlar"},
      {"ahmet", "Ahmet"},
      {"AHMET", "Ahmet"},
      {"ılgaz", "Ilgaz"},
      // Mixed ASCII case is kept exactly as written.
      {"McDonald", "McDonald"},
      {"iPhone", "iPhone"},
      {"aHMET", "aHMET"},
      {"şAhin", "şAhin"},
      {"ŞahİN", "ŞahİN"},
      // A capital only in first place is not mixed case.
      {"Ahmet", "Ahmet"},
      {"3D", "3d"},
      {"  ayşe\t", "Ayşe"},
      {" \u00a0 ", ""},
      {"", ""},
      // The first letter of a two-letter capital form alone.
      {"ßen", "Sen"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(title_case_word(in), want) << in;
}

TEST(TurkishTitleCase, SeveralWords) {
  const std::vector<std::pair<const char*, const char*>> rows = {
      {"  ayşe-nur_yılmaz  ", "Ayşe Nur Yılmaz"},
      {"ALİ   VELİ", "Ali Veli"},
      {"--__", ""},
      {"", ""},
      {"iPhone\u2003çekimi", "iPhone Çekimi"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(title_case_words(in), want) << in;
}

TEST(TurkishSpace, TrimAndWords) {
  EXPECT_EQ(trim_unicode_space("\u3000 a b \u2029\n"), "a b");
  EXPECT_EQ(trim_unicode_space(" \t"), "");
  const std::vector<std::pair<std::string, std::string>> trims = {
      {"", ""},
      {"a", "a"},
      {"\u0085\u00a0ş\u00a0\u0085", "ş"},
      {"\v\f\r x \u2028", "x"},
      // An ill-formed byte is kept, at either end, with the white space beyond it removed.
      {" \xff ", "\xff"},
      {"\xe2\x80 a \x80\u3000", "\xe2\x80 a \x80"},
      {"\xc3\x80\x80 ", "\xc3\x80\x80"},
      {"\u200b", "\u200b"},
  };
  for (const auto& [in, want] : trims) EXPECT_EQ(trim_unicode_space(in), want) << in;
  const std::vector<std::string_view> words = split_words(" 15\u00a0Haziran  Grand\tOtel ");
  EXPECT_EQ(words, (std::vector<std::string_view>{"15", "Haziran", "Grand", "Otel"}));
  EXPECT_TRUE(split_words("   ").empty());
}

}  // namespace
}  // namespace vellano::turkish
