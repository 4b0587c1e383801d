// ctest-labels: storage
#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <clocale>
#include <stdexcept>

#include "db/connection.h"
#include "db/time.h"
#include "scanner/folder_scope.h"
#include "support/ascii.h"
#include "support/clock.h"
#include "support/error.h"
#include "support/log.h"
#include "support/sys_error.h"

namespace vellano::support {
namespace {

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
  EXPECT_FALSE(ascii_iequals("ı", "i"));
  EXPECT_TRUE(ascii_istarts_with("HTTPS://x", "https:"));
  EXPECT_FALSE(ascii_istarts_with("http", "https"));
}

TEST(ErrorKinds, SetWhereTheErrorArisesAndNotTakenOverByAWrapper) {
  const Error plain("a");
  EXPECT_EQ(plain.kind(), ErrorKind::Unclassified);
  const Error missing("b", ErrorKind::FilesMissing);
  EXPECT_EQ(kind_of(missing), ErrorKind::FilesMissing);
  // The context names the failure anew; its kind is the one it is given.
  EXPECT_EQ(Error::wrap("c", missing).kind(), ErrorKind::Unclassified);
  const Error wrapped = Error::wrap("c", missing, ErrorKind::NotFound);
  EXPECT_EQ(wrapped.kind(), ErrorKind::NotFound);
  EXPECT_EQ(wrapped.full(), "c: b");
  // Only our own errors have a kind.
  EXPECT_EQ(kind_of(std::runtime_error("Dosya bulunamadı")), std::nullopt);
  EXPECT_EQ(kind_of(db::NoRowsError()), ErrorKind::NotFound);
  const std::pair<int, ErrorKind> errnos[] = {
      {ENOENT, ErrorKind::NotFound}, {ENXIO, ErrorKind::NotFound},      {ENODEV, ErrorKind::NotFound},
      {ENOSPC, ErrorKind::Unclassified}, {EACCES, ErrorKind::Unclassified}, {0, ErrorKind::Unclassified},
  };
  for (const auto& [err, kind] : errnos) EXPECT_EQ(errno_kind(err), kind) << err;
}

TEST(Log, RegisteredSecretsNeverReachALine) {
  register_secret("hunter2-password");
  register_secret("hunter2");
  register_secret("abc");  // too short to mask
  EXPECT_EQ(redact_secrets("login failed for hunter2-password and hunter2, abc"),
            "login failed for *** and ***, abc");
  EXPECT_EQ(redact_secrets("nothing secret"), "nothing secret");
}

TEST(Clock, TestClockDrivesStoredTimeStamps) {
  using namespace std::chrono;
  clock::testing::set(sys_days{2025y / 6 / 1} + 9h + 30min + 12s);
  auto steady0 = clock::steady_now();
  EXPECT_EQ(db::now_iso(), "2025-06-01T09:30:12+00:00");
  clock::testing::advance(250ms);
  EXPECT_EQ(db::now_iso(), "2025-06-01T09:30:12.250+00:00");
  EXPECT_EQ(clock::steady_now() - steady0, 250ms);
  EXPECT_EQ(clock::unix_now(), 1748770212);
  clock::testing::reset();
  EXPECT_GT(clock::unix_now(), 1748770212);
}

TEST(FolderScope, GenerationMovesOnEveryChange) {
  auto g = scanner::folder_scope_generation();
  scanner::folder_scope_changed();
  scanner::folder_scope_changed();
  EXPECT_EQ(scanner::folder_scope_generation(), g + 2);
}

}  // namespace
}  // namespace vellano::support
