// ctest-labels: storage
#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <clocale>
#include <stdexcept>
#include <utility>
#include <vector>

#include "db/connection.h"
#include "db/time.h"
#include "db/folder_scope.h"
#include "support/ascii.h"
#include "support/clock.h"
#include "support/error.h"
#include "support/log.h"
#include "support/utf8.h"
#include "support/sys_error.h"

namespace vellano::support {
namespace {

// In the İzmir row the upper-case form turns i, z, m, r and k into I, Z, M, R and K, while İ, ı
// and ş pass through untouched, because their UTF-8 bytes all lie above the ASCII range.
TEST(Ascii, CaseMapsOnlyAsciiLettersWhateverTheLocale) {
  // The suite runs under tr_TR.UTF-8, where the C library maps 'I' to 'I'.
  struct Row {
    const char* in;
    const char* lower;
    const char* upper;
  } rows[] = {
      {"IMAGE/JPEG", "image/jpeg", "IMAGE/JPEG"},
      {"Content-Type", "content-type", "CONTENT-TYPE"},
      {"İzmir ışık", "İzmir ışık", "İZMIR ışıK"},
      {"", "", ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ascii_lower(r.in), r.lower) << r.in;
    EXPECT_EQ(ascii_upper(r.in), r.upper) << r.in;
  }
  EXPECT_TRUE(ascii_iequals("MailTo", "mailto"));
  EXPECT_FALSE(ascii_iequals("mailto", "mailt0"));
  // The dotless ı takes two bytes in UTF-8 and i takes one, so the two can match only if a
  // locale's case rules creep in.
  EXPECT_FALSE(ascii_iequals("ı", "i"));
  EXPECT_TRUE(ascii_istarts_with("HTTPS://x", "https:"));
  // A prefix longer than the text has to give false without looking past the end of the text.
  EXPECT_FALSE(ascii_istarts_with("http", "https"));
}

TEST(Ascii, TrimsTakeTheirOwnBlanksFromBothEndsOnly) {
  // The space column is what trim_ascii_space must return, the other what trim_space_tab_newline
  // must return. The first also strips vertical tab and form feed; the second stops at them.
  struct Row {
    std::string_view in, space, space_tab_newline;
  };
  // In the third row both functions drop the outer newlines, but trim_space_tab_newline then meets
  // \v and stops, so the spaces behind it stay: "\v x \v". trim_ascii_space goes on through to
  // "x".
  const Row rows[] = {
      {" \t\r\nab c\n\r\t ", "ab c", "ab c"},
      {"\v\fab\f\v", "ab", "\v\fab\f\v"},
      {"\n\v x \v\n", "x", "\v x \v"},
      {"a \t b", "a \t b", "a \t b"},
      {"\u00a0a\u00a0", "\u00a0a\u00a0", "\u00a0a\u00a0"},  // no-break space is not ASCII
      {" \t\n ", "", ""},
      {"", "", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(trim_ascii_space(r.in), r.space) << r.in;
    EXPECT_EQ(trim_space_tab_newline(r.in), r.space_tab_newline) << r.in;
  }
}

TEST(Ascii, AReplyCodeCountsOnlyAsANumberOfItsOwn) {
  struct Row {
    std::string_view text, code;
    bool found;
  };
  const Row rows[] = {
      {"535 5.7.8 Authentication failed", "535", true},
      {"Login denied (535)", "535", true},
      {"550 5.1.1 User unknown", "5.1.1", true},
      {"rejected: 5.1.1.", "5.1.1", true},  // the sentence's full stop
      {"HTTP 429, then 429", "429", true},
      {"Failed to connect to localhost port 53512", "535", false},
      {"Failed to connect to 127.0.0.1 port 34291", "429", false},
      {"Failed to connect to 10.5.1.1 port 587", "5.1.1", false},
      {"host 5.1.1.9", "5.1.1", false},
      {"timed out after 1535 milliseconds", "535", false},
      {"port 40123 then 401", "401", true},  // a later stand-alone one still counts
      {"", "429", false},
      {"429", "", false},
  };
  for (const auto& r : rows) EXPECT_EQ(contains_code(r.text, r.code), r.found) << r.text << " / " << r.code;
}

TEST(Utf8, RepairReplacesEachIllFormedSubpartOrEachByteAndKeepsTheRest) {
  // per_subpart expects one U+FFFD for each longest broken start of a sequence, per_byte one for
  // each bad byte. E2 82 could have begun a valid character, so it gives one mark or two. ED A0 80
  // gives three either way, since A0 cannot follow ED and each byte stands alone.
  struct Row {
    std::string_view in;
    bool valid;
    std::string_view per_subpart, per_byte;
  };
  // Some literals are split after a hex escape because the escape takes in every hex digit that
  // follows: "\xFFb" would be read as one oversized escape.
  const Row rows[] = {
      {"Düğün ş€𝄞", true, "Düğün ş€𝄞", "Düğün ş€𝄞"},
      {"", true, "", ""},
      {"a\xFF" "b", false, "a\uFFFD" "b", "a\uFFFD" "b"},
      {"\xE2\x82", false, "\uFFFD", "\uFFFD\uFFFD"},                       // cut short
      {"\xF0\x9F\x98" "x", false, "\uFFFD" "x", "\uFFFD\uFFFD\uFFFD" "x"},  // cut short before ASCII
      {"\xED\xA0\x80", false, "\uFFFD\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD"},    // a surrogate
      {"\xC0\xAF", false, "\uFFFD\uFFFD", "\uFFFD\uFFFD"},                   // overlong
      {"\xF4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xE2\x82\xE2\x82\xAC", false, "\uFFFD€", "\uFFFD\uFFFD€"},          // a good sequence after a cut one
  };
  for (const auto& r : rows) {
    EXPECT_EQ(is_valid_utf8(r.in), r.valid) << r.in;
    EXPECT_EQ(valid_utf8(r.in), r.per_subpart) << r.in;
    EXPECT_EQ(valid_utf8(r.in, Utf8Repair::per_byte), r.per_byte) << r.in;
    // The repaired text must itself pass the validity check, so that a caller can hand it on
    // without a second repair.
    EXPECT_TRUE(is_valid_utf8(valid_utf8(r.in, Utf8Repair::per_byte))) << r.in;
  }
}


TEST(Utf8, CodePointsComeWithTheirBytesAndEachIllFormedSubpartAsOne) {
  // Each expected pair is a code point and the exact bytes it came from, with -1 as the code point
  // of an ill-formed piece. The pieces of a row joined together give back the input.
  struct Row {
    std::string_view in;
    std::vector<std::pair<std::int32_t, std::string_view>> out;
  };
  // The NUL row passes its length explicitly, since a view built from the bare literal would end
  // at the NUL and come out empty.
  const Row rows[] = {
      {"", {}},
      {"aş€𝄞", {{'a', "a"}, {0x15F, "ş"}, {0x20AC, "€"}, {0x1D11E, "𝄞"}}},
      {std::string_view("\0/", 2), {{0, std::string_view("\0", 1)}, {'/', "/"}}},
      {"\xC2\x85", {{0x85, "\xC2\x85"}}},                                           // a C1 control
      {"a\xFF" "b", {{'a', "a"}, {-1, "\xFF"}, {'b', "b"}}},
      {"\xE2\x82/", {{-1, "\xE2\x82"}, {'/', "/"}}},                                // cut short before ASCII
      {"\xED\xA0\x80", {{-1, "\xED"}, {-1, "\xA0"}, {-1, "\x80"}}},                 // a surrogate
      {"\xC0\xAF", {{-1, "\xC0"}, {-1, "\xAF"}}},                                   // overlong
      {"\xE2\x82\xE2\x82\xAC", {{-1, "\xE2\x82"}, {0x20AC, "€"}}},                  // a good one after a cut one
  };
  for (const auto& r : rows) {
    std::vector<std::pair<std::int32_t, std::string_view>> got;
    // got stores views and not copies, so the bytes behind each piece must stay alive until the
    // comparison below.
    for_each_code_point(r.in, [&](std::int32_t c, std::string_view piece) { got.emplace_back(c, piece); });
    EXPECT_EQ(got, r.out) << r.in;
  }
}
TEST(ErrorKinds, SetWhereTheErrorArisesAndNotTakenOverByAWrapper) {
  const Error plain("a");
  EXPECT_EQ(plain.kind(), ErrorKind::Unclassified);
  const Error missing("b", ErrorKind::FilesMissing);
  EXPECT_EQ(kind_of(missing), ErrorKind::FilesMissing);
  // The context names the failure anew; its kind is the one it is given.
  EXPECT_EQ(Error::wrap("c", missing).kind(), ErrorKind::Unclassified);
  // The kind passed to wrap wins over the FilesMissing of the cause, while full() still joins both
  // messages, context first.
  const Error wrapped = Error::wrap("c", missing, ErrorKind::NotFound);
  EXPECT_EQ(wrapped.kind(), ErrorKind::NotFound);
  EXPECT_EQ(wrapped.full(), "c: b");
  // Only our own errors have a kind.
  EXPECT_EQ(kind_of(std::runtime_error("Dosya bulunamadı")), std::nullopt);
  EXPECT_EQ(kind_of(db::NoRowsError()), ErrorKind::NotFound);
  // Errno values outside the not-found group, including 0 for no error, fall back to Unclassified.
  const std::pair<int, ErrorKind> errnos[] = {
      {ENOENT, ErrorKind::NotFound}, {ENXIO, ErrorKind::NotFound},      {ENODEV, ErrorKind::NotFound},
      {ENOSPC, ErrorKind::Unclassified}, {EACCES, ErrorKind::Unclassified}, {0, ErrorKind::Unclassified},
  };
  for (const auto& [err, kind] : errnos) EXPECT_EQ(errno_kind(err), kind) << err;
}

TEST(Log, RegisteredSecretsNeverReachALine) {
  // One secret is the beginning of the other. If the shorter were replaced first,
  // "hunter2-password" would become "***-password" and leak its tail, so the longer match has to
  // win.
  register_secret("hunter2-password");
  register_secret("hunter2");
  register_secret("abc");  // too short to mask
  EXPECT_EQ(redact_secrets("login failed for hunter2-password and hunter2, abc"),
            "login failed for *** and ***, abc");
  EXPECT_EQ(redact_secrets("nothing secret"), "nothing secret");
}

TEST(Clock, TestClockDrivesStoredTimeStamps) {
  using namespace std::chrono;
  // From here both clocks stand still until advance moves them, which is what makes the exact
  // comparisons below possible.
  clock::testing::set(sys_days{2025y / 6 / 1} + 9h + 30min + 12s);
  auto steady0 = clock::steady_now();
  // A whole second is written without a fraction; after the 250 ms step the same stamp gains
  // ".250".
  EXPECT_EQ(db::now_iso(), "2025-06-01T09:30:12+00:00");
  clock::testing::advance(250ms);
  EXPECT_EQ(db::now_iso(), "2025-06-01T09:30:12.250+00:00");
  EXPECT_EQ(clock::steady_now() - steady0, 250ms);
  // unix_now drops the fraction: 09:30:12.250 still gives the second of 09:30:12.
  EXPECT_EQ(clock::unix_now(), 1748770212);
  // Without the reset, later tests in this process would keep the fixed time. The check after it
  // relies on the machine's date being past the instant set above.
  clock::testing::reset();
  EXPECT_GT(clock::unix_now(), 1748770212);
}

TEST(FolderScope, GenerationMovesOnEveryChange) {
  // The counter is compared with its starting value because earlier code in the process may
  // already have moved it. Two changes in a row must count as two, not be merged.
  auto g = db::folder_scope_generation();
  db::folder_scope_changed();
  db::folder_scope_changed();
  EXPECT_EQ(db::folder_scope_generation(), g + 2);
}

}  // namespace
}  // namespace vellano::support
