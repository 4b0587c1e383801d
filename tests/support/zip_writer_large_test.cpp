// ctest-labels: delivery delivery-large
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_home.h"
#include "support/zip_writer.h"

namespace {

namespace fs = std::filesystem;
namespace zip = vellano::support::zip;

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// An entry past 4 GiB gets its ZIP64 records and reads back whole. The source is
// sparse, but the archive really holds the bytes, so the test needs the space.
TEST(ZipWriterLarge, EntryOver4GiBUsesZip64) {
  const fs::path dir = vellano::testing::make_temp_dir("zip-large");
  struct statvfs vfs {};
  ASSERT_EQ(statvfs(dir.c_str(), &vfs), 0);
  if (static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize < 5 * kGiB) {
    GTEST_SKIP() << "less than 5 GiB free";
  }
  const fs::path src = dir / "büyük.mov";
  { std::ofstream(src).put('\0'); }
  fs::resize_file(src, 4 * kGiB + 4096);
  const fs::path out = dir / "büyük.zip";
  {
    auto w = zip::ZipWriter::to_file(out.string());
    EXPECT_EQ(w.add_file("büyük.mov", src.string(), zip::Method::store), 4 * kGiB + 4096);
    w.add_bytes("not.txt", "tamam", zip::Method::deflate);
    w.finish();
  }
  fs::remove(src);
  std::string log;
  EXPECT_EQ(vellano::testing::run_command("unzip -t -qq '" + out.string() + "' 2>&1", &log), 0) << log;
  std::string listing;
  ASSERT_EQ(vellano::testing::run_command(
                "/usr/bin/python3 -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
                "print(*[(i.filename, i.file_size) for i in z.infolist()])' '" + out.string() + "'",
                &listing),
            0);
  EXPECT_NE(listing.find("('büyük.mov', 4294971392)"), std::string::npos) << listing;
  EXPECT_NE(listing.find("('not.txt', 5)"), std::string::npos) << listing;
  fs::remove(out);
}

}  // namespace
