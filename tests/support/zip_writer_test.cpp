// ctest-labels: delivery
#include "support/zip_writer.h"

#include <sys/statvfs.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/error.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
namespace zip = vellano::support::zip;
using vellano::testing::make_temp_dir;
using vellano::testing::run_command;
using vellano::testing::write_file;

// What Python's zipfile reads from an archive: per entry the name, the UTF-8 flag, the
// method, the mode, the date, the content's length and its SHA-256.
nlohmann::json inspect(const fs::path& archive) {
  const std::string script =
      "import hashlib,json,sys,zipfile\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "out=[]\n"
      "for i in z.infolist():\n"
      "  d=z.read(i)\n"
      "  out.append({'name':i.filename,'utf8':bool(i.flag_bits&0x800),'method':i.compress_type,"
      "'mode':(i.external_attr>>16),'date':list(i.date_time),'size':len(d),'sha':hashlib.sha256(d).hexdigest()})\n"
      "print(json.dumps(out))\n";
  // The script is put beside the archive, so that folder must be writable. Both paths go into
  // single quotes on the command line and must not contain a single quote themselves.
  const fs::path py = archive.parent_path() / "inspect.py";
  write_file(py, script);
  std::string out;
  EXPECT_EQ(run_command("/usr/bin/python3 '" + py.string() + "' '" + archive.string() + "'", &out), 0) << out;
  // When the script fails it prints no JSON, and parse then throws, which ends the calling test as
  // failed after the message above.
  return nlohmann::json::parse(out);
}

// unzip -t unpacks each entry in memory and compares its CRC, so a zero result covers the data as
// well as the headers. The redirection puts error messages into the captured text too.
int unzip_test(const fs::path& archive, std::string* out = nullptr) {
  return run_command("unzip -t -qq '" + archive.string() + "' 2>&1", out);
}

// Each test works in a folder of its own. The hook is global to the writer, so TearDown clears it
// even when a failed assertion returned from the test before its own clearing line.
class ZipWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir("zip"); }
  void TearDown() override { zip::testing::set_after_size_hook(nullptr); }
  fs::path dir_;
};

