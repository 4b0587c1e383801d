// ctest-labels: server
// The customer pages read back by Python's html.parser: ids, classes and texts per
// preset, hostile names and phones kept as text, script data that cannot end its script.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "delivery/pages.h"
#include "server/server_fixture.h"
#include "settings/store.h"
#include "wedding/repository.h"

namespace vellano::testing {
namespace {

namespace dl = vellano::delivery;
using nlohmann::json;

// Renders the customer pages and checks what an HTML parser makes of them, so an escaping mistake
// shows up as a changed tag, attribute or text instead of a missed match on markup. probe writes a
// page into the test's directory, runs the Python reader on it and returns its JSON; sha256_base64
// works the same way for script hashes. Some tests call the page builders directly, while the
// gallery and landing tests start the server and fetch over HTTP. Settings and rows are written
// through the shared database under its lock, which is released before a page is built.
json probe(const std::filesystem::path& dir, const std::string& html) {
  const auto file = dir / "page.html";
  write_file(file, html);
  const std::string cmd = "/usr/bin/python3 " VELLANO_SOURCE_DIR "/tests/server/html_probe.py '" + file.string() + "'";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives the wait status of the Python process, 0 when it ended normally with exit code 0.
  // The check does not stop the function, so after a failed run json::parse still gets whatever
  // was printed and throws if that is not JSON.
  EXPECT_EQ(::pclose(p), 0);
  return json::parse(out);
}

// Base64 SHA-256 of a text, computed by Python (a second implementation of the hash).
std::string sha256_base64(const std::filesystem::path& dir, const std::string& text) {
  const auto file = dir / "script.js";
  write_file(file, text);
  // Python opens the file in binary mode and prints with an empty end, so neither newline
  // translation nor a trailing newline gets into the hash text that is later looked up inside the
  // policy string.
  const std::string cmd =
      "/usr/bin/python3 -c 'import sys,hashlib,base64;"
      "print(base64.b64encode(hashlib.sha256(open(sys.argv[1],\"rb\").read()).digest()).decode(),end=\"\")' '" +
      file.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0);
  return out;
}

// Matches a whole element, not a part of it: "progress-wrap active" is looked up as one value, and
// a search for "progress-wrap" alone would not find it.
bool has(const json& list, const std::string& v) {
  for (const auto& x : list)
    if (x.get<std::string>() == v) return true;
  return false;
}

class Pages : public ServerFixture {
 protected:
  // The lock guard ends with the method, so a page built right after the call can take the lock
  // and read the new preset.
  void preset(const std::string& p) {
    auto g = db().lock();
    settings::store::set_setting(g.conn(), "workspace_preset", p);
  }
};

TEST_F(Pages, DownloadPageByPresetAndState) {
  struct Case {
    std::string preset;
    bool verified, ready;
    std::int64_t size;
    std::string title, label, hint;
  };
  // The sizes lie around the point where a third script is expected below: 1000 gives two scripts,
  // 16777216 (16 * 1024 * 1024) is the smallest size that gives three, and kGiB is far above it.
  // The verified wedding row expects the verification title, the unverified one the title of its
  // preset.
  const std::vector<Case> cases = {
      {"wedding", true, true, 1000, "✓ Doğrulama Başarılı", "Fotoğrafları İndir (ZIP)",
       "İndirmek için düğmeye basın. İlerleme aşağıdaki çubukta görünür."},
      {"photo", false, true, 1000, "Çekim Dosyalarınız Hazır", "Dosyaları İndir (ZIP)",
       "İndirme başlayınca yüzde aşağıda görünür. Bağlantı kesilirse tekrar deneyin."},
      {"real_estate", false, true, 16777216, "İlan Dosyalarınız Hazır", "Dosyaları İndir (ZIP)",
       "Büyük dosya: indirme bu sayfada başlar; yüzde aşağıda görünür."},
      {"video", false, true, dl::kGiB, "Proje Dosyalarınız Hazır", "Dosyaları İndir (ZIP)",
       "Büyük paket: indirme bu sayfada ilerler."},
      {"wedding", false, false, 0, "Düğün Fotoğraflarınız Hazır", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preset + (c.ready ? " ready" : " waiting"));
    dl::CustomerPageInput in;
    in.preset = c.preset;
    in.display_name = "Ayşe <b>& Can</b>";
    in.subtitle = "2024-06-01 · Hilton";
    in.photo_count = 3;
    in.verified = c.verified;
    in.ready = c.ready;
    in.size = c.size;
    // Ready rows get one day and must show the day count; the waiting row gets 0 and must show the
    // expired text instead.
    in.days = c.ready ? 1 : 0;
    in.download_url = "/indir/dosya?t=abc&ngrok-skip-browser-warning=1";
    in.studio_name = "Stüdyo \"</footer>\"";
    // </script ends a script element whatever quotes surround it, and U+2028 counts as a line end
    // in JavaScript, so both must be escaped wherever the token or the file name becomes script
    // data.
    in.token = "tok</script>\u2028";
    in.download_filename = "</script><script>alert(1)</script>.zip";
    auto j = probe(dir_, dl::delivery_customer_page_html(in));
    EXPECT_EQ(j["title"], "Vellano — " + c.title);
    const std::string text = j["text"];
    EXPECT_NE(text.find(c.title), std::string::npos);
    EXPECT_NE(text.find("Ayşe <b>& Can</b>"), std::string::npos);  // shown as text
    EXPECT_FALSE(has(j["tags"], "b"));
    if (c.ready) {
      EXPECT_NE(text.find("İndirme bağlantısı 1 gün geçerlidir."), std::string::npos);
    } else {
      // No day count once the link has no day left.
      EXPECT_NE(text.find(dl::kLinkExpiredText), std::string::npos);
      EXPECT_EQ(text.find("gün geçerlidir"), std::string::npos);
    }
    EXPECT_NE(text.find("Stüdyo \"</footer>\""), std::string::npos);
    for (const char* id : {"progress", "progressLabel", "barFill", "progressPct", "dlErr", "bgHint"})
      EXPECT_TRUE(has(j["ids"], id)) << id;
    EXPECT_TRUE(has(j["classes"], "subtitle"));
    // No script data closes its script early: every script's text is what we wrote.
    for (const auto& s : j["scripts"]) {
      EXPECT_EQ(s.get<std::string>().find("</script"), std::string::npos);
      EXPECT_EQ(s.get<std::string>().find("\u2028"), std::string::npos);
      EXPECT_EQ(s.get<std::string>().find("innerHTML"), std::string::npos);
    }
    // Fits a script-src of hashes: no inline handler, and every inline script's hash is
    // one the policy names.
    EXPECT_TRUE(j["handlers"].empty()) << j["handlers"].dump();
    const std::string sources = dl::download_page_script_sources();
    for (const auto& s : j["inline_scripts"]) {
      // Hashes the script text as the parser saw it and looks for it in the quoted form a
      // Content-Security-Policy source list uses. Changing one character of a page script without
      // its listed hash following makes this fail.
      EXPECT_NE(sources.find("'sha256-" + sha256_base64(dir_, s.get<std::string>()) + "'"), std::string::npos);
    }
    if (c.ready) {
      EXPECT_TRUE(has(j["ids"], "dlBtn"));
      EXPECT_TRUE(has(j["classes"], "progress-wrap active"));
      EXPECT_NE(text.find(c.label), std::string::npos);
      EXPECT_NE(text.find(c.hint), std::string::npos);
      // The data block, the download script, and StreamSaver for large packages.
      EXPECT_EQ(j["scripts"].size(), c.size >= 16777216 ? 3u : 2u);
      // The data block is among the scripts but not among the inline ones: a small ready package
      // has two scripts and one inline, and StreamSaver raises the first number to three but not
      // the second. The waiting page adds one inline script, hence three and two below.
      EXPECT_EQ(j["inline_scripts"].size(), 1u);
    } else {
      EXPECT_FALSE(has(j["ids"], "dlBtn"));
      EXPECT_TRUE(has(j["classes"], "wait"));
      EXPECT_NE(text.find("(hazırlanıyor)"), std::string::npos);
      EXPECT_EQ(j["scripts"].size(), 3u);  // data block, download script and waiting script
      EXPECT_EQ(j["inline_scripts"].size(), 2u);
    }
  }
}

// The phone begins with a quote and a bracket, which would close the value attribute and open a
// script element if written raw. The parser undoes character references, so reading back the
// identical string, with a single script on the page, shows that the value stayed inside its
// attribute.
TEST_F(Pages, VerificationFormKeepsAHostilePhoneAsText) {
  const std::string phone = "\"><script>alert(1)</script>";
  for (const std::string p : {"wedding", "photo"}) {
    auto j = probe(dir_, dl::verify_form_html("to\"ken", std::string("Kod <i>hatalı</i>"), phone, p));
    EXPECT_EQ(j["title"], "Vellano — Doğrulama");
    EXPECT_EQ(j["inputs"]["phone"], phone);
    EXPECT_EQ(j["inputs"]["t"], "to\"ken");
    EXPECT_EQ(j["scripts"].size(), 1u);
    EXPECT_TRUE(has(j["ids"], "verifyBtn"));
    EXPECT_TRUE(has(j["ids"], "verifyProgress"));
    EXPECT_TRUE(has(j["classes"], "error"));
    const std::string text = j["text"];
    EXPECT_NE(text.find("Kod <i>hatalı</i>"), std::string::npos);
    EXPECT_NE(text.find(p == "wedding" ? "Düğün kaydınızdaki telefon numarasını girin"
                                       : "Çekim kaydınızdaki telefon numarasını girin"),
              std::string::npos);
  }
}

TEST_F(Pages, ErrorCardNamesTheStudioOrTheBusinessNoun) {
  auto j = probe(dir_, dl::verify_error_page("Bir <hata>", services_->state.db));
  EXPECT_EQ(j["title"], "Vellano — Hata");
  std::string text = j["text"];
  EXPECT_NE(text.find("İşlem yapılamadı"), std::string::npos);
  EXPECT_NE(text.find("Bir <hata>"), std::string::npos);
  // No photographer name has been set by this test yet, so the noun for the business fills the
  // sentence. Once a name is stored below, it takes that place, even though the preset has changed
  // as well.
  EXPECT_NE(text.find("veya düğün fotoğrafçısı ile iletişime geçin."), std::string::npos);
  preset("photo");
  {
    // The inner block releases the lock before verify_error_page is called with the same database.
    auto g = db().lock();
    settings::store::set_setting(g.conn(), "photographer_name", "Işık <Foto>");
  }
  j = probe(dir_, dl::verify_error_page("x", services_->state.db));
  text = j["text"];
  EXPECT_NE(text.find("veya Işık <Foto> ile iletişime geçin."), std::string::npos);
}

TEST_F(Pages, GalleryListsFilesAsDataWithAHostileName) {
  start_server();
  const auto job = make_job();
  // The slash in </script> splits this path, so its last component is script><img src=x
  // onerror=alert(1)>.jpg. The check on the file list therefore looks for the part from the img
  // bracket on, with both brackets as JSON escapes.
  add_file(job, "Ayse_Can_2024/</script><img src=x onerror=alert(1)>.jpg", "jpg");
  add_file(job, "Ayse_Can_2024/klip.mp4", "mp4", -1, "video");
  add_file(job, "Ayse_Can_2024/buyuk.jpg", "jpg", -1, "Video");
  const std::string t = server_->create_gallery_token(job, support::clock::unix_now() + 3600);
  auto r = get("/galeri?t=" + enc(t));
  ASSERT_EQ(r.status, 200);
  auto j = probe(dir_, r.body);
  EXPECT_EQ(j["title"], "Ayşe & Can — Düğün Galerisi");
  for (const char* id : {"selectAll", "status", "dlForm", "filesField", "dlBtn", "grid"}) EXPECT_TRUE(has(j["ids"], id)) << id;
  EXPECT_FALSE(has(j["tags"], "img"));
  // Must stop the test on any other count, because the next line takes element 0.
  ASSERT_EQ(j["scripts"].size(), 1u);
  const std::string script = j["scripts"][0];
  EXPECT_EQ(script.find("</script"), std::string::npos);
  // The file list is data beside the script, never in it.
  EXPECT_EQ(script.find("buyuk.jpg"), std::string::npos);
  const std::string files = j["data"]["galleryData"]["data-files"];
  EXPECT_NE(files.find("\\u003cimg src=x onerror=alert(1)\\u003e.jpg"), std::string::npos);
  EXPECT_NE(files.find("\"kind\":\"video\""), std::string::npos);
  // "Video" in another case is a photo tile.
  EXPECT_NE(files.find("\"name\":\"buyuk.jpg\",\"kind\":\"photo\""), std::string::npos);
  // The token is on the page twice, as a data attribute and as a form field, and both must read
  // back as the token before percent-encoding.
  EXPECT_EQ(j["data"]["galleryData"]["data-token"], t);
  EXPECT_EQ(j["inputs"]["t"], t);
}

TEST_F(Pages, LandingShowsTheSizeOnDiskAndVerifiedPostShowsTheFormAgain) {
  start_server();
  const auto job = make_job();
  write_file(pkg("p.zip"), pattern(1536));
  const auto id = sent_delivery(job, pkg("p.zip").string());
  {
    auto g = db().lock();
    // The stored size is made wrong on purpose, so the page can show the right one only by looking
    // at the file: 1536 / 1024 = 1.5 KB.
    g->execute("UPDATE deliveries SET zip_size = 999999999 WHERE id = ?1", id);
  }
  auto j = probe(dir_, get("/indir?t=" + enc(token(id))).body);
  EXPECT_NE(j["text"].get<std::string>().find("Paket boyutu: 1.5 KB"), std::string::npos);
  // The verification post with a wrong code format shows the form again with the phone.
  const std::string session = support::new_uuid_v4();
  {
    auto g = db().lock();
    g->execute("INSERT INTO message_sessions (id, channel, sender_id, wedding_id) VALUES (?1, 'email', 'a@b', ?2)",
               session, job);
  }
  const std::string vt = server_->create_verify_token(session, support::clock::unix_now() + 600);
  // Two digits fail the format check, and the form comes back with the phone decoded from the
  // post: %3Cb%3E+1 becomes <b> 1, the plus standing for a space.
  auto form = probe(dir_, post("/dogrula", "t=" + enc(vt) + "&otp=12&phone=%3Cb%3E+1").body);
  EXPECT_EQ(form["inputs"]["phone"], "<b> 1");
  EXPECT_NE(form["text"].get<std::string>().find("Lütfen 6 haneli doğrulama kodunu girin."), std::string::npos);
  auto later = probe(dir_, post("/dogrula", "t=" + enc(vt) + "&otp=123456&phone=05321234567").body);
  // No code was ever issued in this conversation: refused, and nothing is counted.
  EXPECT_NE(later["text"].get<std::string>().find("Kod hatalı veya süresi dolmuş."), std::string::npos);
  EXPECT_EQ(count("SELECT COALESCE(attempt_count, 0) FROM message_sessions WHERE id = '" + session + "'"), 0);
  // This token is properly signed but names a conversation that has no row, so the answer is about
  // the conversation and not about the link.
  auto nosession = probe(dir_, post("/dogrula", "t=" + enc(server_->create_verify_token("yok", support::clock::unix_now() + 600)) +
                                                    "&otp=123456&phone=05321234567").body);
  EXPECT_NE(nosession["text"].get<std::string>().find("Oturum bulunamadı."), std::string::npos);
}

// The unit changes exactly at 1024: 1023 is still written in bytes without a decimal, 1024 becomes
// 1.0 KB. 1572864 is 1.5 * 1024 * 1024, and kGiB is multiplied by 3 before the division by 2, so
// integer arithmetic does not lose the half.
TEST(PageText, SizesAndScriptStrings) {
  EXPECT_EQ(dl::size_text(0), "0 B");
  EXPECT_EQ(dl::size_text(1023), "1023 B");
  EXPECT_EQ(dl::size_text(1024), "1.0 KB");
  EXPECT_EQ(dl::size_text(1572864), "1.5 MB");
  EXPECT_EQ(dl::size_text(dl::kGiB * 3 / 2), "1.5 GB");
  EXPECT_EQ(dl::script_json_string("a</script>&\u2028\u2029\"\\"), "\"a\\u003c/script\\u003e\\u0026\\u2028\\u2029\\\"\\\\\"");
}

}  // namespace
}  // namespace vellano::testing
