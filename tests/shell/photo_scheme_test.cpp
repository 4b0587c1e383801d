// ctest-labels: shell
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "db/database.h"
#include "platform/shell/bridge_shim.h"
#include "platform/shell/photo_scheme.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using vellano::platform::shell::CanonicalFolders;
using vellano::platform::shell::local_file_path;
using vellano::platform::shell::PhotoScope;
using vellano::testing::make_temp_dir;
using vellano::testing::write_file;

namespace {

// A decision with a cache of its own and no data folder.
vellano::platform::shell::PhotoDecision decide_photo_request(const PhotoScope& scope, const std::string& path,
                                                             const fs::path& data_dir = {}) {
  CanonicalFolders canonical;
  return vellano::platform::shell::decide_photo_request(scope, data_dir, path, canonical);
}

// The URL the page's localFileUrl builds (encodeURIComponent of the whole path).
std::string page_url(const std::string& path) {
  gchar* escaped = g_uri_escape_string(path.c_str(), "!'()*", FALSE);
  std::string url = std::string("asset://localhost/") + escaped + "?v=1";
  g_free(escaped);
  return url;
}

struct Layout {
  fs::path root, job_folder, outside, data, db_path, profile;
};

Layout make_layout() {
  Layout l;
  fs::path base = make_temp_dir("photo");
  l.root = base / "Arşiv Diski";
  l.job_folder = base / "elsewhere" / "2024-06-01 Ayşe & Çağrı";
  l.outside = base / "outside";
  l.data = base / "data";
  for (const auto& d : {l.root, l.job_folder, l.outside, l.data}) fs::create_directories(d);
  write_file(l.root / "düğün ğüşiöç.jpg", "jpg");
  write_file(l.root / "kapak #1 %20.PNG", "png");
  write_file(l.root / "notlar.txt", "txt");
  fs::create_directories(l.root / "klasör.jpg");
  write_file(l.job_folder / "seçme.webp", "webp");
  write_file(l.outside / "gizli.jpg", "secret");
  fs::create_symlink(l.outside / "gizli.jpg", l.root / "kaçış.jpg");
  fs::create_symlink(l.root / "düğün ğüşiöç.jpg", l.outside / "içeri.jpg");
  l.profile = l.data / "profile-avatar.png";
  write_file(l.profile, "png");
  write_file(l.data / "other.png", "png");
  fs::create_directories(l.data / "alt");
  write_file(l.data / "alt" / "profile-avatar.png", "png");
  // A link in the data folder under the picture's name, to a file outside every scope.
  fs::create_symlink(l.outside / "gizli.jpg", l.data / "profile-avatar.jpg");
  write_file(l.outside / "profile-avatar.gif", "gif");
  l.db_path = l.root / "vellano.db";
  vellano::db::Database db(l.db_path.string());
  return l;
}

}  // namespace

TEST(PhotoScheme, ServesOnlyImagesInsideTheScope) {
  Layout l = make_layout();
  PhotoScope scope;
  scope.folders = {l.root.string(), l.job_folder.string()};

  struct Case {
    std::string path;
    int status;
    const char* content_type;
  } cases[] = {
      {(l.root / "düğün ğüşiöç.jpg").string(), 200, "image/jpeg"},
      {(l.root / "kapak #1 %20.PNG").string(), 200, "image/png"},
      {(l.job_folder / "seçme.webp").string(), 200, "image/webp"},
      {l.profile.string(), 200, "image/png"},
      // A link from outside to a file inside is served as the file inside.
      {(l.outside / "içeri.jpg").string(), 200, "image/jpeg"},
      {l.db_path.string(), 403, ""},
      {(l.root / "kaçış.jpg").string(), 403, ""},
      {(l.root / "klasör.jpg").string(), 403, ""},
      {(l.root / ".." / "outside" / "gizli.jpg").string(), 403, ""},
      {(l.root / "notlar.txt").string(), 403, ""},
      {(l.outside / "gizli.jpg").string(), 403, ""},
      {(l.data / "other.png").string(), 403, ""},
      // Only the data folder's own picture is the profile picture.
      {(l.data / "alt" / "profile-avatar.png").string(), 403, ""},
      {(l.data / "profile-avatar.jpg").string(), 403, ""},
      {(l.outside / "profile-avatar.gif").string(), 403, ""},
      {(l.root / "yok.jpg").string(), 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto from_url = local_file_path(page_url(c.path));
    ASSERT_TRUE(from_url.has_value());
    EXPECT_EQ(*from_url, c.path);
    auto d = decide_photo_request(scope, *from_url, l.data);
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.content_type, c.content_type);
    if (c.status == 200) {
      EXPECT_EQ(d.real_path, fs::canonical(c.path).string());
    }
  }
  EXPECT_FALSE(local_file_path("asset://localhost/relative%2Fx.jpg").has_value());
  EXPECT_EQ(decide_photo_request(scope, "relative/x.jpg").status, 403);
}

TEST(PhotoScheme, RootIsComparedAtASlashBoundary) {
  fs::path base = make_temp_dir("boundary");
  fs::create_directories(base / "Foto");
  fs::create_directories(base / "Fotoğraflar");
  write_file(base / "Fotoğraflar" / "a.jpg", "x");
  write_file(base / "Foto" / "b.jpg", "x");
  PhotoScope scope;
  scope.folders = {(base / "Foto").string()};
  EXPECT_EQ(decide_photo_request(scope, (base / "Fotoğraflar" / "a.jpg").string()).status, 403);
  EXPECT_EQ(decide_photo_request(scope, (base / "Foto" / "b.jpg").string()).status, 200);
}