TEST_F(ZipWriterTest, EntriesReadBackWithNamesMethodsModeAndEarliestDate) {
  // The date is made from the writer's own local time, so it is checked in a time zone
  // ahead of UTC and in one behind it.
  const char* old_tz = std::getenv("TZ");
  // Copied because the setenv calls below may invalidate the text getenv returned. After that
  // old_tz is only tested for null.
  const std::string saved = old_tz ? old_tz : "";
  for (const char* tz : {"Pacific/Kiritimati", "America/Los_Angeles"}) {
    SCOPED_TRACE(tz);
    setenv("TZ", tz, 1);
    // The C library may keep the zone it has already read, so it is told to read TZ again after
    // each change.
    tzset();
    // The first round works in düğün_a and the second in düğün_b, so neither sees the other's
    // files, and the source and archive paths hold non-ASCII letters as well as the entry names.
    const fs::path src = dir_ / (std::string("düğün_") + (tz[0] == 'P' ? "a" : "b"));
    fs::create_directories(src);
    write_file(src / "notlar.txt", std::string(5000, 'a'));
    std::string photo;
    for (int i = 0; i < 300000; ++i) photo.push_back(static_cast<char>((i * 7919) & 0xff));
    write_file(src / "photo.jpg", photo);

    const fs::path out = src / "paket.zip";
    auto w = zip::ZipWriter::to_file(out.string());
    EXPECT_EQ(w.add_file("Gelin_Ayşe_İğdır_çiçek.txt", (src / "notlar.txt").string(), zip::Method::deflate), 5000u);
    EXPECT_EQ(w.add_file("ŞÖÜ ı.jpg", (src / "photo.jpg").string(), zip::Method::store), 300000u);
    w.add_bytes("boş.json", "{}", zip::Method::deflate);
    const std::uint64_t size = w.finish();
    // finish returns the length of the whole archive, central directory included, not the sum of
    // the contents.
    EXPECT_EQ(size, fs::file_size(out));

    std::string log;
    EXPECT_EQ(unzip_test(out, &log), 0) << log;
    const auto entries = inspect(out);
    ASSERT_EQ(entries.size(), 3u);
    const char* names[] = {"Gelin_Ayşe_İğdır_çiçek.txt", "ŞÖÜ ı.jpg", "boş.json"};
    // These are the method numbers of the ZIP format, in the order the entries were added: 8 is
    // deflate and 0 is store.
    const int methods[] = {8, 0, 8};
    const int sizes[] = {5000, 300000, 2};
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(names[i]);
      EXPECT_EQ(entries[i]["name"], names[i]);
      EXPECT_TRUE(entries[i]["utf8"].get<bool>());
      EXPECT_EQ(entries[i]["method"], methods[i]);
      // The upper half of the external attributes holds a Unix mode: 0100000 marks a regular file
      // and 0644 is its permissions. Without the type bit the value would be 0644 alone.
      EXPECT_EQ(entries[i]["mode"], 0100644);
      // 1 January 1980 is the earliest date a ZIP entry can hold. A zone shift in the writer would
      // show here as another hour or day.
      EXPECT_EQ(entries[i]["date"], nlohmann::json::array({1980, 1, 1, 0, 0, 0}));
      EXPECT_EQ(entries[i]["size"], sizes[i]);
    }
    std::string sum;
    ASSERT_EQ(run_command("sha256sum '" + (src / "photo.jpg").string() + "'", &sum), 0);
    // sha256sum prints 64 hex digits and then the file name, so the cut leaves the digest alone.
    // It is compared with the digest of what Python read back from the archive.
    EXPECT_EQ(sum.substr(0, 64), entries[1]["sha"].get<std::string>());
  }
  // An unset TZ and an empty one mean different things to the C library, so the two cases are put
  // back differently.
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// The extra-field ids of each entry, from the central directory and from the entry's
// local header, as Python reads them.
nlohmann::json extra_field_ids(const fs::path& archive) {
  // A local header has 30 fixed bytes, with the name length at offset 26 and the extra length at
  // 28; the name and then the extra field follow. For small.bin, 9 bytes long, the extra field
  // starts 39 bytes after the header offset. Within the field each record is an id, a length n and
  // n bytes of data, so ids steps on by 4+n.
  const std::string script =
      "import json,struct,sys,zipfile\n"
      "def ids(b):\n"
      "  out=[]\n"
      "  while len(b)>=4:\n"
      "    i,n=struct.unpack('<HH',b[:4]); out.append(i); b=b[4+n:]\n"
      "  return out\n"
      "z=zipfile.ZipFile(sys.argv[1]); raw=open(sys.argv[1],'rb').read(); out=[]\n"
      "for i in z.infolist():\n"
      "  o=i.header_offset; n,m=struct.unpack('<HH',raw[o+26:o+30])\n"
      "  out.append({'central':ids(i.extra),'local':ids(raw[o+30+n:o+30+n+m])})\n"
      "print(json.dumps(out))\n";
  const fs::path py = archive.parent_path() / "extras.py";
  write_file(py, script);
  std::string out;
  EXPECT_EQ(run_command("/usr/bin/python3 '" + py.string() + "' '" + archive.string() + "'", &out), 0) << out;
  return nlohmann::json::parse(out);
}

TEST_F(ZipWriterTest, SmallEntriesCarryNoZip64Field) {
  // A writer that declared an unknown size would make every entry ZIP64 (id 1), which
  // older unzip tools refuse for small archives.
  write_file(dir_ / "small.bin", std::string(1000, 's'));
  const fs::path out = dir_ / "small.zip";
  auto w = zip::ZipWriter::to_file(out.string());
  w.add_file("small.bin", (dir_ / "small.bin").string(), zip::Method::store);
  // The same source goes in under both methods, because either path could declare the size
  // differently.
  w.add_file("small-deflated.bin", (dir_ / "small.bin").string(), zip::Method::deflate);
  w.finish();
  const auto extras = extra_field_ids(out);
  ASSERT_EQ(extras.size(), 2u);
  for (const auto& e : extras) {
    for (const auto& where : {"central", "local"}) {
      for (const auto& id : e[where]) EXPECT_NE(id.get<int>(), 1) << where << ": " << e.dump();
    }
  }
}

