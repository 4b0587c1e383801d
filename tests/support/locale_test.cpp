// ctest-labels: storage
// The suite runs under the studio desktop's locale; these checks fail loudly when the
// test environment stops providing it, so the other tests' Turkish-locale coverage
// cannot silently disappear.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cwctype>
#include <string>

namespace {

TEST(TestLocale, SuiteRunsUnderTurkishLocale) {
  const char* ctype = std::setlocale(LC_CTYPE, nullptr);
  ASSERT_NE(ctype, nullptr);
  EXPECT_EQ(std::string(ctype), "tr_TR.UTF-8");
  // The two behaviours that break protocol text and numbers on that desktop.
  EXPECT_EQ(std::towlower(L'I'), static_cast<wint_t>(L'\u0131'));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.1f", 1.5);
  EXPECT_EQ(std::string(buf), "1,5");
}

}  // namespace
