// ctest-labels: server
// The gallery's ZIP of a pick (the redirect, the first streamed build, the kept package
// and its resume) and its thumbnails against the real server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

#include "server/server_fixture.h"
#include "commands/roots.h"
#include "commands/wedding.h"
#include "delivery/packaging.h"
#include "delivery/signing_key.h"
#include "support/zip_writer.h"

namespace vellano::testing {
namespace {

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

class Gallery : public ServerFixture {
 protected:
  std::string gallery_token(const std::string& job) {
    return server_->create_gallery_token(job, support::clock::unix_now() + 3600);
  }
  // The signed address the selection's POST redirects to.
  std::string pick(const std::string& token, const std::string& ids) {
    auto r = post("/galeri/indir", "t=" + enc(token) + "&files=" + enc(ids));
    EXPECT_EQ(r.status, 303) << r.body;
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.header("Location").rfind("/galeri/paket?", 0), 0u) << r.header("Location");
    return r.header("Location");
  }
  // The kept gallery files of the deliveries folder, by name.
  std::vector<std::string> kept(const std::string& ending) {
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(delivery::deliveries_dir(), ec), end; !ec && it != end; it.increment(ec)) {
      const auto name = it->path().filename().string();
      if (name.rfind("galeri-", 0) == 0 && name.ends_with(ending)) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string url(const std::string& target) { return "http://127.0.0.1:" + std::to_string(port()) + target; }
  // A query value of a pick's address, as it stands in the address.
  static std::string param(const std::string& target, const std::string& key) {
    const auto at = target.find("&" + key + "=");
    const auto end = target.find('&', at + 1);
    return target.substr(at + key.size() + 2, end == std::string::npos ? std::string::npos : end - at - key.size() - 2);
  }
};

// The gallery page's refusal of a link.
const std::string kGalleryRefused = "Galeri bağlantısı geçersiz veya süresi dolmuş.";
// The answer to a pick that a newer selection of its link replaced.
const std::string kPickReplaced = "galeride daha yeni bir seçim yapıldı";

TEST_F(Gallery, TwoThousandPostedIdsStreamAReadableZip) {
  start_server();
  const auto job = make_job();
  std::string ids;
  for (int i = 0; i < 2000; ++i) {
    auto id = add_file(job, "Ayse_Can_2024/foto" + std::to_string(i) + ".jpg", "icerik-" + std::to_string(i));
    ids += (i ? "," : "") + std::string(i % 2 ? " " : "") + id;
  }
  const std::string where = pick(gallery_token(job), ids);
  // The first answer is the archive streamed while it is built.
  auto r = get(where);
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
  // The kept package holds the very bytes streamed, and later answers come from it,
  // whole or by range, to HTTP/1.0 too.
  ASSERT_TRUE(wait_for([&] { return kept(".zip").size() == 1; }));
  EXPECT_TRUE(read_file(delivery::deliveries_dir() / kept(".zip")[0]) == zip);
  auto whole = get(where);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Content-Length"), std::to_string(zip.size()));
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
  EXPECT_TRUE(whole.body == zip);
  auto old = request("GET " + where + " HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.status, 200);
  EXPECT_TRUE(old.body == zip);
  auto ranged = get(where, "Range: bytes=10-19\r\n");
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.header("Content-Range"), "bytes 10-19/" + std::to_string(zip.size()));
  EXPECT_EQ(ranged.body, zip.substr(10, 10));
}

// A download cut at half and resumed with curl's -C - gives the archive byte for byte.
TEST_F(Gallery, ACutDownloadResumesToTheSameBytes) {
  start_server();
  const auto job = make_job();
  std::string ids;
  for (int i = 0; i < 3; ++i) {
    auto id = add_file(job, "Ayse_Can_2024/DSC_00" + std::to_string(i) + ".mov", pattern(4 * 1024 * 1024 + i));
    ids += (i ? "," : "") + id;
  }
  const std::string where = pick(gallery_token(job), ids);
  const std::string cut = (dir_ / "kesik.zip").string();
  const std::string half = std::to_string(6 * 1024 * 1024);
  // The first download breaks off after half of the archive, while it is being built.
  run("curl -s '" + url(where) + "' | head -c " + half + " > '" + cut + "'");
  ASSERT_EQ(std::filesystem::file_size(cut), std::stoul(half));
  // The build goes on without the client; its resume then finds the package complete.
  ASSERT_TRUE(wait_for([&] { return kept(".zip").size() == 1 && kept(".zip.part").empty(); }));
  std::string code;
  ASSERT_EQ(run_command("curl -s -C - -o '" + cut + "' -w '%{http_code}' '" + url(where) + "'", &code), 0);
  EXPECT_EQ(code, "206");
  const std::string whole = (dir_ / "butun.zip").string();
  ASSERT_EQ(run("curl -s -o '" + whole + "' '" + url(where) + "'"), 0);
  EXPECT_EQ(run("cmp -s '" + cut + "' '" + whole + "'"), 0);
  EXPECT_EQ(run("cmp -s '" + cut + "' '" + (delivery::deliveries_dir() / kept(".zip")[0]).string() + "'"), 0);
  EXPECT_EQ(run("unzip -tq '" + cut + "' >/dev/null"), 0);
}

// The pick's address is signed: another pick, another link or a changed signature is
// refused, and a pick the link's later POST replaced is answered as replaced.
TEST_F(Gallery, ThePicksAddressCannotBeAltered) {
  start_server();
  const auto job = make_job();
  const auto other = make_job("Baska_2024");
  const auto a = add_file(job, "Ayse_Can_2024/a.jpg", "aaaa");
  const auto b = add_file(job, "Ayse_Can_2024/b.jpg", "bbbb");
  add_file(other, "Baska_2024/c.jpg", "cccc");
  const std::string t = gallery_token(job);
  const std::string first = pick(t, a);
  const std::string p = param(first, "p");
  const std::string sig = param(first, "s");
  std::string flipped = sig;
  flipped[0] = flipped[0] == '0' ? '1' : '0';
  const std::string refused = "İndirme bağlantısı geçersiz veya süresi dolmuş.";
  // An address the link never signed is not ours: 404, as for a link that is not ours.
  struct Case {
    const char* what;
    std::string target;
    std::string text;
    int status;
    std::string extra = {};
  };
  const Case cases[] = {
      {"another pick", "/galeri/paket?t=" + enc(t) + "&p=" + std::string(16, 'a') + "&s=" + sig, refused, 404},
      {"changed signature", "/galeri/paket?t=" + enc(t) + "&p=" + p + "&s=" + flipped, refused, 404},
      {"changed signature, by Range", "/galeri/paket?t=" + enc(t) + "&p=" + p + "&s=" + flipped, refused, 404,
       "Range: bytes=0-9\r\n"},
      {"no signature", "/galeri/paket?t=" + enc(t) + "&p=" + p, refused, 404},
      {"a pick cut short", "/galeri/paket?t=" + enc(t) + "&p=" + p.substr(0, 15) + "&s=" + sig, refused, 404},
      {"another job's link", "/galeri/paket?t=" + enc(gallery_token(other)) + "&p=" + p + "&s=" + sig, refused, 404},
      {"a broken link", "/galeri/paket?t=bozuk&p=" + p + "&s=" + sig, kGalleryRefused, 404},
  };
  for (const auto& c : cases) {
    auto r = get(c.target, c.extra);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8") << c.what;
    EXPECT_NE(r.body.find(c.text), std::string::npos) << c.what;
    EXPECT_FALSE(r.has("Content-Range")) << c.what;
  }
  // The link itself is still good.
  EXPECT_EQ(get("/galeri?t=" + enc(t)).status, 200);
  // A second pick replaces the first before the first was fetched.
  const std::string second = pick(t, b);
  const auto replaced = get(first);
  EXPECT_NE(replaced.body.find(kPickReplaced), std::string::npos) << replaced.body;
  EXPECT_EQ(replaced.body.find(refused), std::string::npos);
  bool complete = false;
  const std::string zip = dechunk(get(second).body, &complete);
  EXPECT_TRUE(complete);
  write_file(dir_ / "b.zip", zip);
  std::string names;
  ASSERT_EQ(run_command("unzip -Z1 '" + (dir_ / "b.zip").string() + "'", &names), 0);
  EXPECT_EQ(names, "b.jpg\n");
}

// A pick that was downloaded and kept, then replaced by a newer selection of the same
// link: its address (whole or by Range) says a newer selection replaced it, and its
// package is gone; the newer pick is served.
TEST_F(Gallery, AnEarlierPickOfTheLinkIsAnsweredAsReplaced) {
  start_server();
  const auto job = make_job();
  const auto a = add_file(job, "Ayse_Can_2024/a.jpg", "ilk-secim");
  const auto b = add_file(job, "Ayse_Can_2024/b.jpg", "yeni-secim");
  const std::string t = gallery_token(job);
  const std::string first = pick(t, a);
  bool complete = false;
  dechunk(get(first).body, &complete);
  ASSERT_TRUE(complete);
  ASSERT_TRUE(wait_for([&] { return !kept("-" + param(first, "p") + ".zip").empty(); }));
  ASSERT_EQ(get(first, "Range: bytes=0-9\r\n").status, 206);

  const std::string second = pick(t, a + "," + b);
  for (const std::string extra : {"", "Range: bytes=0-9\r\n"}) {
    auto r = get(first, extra);
    EXPECT_EQ(r.status, 200) << extra;
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8") << extra;
    EXPECT_NE(r.body.find(kPickReplaced), std::string::npos) << extra;
    EXPECT_EQ(r.body.find("geçersiz"), std::string::npos) << extra;
  }
  EXPECT_TRUE(kept("-" + param(first, "p") + ".zip").empty());
  const std::string zip = dechunk(get(second).body, &complete);
  ASSERT_TRUE(complete);
  write_file(dir_ / "ikinci.zip", zip);
  std::string names;
  ASSERT_EQ(run_command("unzip -Z1 '" + (dir_ / "ikinci.zip").string() + "'", &names), 0);
  EXPECT_EQ(names, "a.jpg\nb.jpg\n");
  EXPECT_EQ(kept(".zip").size(), 1u);
}

// Deleting a job takes its kept packages, their records and a package still being built
// with it; every package address of its links then answers as the gallery page does for
// a refused link, to a Range request too. Another job's package stays.
TEST_F(Gallery, ADeletedJobsPackagesAreRefusedAndGone) {
  start_server();
  const auto job = make_job();
  const auto other = make_job("Baska_2024");
  const auto a = add_file(job, "Ayse_Can_2024/a.jpg", pattern(64 * 1024));
  const auto b = add_file(job, "Ayse_Can_2024/b.jpg", pattern(32 * 1024));
  const auto c = add_file(other, "Baska_2024/c.jpg", "baska-is");
  const auto now = support::clock::unix_now();
  const std::string links[] = {server_->create_gallery_token(job, now + 3600),
                               server_->create_gallery_token(job, now + 7200)};
  std::vector<std::string> wheres;
  for (const auto& t : links) {
    wheres.push_back(pick(t, a + "," + b));
    bool complete = false;
    dechunk(get(wheres.back()).body, &complete);
    ASSERT_TRUE(complete);
  }
  const std::string kept_other = pick(gallery_token(other), c);
  get(kept_other);
  ASSERT_TRUE(wait_for([&] { return kept(".zip").size() == 3; }));
  for (const auto& where : wheres) ASSERT_EQ(get(where, "Range: bytes=0-9\r\n").status, 206);

  commands::wedding::delete_wedding(db(), job);

  for (std::size_t i = 0; i < wheres.size(); ++i) {
    const auto page = get("/galeri?t=" + enc(links[i]));
    ASSERT_NE(page.body.find(kGalleryRefused), std::string::npos);
    for (const std::string extra : {"", "Range: bytes=0-9\r\n"}) {
      auto r = get(wheres[i], extra);
      EXPECT_EQ(r.status, page.status) << extra;
      EXPECT_EQ(r.header("Content-Type"), page.header("Content-Type")) << extra;
      EXPECT_TRUE(r.body == page.body) << extra << ": " << r.body.substr(0, 200);
      EXPECT_FALSE(r.has("Content-Range")) << extra;
    }
  }
  for (const auto& ending : {".zip", ".zip.files", ".sel", ".zip.part"})
    for (const auto& name : kept(ending)) EXPECT_EQ(name.find(job), std::string::npos) << name;
  EXPECT_EQ(kept(".zip").size(), 1u);
  EXPECT_EQ(get(kept_other).header("Accept-Ranges"), "bytes");

  // A package being built as its job is deleted is cut and not kept.
  const auto third = make_job("Ucuncu_2024");
  const auto d = add_file(third, "Ucuncu_2024/d.jpg", pattern(16 * 1024));
  const auto e = add_file(third, "Ucuncu_2024/e.jpg", pattern(16 * 1024));
  const auto first_file = (dir_ / "Ucuncu_2024/d.jpg").string();
  const std::string where = pick(gallery_token(third), d + "," + e);
  support::zip::testing::set_after_size_hook([&](const std::string& source) {
    if (std::filesystem::equivalent(source, first_file)) commands::wedding::delete_wedding(db(), third);
  });
  auto cut = get(where);
  support::zip::testing::set_after_size_hook(nullptr);
  bool complete = true;
  dechunk(cut.body, &complete);
  EXPECT_FALSE(complete);
  for (const auto& ending : {".zip", ".zip.files", ".sel", ".zip.part"})
    for (const auto& name : kept(ending)) EXPECT_EQ(name.find(third), std::string::npos) << name;
  EXPECT_NE(get(where).body.find(kGalleryRefused), std::string::npos);
}

// A job deleted because its root was removed takes its kept package with it too.
TEST_F(Gallery, AJobDeletedWithItsRootTakesItsPackage) {
  start_server();
  const auto job = make_job();
  const auto a = add_file(job, "Ayse_Can_2024/a.jpg", "kok-ile-giden");
  const auto root = scanner::add_watched_root(db(), dir_.string());
  const std::string t = gallery_token(job);
  const std::string where = pick(t, a);
  get(where);
  ASSERT_TRUE(wait_for([&] { return kept(".zip").size() == 1; }));

  ASSERT_EQ(commands::scanner::remove_watched_root(db(), root.id).removed_projects, 1u);

  EXPECT_TRUE(kept(".zip").empty());
  EXPECT_TRUE(kept(".zip.files").empty());
  EXPECT_TRUE(kept(".sel").empty());
  const auto r = get(where, "Range: bytes=0-9\r\n");
  EXPECT_EQ(r.status, 410);
  EXPECT_NE(r.body.find(kGalleryRefused), std::string::npos);
}

// Every gallery route (the page, a pick's package, the selection's POST) refuses a link
// whose job is gone or that expired with 410, and one that is not ours with 404, each
// with its Turkish card; a thumbnail of such a link is not found. The live link's page
// is still served.
TEST_F(Gallery, ARefusedLinksGalleryRoutesAnswer404Or410) {
  start_server();
  const auto job = make_job();
  const auto a = add_file(job, "Ayse_Can_2024/a.jpg", "kare");
  const auto gone = make_job("Silinen_2024");
  const auto g = add_file(gone, "Silinen_2024/g.jpg", "giden-kare");
  const auto now = support::clock::unix_now();
  const std::string gone_link = gallery_token(gone);
  const std::string gone_pick = pick(gone_link, g);
  commands::wedding::delete_wedding(db(), gone);
  delivery::DownloadServer stranger(std::make_shared<delivery::SigningKey>(nullptr, std::string("baska-bir-anahtar")),
                                    services_->slot, {}, 0, db_path().string());
  const std::string link_text = "İndirme bağlantısı geçersiz veya süresi dolmuş.";
  struct Case {
    const char* what;
    std::string token;
    std::string pick;  // a package address of the link, when one was made
    int status;
  };
  const Case cases[] = {
      {"a deleted job", gone_link, gone_pick, 410},
      {"a job that never was", server_->create_gallery_token(support::new_uuid_v4(), now + 3600), "", 410},
      {"an expired link", server_->create_gallery_token(job, now - 60), "", 410},
      {"a broken link", "bozuk", "", 404},
      {"another key's link", stranger.create_gallery_token(job, now + 3600), "", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string package =
        c.pick.empty() ? "/galeri/paket?t=" + enc(c.token) + "&p=" + std::string(16, 'a') + "&s=x" : c.pick;
    const struct {
      const char* route;
      RawResponse answer;
      std::string text;
    } answers[] = {
        {"page", get("/galeri?t=" + enc(c.token)), kGalleryRefused},
        {"package", get(package), kGalleryRefused},
        {"package range", get(package, "Range: bytes=0-9\r\n"), kGalleryRefused},
        {"selection", post("/galeri/indir", "t=" + enc(c.token) + "&files=" + a), link_text},
    };
    for (const auto& [route, r, text] : answers) {
      EXPECT_EQ(r.status, c.status) << route;
      EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8") << route;
      EXPECT_NE(r.body.find(text), std::string::npos) << route;
      EXPECT_FALSE(r.has("Content-Range")) << route;
    }
    EXPECT_EQ(get("/galeri/assets?t=" + enc(c.token) + "&fid=" + a).status, 404);
  }
  const auto live = get("/galeri?t=" + enc(gallery_token(job)));
  EXPECT_EQ(live.status, 200);
  EXPECT_NE(live.body.find("a.jpg"), std::string::npos);
}

// Every answer of a pick's package names its build. A cut download resumed with the ETag
// it was given continues the same bytes; once a picked file has changed, a resume that
// names the earlier build (whether the package was built again meanwhile or is built by
// that very request) gets the whole package as it is now, never the old start joined to
// the new end. A date in If-Range cannot tell two builds apart: the whole package.
TEST_F(Gallery, AResumeNamingAnEarlierBuildGetsTheWholeNewPackage) {
  start_server();
  const auto job = make_job();
  const auto a = add_file(job, "Ayse_Can_2024/DSC_0001.jpg", pattern(512 * 1024));
  const auto b = add_file(job, "Ayse_Can_2024/DSC_0002.jpg", pattern(256 * 1024 + 7));
  const std::string where = pick(gallery_token(job), a + "," + b);
  const std::string mine = "-" + param(where, "p") + ".zip";
  auto settled = [&] { return kept(mine).size() == 1 && kept(mine + ".part").empty(); };
  // Reads a whole answer's package, streamed or from the kept file.
  auto package_of = [](const RawResponse& r) {
    bool complete = true;
    std::string zip = r.header("Transfer-Encoding") == "chunked" ? dechunk(r.body, &complete) : r.body;
    EXPECT_TRUE(complete);
    return zip;
  };
  int n = 0;
  // The package is a ZIP whole in itself, holding the second file as it is now.
  auto whole_zip = [&](const std::string& zip, const std::string& second) {
    const auto file = dir_ / ("paket" + std::to_string(++n) + ".zip");
    write_file(file, zip);
    EXPECT_EQ(run("unzip -tq '" + file.string() + "' >/dev/null"), 0);
    std::string inside;
    EXPECT_EQ(run_command("unzip -p '" + file.string() + "' DSC_0002.jpg", &inside), 0);
    EXPECT_TRUE(inside == second);
  };

  auto first = get(where);
  ASSERT_EQ(first.status, 200);
  std::string etag = first.header("ETag");
  ASSERT_FALSE(etag.empty());
  EXPECT_FALSE(first.header("Last-Modified").empty());
  std::string zip = package_of(first);
  ASSERT_TRUE(wait_for(settled));
  const std::string half = std::to_string(zip.size() / 2);
  auto resumed = get(where, "Range: bytes=" + half + "-\r\nIf-Range: " + etag + "\r\n");
  EXPECT_EQ(resumed.status, 206);
  EXPECT_EQ(resumed.header("ETag"), etag);
  EXPECT_FALSE(resumed.header("Last-Modified").empty());
  EXPECT_TRUE(resumed.body == zip.substr(zip.size() / 2));
  const auto by_date = get(where, "Range: bytes=" + half + "-\r\nIf-Range: " + resumed.header("Last-Modified") + "\r\n");
  EXPECT_EQ(by_date.status, 200);
  EXPECT_TRUE(by_date.body == zip);

  const struct {
    const char* what;
    bool built_meanwhile;
  } cases[] = {{"built again meanwhile", true}, {"built by the resume", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string second = pattern(300 * 1024 + (c.built_meanwhile ? 11 : 23));
    write_file(dir_ / "Ayse_Can_2024/DSC_0002.jpg", second);
    std::string now_zip;
    std::string now_etag;
    if (c.built_meanwhile) {
      const auto other = get(where);
      now_zip = package_of(other);
      now_etag = other.header("ETag");
      ASSERT_TRUE(wait_for(settled));
    }
    auto r = get(where, "Range: bytes=" + half + "-\r\nIf-Range: " + etag + "\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.has("Content-Range"));
    EXPECT_NE(r.header("ETag"), etag);
    EXPECT_FALSE(r.header("Last-Modified").empty());
    const std::string got = package_of(r);
    if (c.built_meanwhile) {
      EXPECT_EQ(r.header("ETag"), now_etag);
      EXPECT_EQ(r.header("Content-Length"), std::to_string(now_zip.size()));
      EXPECT_TRUE(got == now_zip);
    }
    whole_zip(got, second);
    ASSERT_TRUE(wait_for(settled));
    // The package now kept is the build that answer named.
    etag = r.header("ETag");
    zip = got;
    const auto next = get(where, "Range: bytes=" + half + "-\r\nIf-Range: " + etag + "\r\n");
    EXPECT_EQ(next.status, 206);
    EXPECT_TRUE(next.body == zip.substr(std::stoul(half)));
  }
}

// A kept package is served only while its files are as they were packed: a file whose
// size or modification time changed gets the package built again from the file as it is
// now (and kept again); a file gone from the index or from the disk gets the gallery's
// refusal and the package goes.
TEST_F(Gallery, AKeptPackageIsNotServedAfterItsFilesChanged) {
  start_server();
  const auto job = make_job();
  enum class Then { rebuilt, refused };
  struct Case {
    const char* what;
    std::string before;
    std::string after;  // the content after the change ("" for a file removed)
    std::function<void(const std::filesystem::path&, const std::string& id)> change;
    Then then;
  };
  using std::chrono::seconds;
  const Case cases[] = {
      {"same size, new content, later time", "eski-icerik", "yeni-icerik",
       [&](const std::filesystem::path& f, const std::string&) {
         const auto was = std::filesystem::last_write_time(f);
         write_file(f, "yeni-icerik");
         std::filesystem::last_write_time(f, was + seconds(10));
       },
       Then::rebuilt},
      {"new size, same time", "kisa", "daha-uzun-icerik",
       [&](const std::filesystem::path& f, const std::string&) {
         const auto was = std::filesystem::last_write_time(f);
         write_file(f, "daha-uzun-icerik");
         std::filesystem::last_write_time(f, was);
       },
       Then::rebuilt},
      {"only the time", "ayni-icerik", "ayni-icerik",
       [&](const std::filesystem::path& f, const std::string&) {
         std::filesystem::last_write_time(f, std::filesystem::last_write_time(f) - seconds(3600));
       },
       Then::rebuilt},
      {"removed from the index", "dizinden-cikan", "",
       [&](const std::filesystem::path&, const std::string& id) {
         auto g = db().lock();
         g->execute("DELETE FROM file_index WHERE id = ?1", id);
       },
       Then::refused},
      {"removed from the disk", "diskten-silinen", "",
       [&](const std::filesystem::path& f, const std::string&) { std::filesystem::remove(f); }, Then::refused},
  };
  const auto now = support::clock::unix_now();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++n;
    const std::string rel = "Ayse_Can_2024/kare" + std::to_string(n) + ".jpg";
    const auto keep = add_file(job, "Ayse_Can_2024/sabit" + std::to_string(n) + ".jpg", "degismeyen");
    const auto id = add_file(job, rel, c.before);
    const std::string where = pick(server_->create_gallery_token(job, now + 3600 + n), keep + "," + id);
    const std::string mine = "-" + param(where, "p") + ".zip";
    bool complete = false;
    const std::string built = dechunk(get(where).body, &complete);
    ASSERT_TRUE(complete);
    ASSERT_TRUE(wait_for([&] { return kept(mine).size() == 1; }));
    ASSERT_TRUE(get(where).body == built);

    c.change(dir_ / rel, id);

    auto r = get(where);
    if (c.then == Then::refused) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_NE(r.body.find("Seçilen dosyalar bulunamadı."), std::string::npos);
      EXPECT_TRUE(kept(mine).empty());
      EXPECT_EQ(get(where, "Range: bytes=0-9\r\n").status, 200);
      continue;
    }
    // Built again, streamed as it is built, from the file as it is now.
    const bool streamed = r.header("Transfer-Encoding") == "chunked";
    EXPECT_TRUE(streamed);
    const std::string again = streamed ? dechunk(r.body, &complete) : r.body;
    EXPECT_TRUE(complete);
    const auto zip = dir_ / ("yeniden" + std::to_string(n) + ".zip");
    write_file(zip, again);
    std::string content;
    EXPECT_EQ(run_command("unzip -p '" + zip.string() + "' kare" + std::to_string(n) + ".jpg", &content), 0);
    EXPECT_EQ(content, c.after);
    EXPECT_EQ(run_command("unzip -tq '" + zip.string() + "' >/dev/null"), 0);
    // The rebuilt package is the one kept and served from now on.
    ASSERT_TRUE(wait_for([&] { return kept(mine).size() == 1 && kept(mine + ".part").empty(); }));
    const auto whole = get(where);
    EXPECT_EQ(whole.header("Content-Length"), std::to_string(again.size()));
    EXPECT_TRUE(whole.body == again);
    EXPECT_EQ(get(where, "Range: bytes=0-9\r\n").body, again.substr(0, 10));
  }
}

// A link keeps one package: a new pick's package replaces the old one; packages of an
// expired link or of a deleted job go at the clean-up; a disk without room gets the
// stream and keeps nothing.
TEST_F(Gallery, ALinkKeepsOnePackageThatGoesWithIt) {
  start_server();
  const auto job = make_job();
  const auto a = add_file(job, "Ayse_Can_2024/a.jpg", "aaaa");
  const auto b = add_file(job, "Ayse_Can_2024/b.jpg", "bbbb");
  const std::string t = gallery_token(job);
  get(pick(t, a));
  ASSERT_TRUE(wait_for([&] { return kept(".zip").size() == 1; }));
  const std::string first = kept(".zip")[0];
  get(pick(t, a + "," + b));
  ASSERT_TRUE(wait_for([&] { return kept(".zip").size() == 1 && kept(".zip")[0] != first; }));
  EXPECT_EQ(kept(".sel").size(), 1u);

  // Files of a link that expired and of a job that is gone, beside the live link's.
  const auto live_zip = kept(".zip");
  const auto live_sel = kept(".sel");
  const std::string key = server_->signing_key()->get();
  const auto now = support::clock::unix_now();
  const auto expired = delivery::gallery_package_for(key, "eski", job, now - 60, {a});
  const auto orphan = delivery::gallery_package_for(key, "yetim", support::new_uuid_v4(), now + 3600, {a});
  ASSERT_TRUE(expired && orphan);
  const auto live_stamps = kept(".zip.files");
  ASSERT_EQ(live_stamps.size(), 1u);
  for (const auto& p : {*expired, *orphan}) {
    write_file(p.zip, "zip");
    write_file(p.zip.string() + ".part", "part");
    write_file(p.zip.string() + ".files", "[]");
    write_file(p.selection, "sel\n");
  }
  delivery::cleanup_deliveries_folder(db(), delivery::CleanupMode::before_new_zip);
  EXPECT_EQ(kept(".zip"), live_zip);
  EXPECT_EQ(kept(".zip.files"), live_stamps);
  EXPECT_EQ(kept(".sel"), live_sel);
  EXPECT_TRUE(kept(".zip.part").empty());

  // No room for the package: the archive still streams, nothing is kept.
  delivery::testing::set_free_space(1024);
  const auto other = make_job("Mehmet_Zeynep_2024");
  const auto c = add_file(other, "Mehmet_Zeynep_2024/c.jpg", "cccc");
  const std::string where = pick(gallery_token(other), c);
  for (int i = 0; i < 2; ++i) {
    auto r = get(where);
    EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
    bool complete = false;
    dechunk(r.body, &complete);
    EXPECT_TRUE(complete);
  }
  delivery::testing::set_free_space(std::nullopt);
  EXPECT_EQ(kept(".zip"), live_zip);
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
    if (std::filesystem::equivalent(source, grow)) write_file(grow, std::string(5000, 'c'));
  });
  auto r = get(pick(gallery_token(job), a + "," + b));
  support::zip::testing::set_after_size_hook(nullptr);
  EXPECT_EQ(r.status, 200);
  bool complete = true;
  dechunk(r.body, &complete);
  EXPECT_FALSE(complete);
  // Nothing half-built is kept.
  EXPECT_TRUE(kept(".zip").empty());
  EXPECT_TRUE(kept(".zip.part").empty());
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

// A file of the pick that is replaced by a link to a file outside the job's folders after
// the listing (here: while the file before it is being packed) is refused: the archive
// breaks off before its end and holds nothing of the outside file.
TEST_F(Gallery, APickedFileSwappedForALinkOutsideIsRefused) {
  start_server();
  const auto job = make_job();
  const auto a = add_file(job, "Ayse_Can_2024/a.jpg", "kendi-fotografi");
  const auto b = add_file(job, "Ayse_Can_2024/b.jpg", "ikinci-fotograf");
  write_file(dir_ / "gizli.txt", "stüdyonun başka dosyası");
  const auto first = (dir_ / "Ayse_Can_2024/a.jpg").string();
  const auto second = dir_ / "Ayse_Can_2024/b.jpg";
  const auto outside = dir_ / "gizli.txt";
  support::zip::testing::set_after_size_hook([&](const std::string& source) {
    if (!std::filesystem::equivalent(source, first)) return;
    std::filesystem::remove(second);
    std::filesystem::create_symlink(outside, second);
  });
  auto r = get(pick(gallery_token(job), a + "," + b));
  support::zip::testing::set_after_size_hook(nullptr);
  EXPECT_EQ(r.status, 200);
  bool complete = true;
  const std::string zip = dechunk(r.body, &complete);
  EXPECT_FALSE(complete);
  EXPECT_EQ(zip.find("başka dosyası"), std::string::npos);
  EXPECT_NE(zip.find("kendi-fotografi"), std::string::npos);
  EXPECT_TRUE(kept(".zip").empty());
  // A link that stays inside the job's folders is still the job's file.
  write_file(dir_ / "Ayse_Can_2024/asil.jpg", "asil-kare");
  std::filesystem::remove(second);
  std::filesystem::create_symlink(dir_ / "Ayse_Can_2024/asil.jpg", second);
  const std::string whole = dechunk(get(pick(gallery_token(job), a + "," + b)).body, &complete);
  EXPECT_TRUE(complete);
  EXPECT_NE(whole.find("asil-kare"), std::string::npos);
}

// A thumbnail whose file became a link to a file outside the job's folders is refused.
TEST_F(Gallery, AnAssetTurnedIntoALinkOutsideIsRefused) {
  start_server();
  const auto job = make_job();
  const auto fid = add_file(job, "Ayse_Can_2024/kare.jpg", "kendi-fotografi");
  write_file(dir_ / "gizli.txt", "stüdyonun başka dosyası");
  const std::string target = "/galeri/assets?t=" + enc(gallery_token(job)) + "&fid=" + fid;
  auto before = get(target);
  ASSERT_EQ(before.status, 200);
  EXPECT_EQ(before.body, "kendi-fotografi");
  const auto listed = dir_ / "Ayse_Can_2024/kare.jpg";
  std::filesystem::remove(listed);
  std::filesystem::create_symlink(dir_ / "gizli.txt", listed);
  auto after = get(target);
  EXPECT_EQ(after.status, 404);
  EXPECT_EQ(after.body.find("başka dosyası"), std::string::npos);
  write_file(dir_ / "Ayse_Can_2024/asil.jpg", "asil-kare");
  std::filesystem::remove(listed);
  std::filesystem::create_symlink(dir_ / "Ayse_Can_2024/asil.jpg", listed);
  EXPECT_EQ(get(target).body, "asil-kare");
}

}  // namespace
}  // namespace vellano::testing