TEST_F(ZipWriterTest, ArchiveStreamsIntoASinkWithoutPadding) {
  write_file(dir_ / "a.bin", std::string(70000, 'x'));
  std::string bytes;
  // The lambda holds a reference to bytes, so bytes is declared first and outlives the writer.
  auto w = zip::ZipWriter::to_sink([&](const char* p, std::size_t n) { bytes.append(p, n); });
  w.add_file("a.bin", (dir_ / "a.bin").string(), zip::Method::store);
  const std::uint64_t total = w.finish();
  EXPECT_EQ(total, bytes.size());
  // The archive ends with its end-of-central-directory record, not with block padding.
  ASSERT_GE(bytes.size(), 22u);
  // Without an archive comment this record is exactly 22 bytes long, so its signature stands 22
  // bytes before the end. Any padding after it would move it away from there.
  EXPECT_EQ(bytes.substr(bytes.size() - 22, 4), std::string("PK\x05\x06", 4));
  write_file(dir_ / "s.zip", bytes);
  EXPECT_EQ(unzip_test(dir_ / "s.zip"), 0);
  EXPECT_EQ(inspect(dir_ / "s.zip")[0]["size"], 70000);
}

TEST_F(ZipWriterTest, FailingSinkFailsTheArchive) {
  auto w = zip::ZipWriter::to_sink([](const char*, std::size_t) { throw vellano::support::Error("bağlantı koptu"); });
  // The error may come out of add_bytes or only out of finish, depending on how much the writer
  // buffers, so both calls are inside the try.
  try {
    w.add_bytes("a.txt", std::string(3 * 1024 * 1024, 'q'), zip::Method::store);
    w.finish();
    FAIL() << "a failing sink must fail the archive";
  } catch (const vellano::support::Error& e) {
    EXPECT_NE(e.full().find("bağlantı koptu"), std::string::npos) << e.full();
  }
}

// A source that changes between the size reading and the copy fails the archive with a
// text naming it, instead of giving a short or overlong entry.
TEST_F(ZipWriterTest, SourceChangedWhileCopiedFailsNamingIt) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
    const char* text;
  };
  // Each source starts at 5 MiB, 5242880 bytes. The first change cuts it to 100 and the second
  // brings it to 5242890, so the copy meets an early end in one case and surplus bytes in the
  // other. text is the part of the message that tells them apart.
  const Case cases[] = {
      {"truncated", [](const std::string& p) { fs::resize_file(p, 100); }, "kısaldı"},
      {"grown",
       [](const std::string& p) {
         std::ofstream(p, std::ios::app) << std::string(10, 'z');
       },
       "büyüdü"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path src = dir_ / (std::string(c.what) + ".mov");
    write_file(src, std::string(5 * 1024 * 1024, 'm'));
    // Has to be set before add_file, which reads the size and copies within one call and leaves
    // the test no other point to step in.
    zip::testing::set_after_size_hook(c.change);
    auto w = zip::ZipWriter::to_file((dir_ / (std::string(c.what) + ".zip")).string());
    try {
      w.add_file("video.mov", src.string(), zip::Method::store);
      FAIL() << "a changed source must fail";
    } catch (const vellano::support::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(src.string()), std::string::npos) << e.what();
    }
    zip::testing::set_after_size_hook(nullptr);
  }
}

TEST_F(ZipWriterTest, UnreadableSourcesFailNamingThem) {
  fs::create_directories(dir_ / "klasör");
  auto w = zip::ZipWriter::to_file((dir_ / "x.zip").string());
  // One path does not exist and the other is a folder, which Linux lets a program open for reading
  // although read then fails. Both go to the same writer, so a refused source must still leave it
  // able to refuse the next one by name.
  for (const fs::path& p : {dir_ / "yok.jpg", dir_ / "klasör"}) {
    try {
      w.add_file("a", p.string(), zip::Method::store);
      FAIL() << p;
    } catch (const vellano::support::Error& e) {
      EXPECT_NE(std::string(e.what()).find(p.string()), std::string::npos) << e.what();
    }
  }
}

TEST_F(ZipWriterTest, UncreatableOutputIsRefused) {
  // The parent folder was never created. The error must come from to_file itself, before any entry
  // is added.
  EXPECT_THROW(zip::ZipWriter::to_file((dir_ / "yok" / "x.zip").string()), vellano::support::Error);
}

}  // namespace
