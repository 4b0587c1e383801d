// ctest-labels: server
// The gallery's streamed ZIP and its thumbnails against the real server.
#include <gtest/gtest.h>

#include <cstdio>

#include "server/server_fixture.h"
#include "support/zip_writer.h"

namespace vellano::testing {
namespace {

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

class Gallery : public ServerFixture {
 protected:
  std::string gallery_token(const std::string& job) {
    return server_->create_gallery_token(job, support::clock::unix_now() + 3600);
  }
};

TEST_F(Gallery, TwoThousandPostedIdsStreamAReadableZip) {
  start_server();
  const auto job = make_job();
  std::string ids;
  for (int i = 0; i < 2000; ++i) {
    auto id = add_file(job, "Ayse_Can_2024/foto" + std::to_string(i) + ".jpg", "icerik-" + std::to_string(i));
    ids += (i ? "," : "") + std::string(i % 2 ? " " : "") + id;
  }
  auto r = post("/galeri/indir", "t=" + enc(gallery_token(job)) + "&files=" + enc(ids));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.header("Content-Type"), "application/zip");
  EXPECT_NE(r.header("Content-Disposition").find("dugun-secim-"), std::string::npos);
  EXPECT_FALSE(r.has("Content-Length"));
  bool complete = false;
  const std::string zip = dechunk(r.body, &complete);
  EXPECT_TRUE(complete);
  write_file(dir_ / "g.zip", zip);
  EXPECT_EQ(run("unzip -tq '" + (dir_ / "g.zip").string() + "' >/dev/null"), 0);
  EXPECT_EQ(run("/usr/bin/python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                "assert z.testzip() is None; assert len(z.namelist())==2000; "
                "assert z.read('foto7.jpg')==b'icerik-7'\" '" +
                (dir_ / "g.zip").string() + "'"),
            0);
  // HTTP/1.0 gets the raw archive and the end of the connection.
  auto old = request("POST /galeri/indir HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                     "Content-Length: " +
                     std::to_string(("t=" + enc(gallery_token(job)) + "&files=" + enc(ids)).size()) + "\r\n\r\n" +
                     "t=" + enc(gallery_token(job)) + "&files=" + enc(ids));
  EXPECT_EQ(old.status, 200);
  EXPECT_TRUE(old.body == zip);
  // A Range is not honoured here.
  auto ranged = post("/galeri/indir", "t=" + enc(gallery_token(job)) + "&files=" + enc(ids), "Range: bytes=0-9\r\n");
  EXPECT_EQ(ranged.status, 200);
}

TEST_F(Gallery, SelectionsThatFindNothingAreRefusedWithTheirCards) {
  start_server();
  const auto job = make_job();
  const auto other = make_job("Baska_2024");
  const auto foreign = add_file(other, "Baska_2024/x.jpg", "x");
  EXPECT_NE(post("/galeri/indir", "t=" + enc(gallery_token(job)) + "&files=" + enc(" , ,")).body.find(
                "Lütfen en az bir dosya seçin."),
            std::string::npos);
  EXPECT_NE(post("/galeri/indir", "t=" + enc(gallery_token(job)) + "&files=" + foreign).body.find(
                "Seçilen dosyalar bulunamadı."),
            std::string::npos);
}

TEST_F(Gallery, AFileChangingSizeCutsTheArchiveBeforeItsEnd) {
  start_server();
  const auto job = make_job();
  auto a = add_file(job, "Ayse_Can_2024/a.jpg", std::string(1000, 'a'));
  auto b = add_file(job, "Ayse_Can_2024/b.jpg", std::string(1000, 'b'));
  const auto grow = (dir_ / "Ayse_Can_2024/b.jpg").string();
  support::zip::testing::set_after_size_hook([grow](const std::string& source) {
    if (source == grow) write_file(grow, std::string(5000, 'c'));
  });
  auto r = post("/galeri/indir", "t=" + enc(gallery_token(job)) + "&files=" + a + "," + b);
  support::zip::testing::set_after_size_hook(nullptr);
  EXPECT_EQ(r.status, 200);
  bool complete = true;
  dechunk(r.body, &complete);
  EXPECT_FALSE(complete);
}

TEST_F(Gallery, AssetsServeTheJobsOwnEntryOnly) {
  start_server();
  const auto job = make_job();
  const auto other = make_job("Baska_2024");
  const auto mine = add_file(job, "Ayse_Can_2024/kare.png", "png-bytes");
  const auto foreign = add_file(other, "Baska_2024/x.jpg", "x");
  const auto outside = index(job, (dir_ / "disarida.jpg").string(), 3, "photo");
  write_file(dir_ / "disarida.jpg", "abc");
  const std::string t = enc(gallery_token(job));
  auto ok = get("/galeri/assets?t=" + t + "&fid=" + mine);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "png-bytes");
  EXPECT_EQ(ok.header("Content-Type"), "image/png");
  EXPECT_FALSE(ok.has("ngrok-skip-browser-warning"));
  EXPECT_EQ(ok.header("X-Content-Type-Options"), "nosniff");
  for (const auto& fid : {foreign, outside, std::string("yok")}) EXPECT_EQ(get("/galeri/assets?t=" + t + "&fid=" + fid).status, 404);
}

}  // namespace
}  // namespace vellano::testing
