// ctest-labels: assistant
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ai/open_export.h"
#include "app/bridge_fixture.h"
#include "platform/user_dirs.h"

namespace vellano::testing {
namespace {

namespace as = ai::open_export;
namespace fs = std::filesystem;
using nlohmann::json;

// Stands in for the desktop: each callback logs its call and answers with a preset flag, so the
// tests can see which ways of opening were tried, in what order and with which path. Nothing is
// really launched.
struct Recorder {
  std::vector<std::string> calls;
  bool with_ok = false, default_ok = false, reveal_ok = false;
  // The callbacks hold a pointer to this recorder, so it must outlive the opener. Flags are read
  // when a callback runs, so changing one later affects openers already handed out.
  as::ExportOpener opener() {
    as::ExportOpener o;
    o.open_with = [this](const std::string& id, const std::string& p) {
      calls.push_back("with " + id + " " + p);
      return with_ok;
    };
    o.open_default = [this](const std::string& p) {
      calls.push_back("default " + p);
      return default_ok;
    };
    o.reveal = [this](const std::string& p) {
      calls.push_back("reveal " + p);
      return reveal_ok;
    };
    return o;
  }
};

// Creates missing parent folders and overwrites an existing file. The temporary stream closes at
// the end of its statement, so the content is on disk before the path is returned.
fs::path touch(const fs::path& p, const std::string& body = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << body;
  return p;
}

class OpenExportTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    home = *platform::home_dir();
    downloads = *platform::user_download_dir();
    documents = *platform::user_documents_dir();
    fs::create_directories(downloads);
    fs::create_directories(documents);
  }
  void TearDown() override {
    // An installed opener points into rec, which dies with the fixture, so it is removed first.
    as::set_export_opener({});
    AppFixture::TearDown();
  }
  // Folds both outcomes into one string, so a path that wrongly opens shows up as "(opened)" in
  // the comparison.
  std::string error_of(const std::string& path) {
    try {
      as::open_assistant_export(rec.opener(), path);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(opened)";
  }
  fs::path home, downloads, documents;
  Recorder rec;
};

TEST_F(OpenExportTest, RefusalsAndTheirTexts) {
  const fs::path csv = touch(downloads / "a.csv");
  const fs::path noext = touch(downloads / "rapor");
  const fs::path in_home = touch(home / "a.pdf");
  // The folder name merely begins with "Downloads", so a plain text prefix check would let it
  // through; the match has to respect path components.
  const fs::path sibling = touch(home / "Downloads2" / "a.pdf");
  const fs::path outside = touch(home / "gizli" / "x.pdf");
  // A directory with a fitting extension is still refused as a wrong type.
  fs::create_directories(downloads / "x.pdf");
  // create_symlink fails if the name exists, so any leftover is removed first; remove accepts a
  // missing path.
  fs::remove(downloads / "link.pdf");
  // The link sits in an allowed folder but its target does not, and the target decides.
  fs::create_symlink(outside, downloads / "link.pdf");
  const fs::path text = touch(downloads / "not-a-report.txt");
  fs::remove(downloads / "fake.pdf");
  // Here the location is fine and the link's name ends in .pdf, but the target is a .txt, so the
  // type check also looks at the resolved file.
  fs::create_symlink(text, downloads / "fake.pdf");
  fs::remove(downloads / "up.pdf");
  touch(home / "up.pdf");
  const std::pair<std::string, std::string> cases[] = {
      {"   ", "Dosya yolu boş"},
      {(downloads / "missing.pdf").string(), "Dosya bulunamadı: " + (downloads / "missing.pdf").string()},
      {csv.string(), "Yalnızca PDF ve Excel dosyaları açılabilir"},
      {noext.string(), "Yalnızca PDF ve Excel dosyaları açılabilir"},
      {(downloads / "x.pdf").string(), "Yalnızca PDF ve Excel dosyaları açılabilir"},
      {(downloads / "fake.pdf").string(), "Yalnızca PDF ve Excel dosyaları açılabilir"},
      {in_home.string(), "Bu dosya konumu güvenlik nedeniyle açılamıyor"},
      {sibling.string(), "Bu dosya konumu güvenlik nedeniyle açılamıyor"},
      {(downloads / "link.pdf").string(), "Bu dosya konumu güvenlik nedeniyle açılamıyor"},
      {(downloads / ".." / "up.pdf").string(), "Bu dosya konumu güvenlik nedeniyle açılamıyor"},
      {"Downloads/a.pdf", "Dosya bulunamadı: Downloads/a.pdf"},
  };
  for (const auto& [path, text] : cases) EXPECT_EQ(error_of(path), text) << path;
  // Each refusal happens before an opener callback is reached.
  EXPECT_TRUE(rec.calls.empty());
}

TEST_F(OpenExportTest, OrderRevealAndNothingWorked) {
  // The space, "#" and "%" must arrive unescaped, and the upper-case extension must still count as
  // Excel.
  const fs::path xlsx = touch(downloads / "Vellano Raporlar" / "Özet #1 %.XLSX");
  const fs::path pdf = touch(documents / "rapor.PDF");
  const std::string real_xlsx = fs::canonical(xlsx).string();
  // With both named applications failing, the spreadsheet falls through to the default handler:
  // three calls in this order. The padding around the path is trimmed first.
  rec.default_ok = true;
  auto r = as::open_assistant_export(rec.opener(), "  " + xlsx.string() + "  ");
  EXPECT_TRUE(r.opened);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"with libreoffice-calc.desktop " + real_xlsx,
                                                 "with org.gnumeric.gnumeric.desktop " + real_xlsx,
                                                 "default " + real_xlsx}));
  rec.calls.clear();
  // The first success ends the chain, so one call is logged.
  rec.with_ok = true;
  EXPECT_TRUE(as::open_assistant_export(rec.opener(), xlsx.string()).opened);
  EXPECT_EQ(rec.calls.size(), 1u);
  // A fresh recorder clears the log and all three flags.
  rec = Recorder{};
  rec.reveal_ok = true;
  r = as::open_assistant_export(rec.opener(), pdf.string());
  EXPECT_FALSE(r.opened);
  EXPECT_EQ(r.message, as::kRevealedText);
  EXPECT_EQ(as::to_json(r).dump(), std::string(R"({"opened":false,"message":")") + as::kRevealedText + "\"}");
  // A PDF skips the named applications and goes to the default handler, then to reveal. Revealing
  // counts as not opened but carries a message instead of throwing.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"default " + fs::canonical(pdf).string(), "reveal " + fs::canonical(pdf).string()}));
  rec = Recorder{};
  EXPECT_EQ(error_of(pdf.string()), as::kNothingOpenedText);
}

TEST_F(OpenExportTest, CommandsUseTheInstalledOpener) {
  const fs::path pdf = touch(downloads / "a.pdf");
  rec.default_ok = true;
  as::set_export_opener(rec.opener());
  EXPECT_EQ(ok("open_assistant_export_cmd", json{{"path", pdf.string()}}).dump(), R"({"opened":true,"message":null})");
  EXPECT_EQ(ok("open_assistant_pdf_cmd", json{{"path", pdf.string()}}).dump(), R"({"opened":true,"message":null})");
  // rec would still report success, so the error shows that the command no longer reaches it.
  as::set_export_opener({});
  EXPECT_EQ(call("open_assistant_export_cmd", json{{"path", pdf.string()}}).error, as::kNothingOpenedText);
}

}  // namespace
}  // namespace vellano::testing