TEST(PhotoScheme, LinkedRootIsResolved) {
  fs::path base = make_temp_dir("linked");
  fs::create_directories(base / "real");
  write_file(base / "real" / "a.gif", "x");
  fs::create_directory_symlink(base / "real", base / "link");
  PhotoScope scope;
  scope.folders = {(base / "link").string()};
  EXPECT_EQ(decide_photo_request(scope, (base / "real" / "a.gif").string()).status, 200);
  EXPECT_EQ(decide_photo_request(scope, (base / "link" / "a.gif").string()).status, 200);
}

// Folders are resolved on disk only when their text does not already decide, at most
// once per scope generation, and again once the generation moves.
TEST(PhotoScheme, CanonicalFoldersAreResolvedOncePerGeneration) {
  fs::path base = make_temp_dir("cache");
  fs::create_directories(base / "real");
  fs::create_directories(base / "plain");
  write_file(base / "real" / "a.jpg", "x");
  write_file(base / "plain" / "b.jpg", "x");
  fs::create_directory_symlink(base / "real", base / "link");
  PhotoScope scope;
  scope.folders = {(base / "link").string(), (base / "plain").string()};
  scope.generation = 7;
  CanonicalFolders canonical;
  auto decide = [&](const fs::path& p) {
    return vellano::platform::shell::decide_photo_request(scope, {}, p.string(), canonical).status;
  };

  // The plain folder holds its file by its text: no folder is resolved.
  EXPECT_EQ(decide(base / "plain" / "b.jpg"), 200);
  EXPECT_EQ(canonical.resolutions(), 0u);
  // The linked folder is resolved once and then taken from the cache.
  EXPECT_EQ(decide(base / "real" / "a.jpg"), 200);
  EXPECT_EQ(decide(base / "link" / "a.jpg"), 200);
  EXPECT_EQ(canonical.resolutions(), 1u);

  // The link now points elsewhere; until the scope changes the cached form stands, after
  // it the new target decides.
  fs::create_directories(base / "other");
  write_file(base / "other" / "c.jpg", "x");
  fs::remove(base / "link");
  fs::create_directory_symlink(base / "other", base / "link");
  scope.generation = 8;
  EXPECT_EQ(decide(base / "real" / "a.jpg"), 403);
  EXPECT_EQ(decide(base / "other" / "c.jpg"), 200);

  // A folder that cannot be resolved now (an unplugged disk) is asked again next time.
  scope.folders = {(base / "gone").string()};
  scope.generation = 9;
  const auto before = canonical.resolutions();
  EXPECT_EQ(decide(base / "other" / "c.jpg"), 403);
  fs::create_directory_symlink(base / "other", base / "gone");
  EXPECT_EQ(decide(base / "other" / "c.jpg"), 200);
  EXPECT_EQ(canonical.resolutions(), before + 2);
}

// What was decided is what is opened: a file or a folder on its way swapped for a link (or
// for something that is no file) after the decision is not served.
TEST(PhotoScheme, FileSwappedAfterTheDecisionIsNotOpened) {
  fs::path base = make_temp_dir("swap");
  const fs::path root = base / "kök";
  const fs::path outside = base / "dışarı";
  fs::create_directories(root / "alt klasör");
  fs::create_directories(outside);
  write_file(root / "alt klasör" / "a.jpg", "inside");
  write_file(root / "b.jpg", "inside");
  write_file(outside / "a.jpg", "secret");
  PhotoScope scope;
  scope.folders = {root.string()};

  auto decided = [&](const fs::path& p) {
    auto d = decide_photo_request(scope, p.string());
    EXPECT_EQ(d.status, 200) << p;
    return d;
  };
  auto opens = [](const vellano::platform::shell::PhotoDecision& d) {
    int fd = vellano::platform::shell::open_decided_photo(d);
    if (fd < 0) return false;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
    return true;
  };

  auto in_sub = decided(root / "alt klasör" / "a.jpg");
  auto direct = decided(root / "b.jpg");
  EXPECT_TRUE(opens(in_sub));
  EXPECT_TRUE(opens(direct));

  struct Swap {
    const char* what;
    std::function<void()> apply;
    const vellano::platform::shell::PhotoDecision& decision;
  } swaps[] = {
      {"folder on the way becomes a link out",
       [&] {
         fs::rename(root / "alt klasör", base / "eski");
         fs::create_directory_symlink(outside, root / "alt klasör");
       },
       in_sub},
      {"file becomes a link out",
       [&] {
         fs::remove(root / "b.jpg");
         fs::create_symlink(outside / "a.jpg", root / "b.jpg");
       },
       direct},
      {"file becomes a FIFO",
       [&] {
         fs::remove(root / "b.jpg");
         ASSERT_EQ(mkfifo((root / "b.jpg").c_str(), 0600), 0);
       },
       direct},
      {"file becomes a folder",
       [&] {
         fs::remove(root / "b.jpg");
         fs::create_directory(root / "b.jpg");
       },
       direct},
      {"file is gone", [&] { fs::remove(root / "b.jpg"); }, direct},
  };
  for (const auto& s : swaps) {
    SCOPED_TRACE(s.what);
    s.apply();
    EXPECT_FALSE(opens(s.decision));
  }
}
