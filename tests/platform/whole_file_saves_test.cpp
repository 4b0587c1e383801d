// ctest-labels: storage
//
// The saves that must replace their file whole never write into the old file: a reader
// that opened the file before the save (the studio's editor, a backup copying the data
// folder, the program's own next start racing a kill) keeps reading the old content to
// its end, and the path names a new file with the new content and the mode the save
// gives it. A save that truncated and rewrote the old file would show the new (or a
// half-written) content through the old descriptor; this test sees that on every run,
// where a kill at a random step sees it only when it lands between the two.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "branding/installation.h"
#include "branding/paths.h"
#include "commands/media.h"
#include "db/database.h"
#include "delivery/count_journal.h"
#include "installer/install.h"
#include "platform/secret_store.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "support/temp_home.h"
#include "wedding/records.h"
#include "wedding/repository.h"

namespace {

namespace fs = std::filesystem;
namespace ss = vellano::platform::secret_store;
using vellano::testing::make_temp_dir;
using vellano::testing::read_file;
using vellano::testing::write_file;

// Everything the open descriptor reads from its start to its end.
std::string read_through(int fd) {
  std::string out;
  char buf[4096];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

std::vector<std::string> temporaries_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp-") != std::string::npos) out.push_back(name);
  }
  return out;
}

class WholeFileSaves : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("whole-saves");
    // The program's data folder (the journal, the installation id) starts empty.
    std::error_code ec;
    fs::remove_all(vellano::branding::resolve_app_data_dir(), ec);
    fs::create_directories(vellano::branding::resolve_app_data_dir());
    store_ = ss::open_file_store(dir_ / "data");
    ss::set_for_testing(store_);
    db_ = std::make_shared<vellano::db::DbMutex>(vellano::db::Database((dir_ / "v.db").string()));
    folder_ = dir_ / "2024_06_15 Ayse Mehmet Dugun";
    fs::create_directories(folder_);
    vellano::wedding::CreateWeddingInput in;
    in.date = "2024-06-15";
    in.venue = "Sait Halim Paşa Yalısı";
    in.bride_name = "Ayşe";
    in.groom_name = "Mehmet";
    in.email_primary = "ayse.yilmaz@gmail.com";
    in.phone_primary = "05321234567";
    in.folder_path = folder_.string();
    auto g = db_->lock();
    job_id_ = vellano::wedding::repository::create_wedding(g.conn(), in).id;
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    ss::set_for_testing(nullptr);
  }

  void save_settings(const std::string& user, const std::string& password) {
    auto s = vellano::settings::AppSettings::defaults();
    s.smtp_host = "smtp.example.com";
    s.smtp_user = user;
    s.smtp_password = password;
    s.gemini_api_key = "gemini-" + password;
    auto g = db_->lock();
    vellano::settings::save_settings(g.conn(), s);
  }
  void set_secret(const std::string& key, const std::string& value) {
    auto g = db_->lock();
    vellano::settings::store::set_setting(g.conn(), key, value);
  }
  void set_venue(const std::string& venue) {
    auto g = db_->lock();
    g->execute("UPDATE weddings SET venue = ?2 WHERE id = ?1", job_id_, venue);
  }

  fs::path dir_;
  fs::path folder_;
  std::string job_id_;
  std::shared_ptr<ss::SecretStore> store_;
  vellano::db::SharedDb db_;
  mode_t old_umask_ = 022;
};

TEST_F(WholeFileSaves, AReaderOfTheOldFileKeepsTheOldContent) {
  namespace journal = vellano::delivery::count_journal;
  const fs::path data = vellano::branding::resolve_app_data_dir();
  const fs::path secrets = dir_ / "data" / ss::kSecretsFile;
  const fs::path apps = dir_ / "share";

  struct Save {
    std::string label;
    fs::path path;
    std::function<void()> before;  // leaves the old file at `path`
    std::function<void()> save;    // the real save that replaces it
    mode_t mode;                   // the new file's bits under the umask 022
    std::string gone;              // a text of the old content that the new one lacks
    std::function<std::string()> comes;  // a text the new content holds
  };
  std::string made_id;
  const std::vector<Save> saves = {
      {"settings save (secrets.json)", secrets, [&] { save_settings("stüdyo@example.com", "eski-şifre"); },
       [&] { save_settings("yeni@example.com", "yeni-şifre"); }, 0600, "eski-şifre", [] { return "yeni-şifre"; }},
      {"one secret stored (secrets.json)", secrets, [&] { set_secret("download_secret", "eski-anahtar"); },
       [&] { set_secret("download_secret", "yeni-anahtar"); }, 0600, "eski-anahtar", [] { return "yeni-anahtar"; }},
      {"contact file (contact.json)", folder_ / "contact.json",
       [&] { vellano::commands::contact::write_contact_json_inner(*db_, job_id_); },
       [&] {
         set_venue("Çırağan Sarayı");
         vellano::commands::contact::write_contact_json_inner(*db_, job_id_);
       },
       0644, "Sait Halim Paşa Yalısı", [] { return "\"venue\": \"Çırağan Sarayı\""; }},
      {"download-counts journal compacted", data / journal::kFileName,
       [&] {
         journal::append({"sayım-1", "teslim-1", "2024-06-20T10:00:00Z"});
         journal::append({"sayım-2", "teslim-2", "2024-06-20T10:05:00Z"});
       },
       [&] { journal::remove({"sayım-1"}); }, 0600, "sayım-1", [] { return "sayım-2"; }},
      {"installation id made anew", data / "installation-id",
       [&] { write_file(data / "installation-id", "kimlik-değil\n"); },
       [&] { made_id = vellano::branding::installation_id(); }, 0600, "kimlik-değil", [&] { return made_id; }},
      {"desktop entry", apps / "applications" / "vellano.desktop",
       [&] { vellano::installer::write_desktop_entry(apps, "/opt/eski/Vellano/bin/vellano"); },
       [&] { vellano::installer::write_desktop_entry(apps, "/opt/yeni/Vellano/bin/vellano"); }, 0644, "/opt/eski/",
       [] { return "/opt/yeni/Vellano/bin/vellano"; }},
  };

  for (const Save& s : saves) {
    SCOPED_TRACE(s.label);
    s.before();
    const std::string old_text = read_file(s.path);
    ASSERT_FALSE(old_text.empty());
    const int fd = ::open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::unique_ptr<const int, void (*)(const int*)> closer(&fd, [](const int* f) { ::close(*f); });
    struct stat old_st {};
    ASSERT_EQ(::fstat(fd, &old_st), 0);

    s.save();

    const std::string new_text = read_file(s.path);
    ASSERT_NE(old_text.find(s.gone), std::string::npos);
    EXPECT_EQ(new_text.find(s.gone), std::string::npos) << new_text;
    EXPECT_NE(new_text.find(s.comes()), std::string::npos) << new_text;
    EXPECT_EQ(read_through(fd), old_text) << "the save wrote into the file a reader had open";
    struct stat new_st {};
    ASSERT_EQ(::stat(s.path.c_str(), &new_st), 0);
    EXPECT_NE(new_st.st_ino, old_st.st_ino);
    EXPECT_EQ(new_st.st_mode & 07777, s.mode);
    EXPECT_EQ(temporaries_in(s.path.parent_path()), std::vector<std::string>{});
  }
}

}  // namespace
