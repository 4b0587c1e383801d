// ctest-labels: shell
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/shell/opener.h"
#include "support/error.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace vellano::platform::shell;
using vellano::testing::make_temp_dir;
using vellano::testing::write_file;

namespace {

// Stands in for the desktop: it records the URIs it is asked to open and the lists it is asked to
// show, and starts nothing. The tests lay out real files in temporary folders, call the opener
// functions with launcher(), and check both the outcome and what was recorded, so a refusal must
// leave the lists empty. The launcher's lambdas capture this, so the fake has to outlive the
// launcher.
struct FakeLauncher {
  std::vector<std::string> opened;
  std::vector<std::vector<std::string>> shown;
  // What the show callback answers; false makes reveal_items fall back to opening the folder.
  bool file_manager = true;

  Launcher launcher() {
    return Launcher{[this](const std::string& uri) { opened.push_back(uri); },
                    [this](const std::vector<std::string>& uris) {
                      shown.push_back(uris);
                      return file_manager;
                    }};
  }
};

}  // namespace

TEST(Opener, OpenPathOnlyReportFilesInsideTheScopes) {
  fs::path home = make_temp_dir("home");
  fs::path downloads = home / "İndirilenler";
  fs::path documents = home / "Belgeler";
  fs::path reports = home / "Downloads" / "Vellano Raporlar";
  for (const auto& d : {downloads, documents, reports, home / "Desktop"}) fs::create_directories(d);
  write_file(reports / "Özet 2025.pdf", "%PDF");
  write_file(downloads / "liste.XLSX", "x");
  write_file(documents / "eski.xls", "x");
  write_file(home / "Desktop" / "masaüstü.pdf", "%PDF");
  write_file(downloads / "betik.sh", "#!/bin/sh");
  write_file(downloads / "sayfa.html", "<html>");
  // A folder whose name ends in an allowed extension: the name alone must not be enough.
  fs::create_directories(downloads / "klasör.pdf");
  // This link sits inside a scope and has an allowed name, but its target is on the Desktop,
  // outside every scope.
  fs::create_symlink(home / "Desktop" / "masaüstü.pdf", downloads / "bağlantı.pdf");
  // Here the target is inside the scope but is a script, so the file type has to be judged on the
  // resolved file and not on the link's name.
  fs::create_symlink(downloads / "betik.sh", downloads / "kılık.pdf");

  // The reports folder lies under neither of the two folders passed in. It is covered by the
  // Downloads folder of the home, which the function adds by itself.
  OpenPathScopes scopes = make_open_path_scopes(home, downloads, documents);
  // The extension is compared without regard to case, as "liste.XLSX" shows. The path with ".."
  // starts in a scope but resolves to the Desktop, so it is refused, and so are a missing file and
  // a relative path.
  struct Case {
    fs::path path;
    bool opens;
  } cases[] = {
      {reports / "Özet 2025.pdf", true},
      {downloads / "liste.XLSX", true},
      {documents / "eski.xls", true},
      {home / "Desktop" / "masaüstü.pdf", false},
      {downloads / "betik.sh", false},
      {downloads / "sayfa.html", false},
      {downloads / "klasör.pdf", false},
      {downloads / "bağlantı.pdf", false},
      {downloads / "kılık.pdf", false},
      {downloads / ".." / "Desktop" / "masaüstü.pdf", false},
      {downloads / "yok.pdf", false},
      {"Belgeler/eski.xls", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    // A fresh fake for each case, so the recorded list belongs to this path alone.
    FakeLauncher fake;
    if (c.opens) {
      EXPECT_NO_THROW(open_path(fake.launcher(), scopes, c.path.string()));
      ASSERT_EQ(fake.opened.size(), 1u);
      // The launcher receives the resolved path, the same one that was checked.
      EXPECT_EQ(fake.opened[0], file_uri(fs::canonical(c.path)));
    } else {
      EXPECT_THROW(open_path(fake.launcher(), scopes, c.path.string()), vellano::support::Error);
      EXPECT_TRUE(fake.opened.empty());
    }
  }
}

TEST(Opener, XdgFolderThatIsTheHomeItselfIsDropped) {
  fs::path home = make_temp_dir("home");
  write_file(home / "özgeçmiş.pdf", "%PDF");
  fs::create_directories(home / "Downloads");
  write_file(home / "Downloads" / "a.pdf", "%PDF");
  // Both folders are the home itself, the second spelled with a trailing slash. Kept as a root,
  // the home would put each document below it within reach; once both are dropped only Downloads
  // is left.
  OpenPathScopes scopes = make_open_path_scopes(home, home, fs::path(home.string() + "/"));
  EXPECT_EQ(scopes.roots, (std::vector<fs::path>{fs::canonical(home / "Downloads")}));
  FakeLauncher fake;
  EXPECT_THROW(open_path(fake.launcher(), scopes, (home / "özgeçmiş.pdf").string()), vellano::support::Error);
  EXPECT_NO_THROW(open_path(fake.launcher(), scopes, (home / "Downloads" / "a.pdf").string()));
  EXPECT_EQ(fake.opened.size(), 1u);
}

TEST(Opener, OpenUrlOnlyWebMailAndPhone) {
  // The scheme is matched as a whole and without regard to case: "HTTPS:" passes and "httpx:" does
  // not. A space or a line break refuses an address whose scheme is allowed.
  struct Case {
    const char* url;
    bool opens;
  } cases[] = {
      {"https://vellano.app/yardım", true},
      {"http://127.0.0.1:19847/d/abc", true},
      {"HTTPS://EXAMPLE.COM", true},
      {"mailto:stüdyo@example.com", true},
      {"tel:+905551112233", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com", false},
      {"smb://nas/share", false},
      {"httpx://example.com", false},
      {"https://example.com/a b", false},
      {"https://example.com/\n--flag", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    FakeLauncher fake;
    if (c.opens) {
      EXPECT_NO_THROW(open_url(fake.launcher(), c.url));
      EXPECT_EQ(fake.opened, (std::vector<std::string>{c.url}));
    } else {
      EXPECT_THROW(open_url(fake.launcher(), c.url), vellano::support::Error);
      EXPECT_TRUE(fake.opened.empty());
    }
  }
}

TEST(Opener, RevealFallsBackToTheContainingFolderNeverTheItem) {
  fs::path dir = make_temp_dir("reveal");
  fs::create_directories(dir / "Raporlar");
  write_file(dir / "Raporlar" / "rapor #1.pdf", "%PDF");
  const std::string item = (dir / "Raporlar" / "rapor #1.pdf").string();

  FakeLauncher with_fm;
  reveal_items(with_fm.launcher(), {item});
  ASSERT_EQ(with_fm.shown.size(), 1u);
  // With a file manager the item's own URI is shown and nothing is opened.
  EXPECT_EQ(with_fm.shown[0], (std::vector<std::string>{file_uri(item)}));
  EXPECT_TRUE(with_fm.opened.empty());

  FakeLauncher without_fm;
  without_fm.file_manager = false;
  reveal_items(without_fm.launcher(), {item});
  // Without one, the parent folder is opened. Opening the item instead would start whatever
  // program handles it, which a reveal must not do.
  EXPECT_EQ(without_fm.opened, (std::vector<std::string>{file_uri(dir / "Raporlar")}));

  FakeLauncher missing;
  // A missing item and an empty list are both errors, raised before either callback has run.
  EXPECT_THROW(reveal_items(missing.launcher(), {(dir / "yok.pdf").string()}), vellano::support::Error);
  EXPECT_THROW(reveal_items(missing.launcher(), {}), vellano::support::Error);
  EXPECT_TRUE(missing.shown.empty());
  EXPECT_TRUE(missing.opened.empty());
}
