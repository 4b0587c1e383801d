// ctest-labels: delivery delivery-large
// ctest-timeout: 900
// The ZIP64 switch at its edge: an entry of exactly 4 GiB needs the 64-bit records, one
// of 4 GiB − 1 still fits the 32-bit fields. Both archives are streamed through a sink,
// as the gallery's ZIP is, into a sparse file (runs of zeros become holes), so the
// readers check real archives of that size without the disk holding them. The readers
// go by the central directory and read the entry behind the large one, which finds
// every size and offset the switch decides, without reading the 4 GiB back.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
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

std::uint16_t le16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t le32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(le16(b, at)) | static_cast<std::uint32_t>(le16(b, at + 2)) << 16;
}

// Whether an extra-field block holds the ZIP64 record (header id 0x0001).
bool has_zip64_extra(const std::string& extra) {
  for (std::size_t at = 0; at + 4 <= extra.size(); at += 4 + le16(extra, at + 2))
    if (le16(extra, at) == 0x0001) return true;
  return false;
}

// The first local header of an archive: its "version needed" and whether it carries the
// ZIP64 record.
struct LocalHeader {
  std::uint16_t version = 0;
  bool zip64 = false;
  std::uint32_t compressed = 0;
};

LocalHeader first_local_header(const fs::path& archive) {
  std::ifstream in(archive, std::ios::binary);
  std::string head(4096, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  LocalHeader h;
  if (le32(head, 0) != 0x04034b50) return h;
  h.version = le16(head, 4);
  h.compressed = le32(head, 18);
  const std::size_t name = le16(head, 26);
  const std::size_t extra = le16(head, 28);
  h.zip64 = has_zip64_extra(head.substr(30 + name, extra));
  return h;
}

bool all_zero(const char* d, std::size_t n) {
  static const char zeros[65536] = {};
  for (std::size_t at = 0; at < n; at += sizeof zeros)
    if (std::memcmp(d + at, zeros, std::min(sizeof zeros, n - at)) != 0) return false;
  return true;
}

// Writes the sink's bytes to `fd`, skipping over every piece that is all zeros (a hole),
// and fixes the file's length at the end.
class SparseFile {
 public:
  explicit SparseFile(const fs::path& path) : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {}
  ~SparseFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void put(const char* d, std::size_t n) {
    if (all_zero(d, n)) {
      if (::lseek(fd_, static_cast<off_t>(n), SEEK_CUR) < 0) throw std::runtime_error("lseek");
    } else {
      for (std::size_t done = 0; done < n;) {
        const ssize_t w = ::write(fd_, d + done, n - done);
        if (w <= 0) throw std::runtime_error("write");
        done += static_cast<std::size_t>(w);
      }
    }
    size_ += n;
  }
  bool close() {
    const bool ok = ::ftruncate(fd_, static_cast<off_t>(size_)) == 0 && ::close(fd_) == 0;
    fd_ = -1;
    return ok;
  }

 private:
  int fd_;
  std::uint64_t size_ = 0;
};

TEST(Zip64Boundary, TheSwitchIsExactlyAtFourGiB) {
  const fs::path dir = vellano::testing::make_temp_dir("zip64-edge");
  struct statvfs vfs {};
  ASSERT_EQ(statvfs(dir.c_str(), &vfs), 0);
  if (static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize < 5 * kGiB) {
    GTEST_SKIP() << "less than 5 GiB free";
  }
  struct Case {
    std::uint64_t size;
    bool zip64;
  };
  for (const Case c : {Case{4 * kGiB, true}, Case{4 * kGiB - 1, false}}) {
    SCOPED_TRACE(c.size);
    const fs::path src = dir / "DSC_4001.MOV";
    { std::ofstream(src).put('\0'); }
    fs::resize_file(src, c.size);
    const fs::path out = dir / "sınır.zip";
    SparseFile file(out);
    ASSERT_TRUE(file.ok());
    {
      auto w = zip::ZipWriter::to_sink([&](const char* d, std::size_t n) { file.put(d, n); });
      EXPECT_EQ(w.add_file("DSC_4001.MOV", src.string(), zip::Method::store), c.size);
      w.add_bytes("not.txt", "tamam", zip::Method::store);
      w.finish();
    }
    ASSERT_TRUE(file.close());
    fs::remove(src);

    const LocalHeader h = first_local_header(out);
    EXPECT_EQ(h.zip64, c.zip64);
    EXPECT_EQ(h.version >= 45, c.zip64) << h.version;

    // unzip finds both entries through the central directory, and the small one after
    // the large entry's data and descriptor reads back whole and checked.
    std::string log;
    EXPECT_EQ(vellano::testing::run_command("unzip -l '" + out.string() + "' 2>&1", &log), 0) << log;
    EXPECT_NE(log.find(std::to_string(c.size)), std::string::npos) << log;
    std::string small;
    EXPECT_EQ(vellano::testing::run_command("unzip -p '" + out.string() + "' not.txt 2>&1", &small), 0) << small;
    EXPECT_EQ(small, "tamam");
    std::string listing;
    ASSERT_EQ(vellano::testing::run_command(
                  "/usr/bin/python3 -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
                  "print(*[(i.filename, i.file_size, i.compress_size) for i in z.infolist()]); "
                  "print(z.read(\"not.txt\").decode())' '" + out.string() + "'",
                  &listing),
              0)
        << listing;
    const std::string n = std::to_string(c.size);
    EXPECT_NE(listing.find("('DSC_4001.MOV', " + n + ", " + n + ")"), std::string::npos) << listing;
    EXPECT_NE(listing.find("('not.txt', 5, 5)"), std::string::npos) << listing;
    EXPECT_NE(listing.find("tamam"), std::string::npos) << listing;
    fs::remove(out);
  }
}

}  // namespace
