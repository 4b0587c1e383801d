// ctest-labels: jobs
#include "branding/presets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_home.h"

namespace vellano::branding {
namespace {

namespace fs = std::filesystem;

// White space around the text is removed, including the no-break space U+00A0 and the wide space
// U+3000. What remains must match an id exactly, in lower case and with the underscore; otherwise
// the result is "wedding". "Wedding" therefore gets the right answer through that fallback, while
// "Photo" does not become "photo".
TEST(Presets, Normalise) {
  const std::vector<std::pair<const char*, std::string_view>> rows = {
      {"wedding", "wedding"},
      {"Wedding", "wedding"},
      {"  photo\n", "photo"},
      {"\u00a0video\u3000", "video"},
      {"architecture", "architecture"},
      {"real_estate", "real_estate"},
      {"generic", "generic"},
      {"Photo", "wedding"},
      {"PHOTO", "wedding"},
      {"real estate", "wedding"},
      {"real-estate", "wedding"},
      {"", "wedding"},
      {"bilinmeyen", "wedding"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(normalize_preset(in), want) << in;
}

// preset_labels normalises its argument itself, so " generic " with spaces gives the generic
// labels and callers need not clean the text first.
TEST(Presets, Labels) {
  const PresetLabels generic = preset_labels(" generic ");
  EXPECT_EQ(generic.brand_name, "Vellano İşletmesi");
  EXPECT_EQ(generic.business_noun, "işletme");
  EXPECT_EQ(generic.plural, "Projeler");

  const PresetLabels arch = preset_labels("architecture");
  EXPECT_EQ(arch.business_noun, "mimari görselleştirme stüdyosu");
  EXPECT_EQ(arch.brand_name, "Vellano Stüdyosu");

  const PresetLabels wedding = preset_labels("wedding");
  EXPECT_EQ(wedding.plural, "Düğünler");
  EXPECT_EQ(wedding.ready_label, "Teslime hazır düğün");
  EXPECT_EQ(wedding.list_title, "Düğün Listesi");
  EXPECT_EQ(wedding.period_label, "Dönemdeki düğün");
  EXPECT_EQ(wedding.empty_period_text, "Bu dönemde düğün kaydı bulunmuyor.");

  // This text starts with a preset's name but is not an id. It gets the wedding labels through the
  // fallback, not through a prefix match.
  const PresetLabels unknown = preset_labels("Wedding Photography");
  EXPECT_EQ(unknown.singular, "Düğün");
  EXPECT_EQ(unknown.business_noun, "düğün fotoğrafçısı");

  const PresetLabels estate = preset_labels("real_estate");
  EXPECT_EQ(estate.singular, "İlan");
  EXPECT_EQ(estate.list_title, "İlan Listesi");
  EXPECT_EQ(estate.brand_name, "Vellano İşletmesi");
  EXPECT_EQ(preset_labels("photo").empty_period_text, "Bu dönemde çekim kaydı bulunmuyor.");
  EXPECT_EQ(preset_labels("video").business_noun, "video prodüksiyon stüdyosu");

  // The column heading and the singular are the same word in each of these presets, so changing
  // one means changing the other.
  for (const char* id : {"wedding", "photo", "video", "architecture", "real_estate", "generic"}) {
    const PresetLabels l = preset_labels(id);
    EXPECT_EQ(l.singular, l.column_label) << id;
  }
}

// The owner phrase sits beside the business noun as a whole phrase: the possessive
// replaces the noun's own ending.
TEST(Presets, OwnerPhraseBesideTheBusinessNoun) {
  struct Row {
    std::string_view id, noun, owner;
  };
  // Adding a suffix to the noun would be wrong: "fotoğrafçısı" loses its "sı" before "nızın" is
  // added, giving "fotoğrafçınızın". The first letter also follows Turkish casing, so "işletme"
  // becomes "İşletmenizin" with a dotted capital.
  const Row rows[] = {
      {"wedding", "düğün fotoğrafçısı", "Düğün fotoğrafçınızın"},
      {"photo", "fotoğraf stüdyosu", "Fotoğraf stüdyonuzun"},
      {"video", "video prodüksiyon stüdyosu", "Video prodüksiyon stüdyonuzun"},
      {"architecture", "mimari görselleştirme stüdyosu", "Mimari görselleştirme stüdyonuzun"},
      {"real_estate", "emlak medya işletmesi", "Emlak medya işletmenizin"},
      {"generic", "işletme", "İşletmenizin"},
  };
  for (const auto& r : rows) {
    const PresetLabels l = preset_labels(r.id);
    EXPECT_EQ(l.business_noun, r.noun) << r.id;
    EXPECT_EQ(l.owner_phrase, r.owner) << r.id;
  }
  EXPECT_EQ(preset_labels("").owner_phrase, "Düğün fotoğrafçınızın");
}

// The contact file the program writes: the wedding preset keeps "contact.json", every
// other preset ".vellano.json"; a text that is no preset reads as the wedding preset.
TEST(Presets, ContactFileName) {
  // The last three rows show the order of work: " photo\n" is trimmed and matches photo, while
  // "Photo" and the empty text match nothing and get the wedding file.
  const std::pair<const char*, std::string_view> rows[] = {
      {"wedding", "contact.json"},       {"photo", ".vellano.json"},       {"video", ".vellano.json"},
      {"architecture", ".vellano.json"}, {"real_estate", ".vellano.json"}, {"generic", ".vellano.json"},
      {" photo\n", ".vellano.json"},     {"Photo", "contact.json"},        {"", "contact.json"},
  };
  for (const auto& [id, file] : rows) EXPECT_EQ(preset_labels(id).contact_file, file) << id;
}

// Each base folder given adds the same three names in the same order. The first argument is used
// as it is, and the second gets "Downloads" added. With neither, the list is empty.
TEST(ReportFolders, ExplicitFolders) {
  EXPECT_TRUE(report_download_roots(std::nullopt, std::nullopt).empty());

  const auto roots = report_download_roots(fs::path("/h/İndirilenler"), fs::path("/h"));
  const std::vector<fs::path> want = {
      "/h/İndirilenler/Vellano Raporlar", "/h/İndirilenler/Östrevane Raporlar",
      "/h/İndirilenler/Ostrevane-Raporlar", "/h/Downloads/Vellano Raporlar",
      "/h/Downloads/Östrevane Raporlar",    "/h/Downloads/Ostrevane-Raporlar",
  };
  EXPECT_EQ(roots, want);
  // Leaving out the download folder drops its three entries and keeps the rest in order, which is
  // the second half of the full list.
  EXPECT_EQ(report_download_roots(std::nullopt, fs::path("/h")),
            std::vector<fs::path>(want.begin() + 3, want.end()));
}

// Covers the overload without arguments, which takes its folders from the environment. A fresh
// XDG_CONFIG_HOME keeps the real user's user-dirs.dirs out of the result. HOME must be set before
// these tests, since a path cannot be built from a null pointer.
class ReportFoldersForUser : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = testing::make_temp_dir("config");
    setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    home_ = std::getenv("HOME");
  }
  fs::path config_;
  fs::path home_;
};

TEST_F(ReportFoldersForUser, WithoutUserDirsFileRepeatsDownloads) {
  const auto roots = report_download_roots();
  ASSERT_EQ(roots.size(), 6u);
  EXPECT_EQ(roots[0], home_ / "Downloads" / "Vellano Raporlar");
  EXPECT_EQ(roots[2], home_ / "Downloads" / "Ostrevane-Raporlar");
  // Without the file, the download folder falls back to "Downloads" under home, which is also the
  // second base. The duplicates are kept, so entry 0 equals entry 3 and the size stays six.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(roots[i], roots[i + 3]);
}

// The value in the file starts with $HOME, which must be expanded. Entries 0 to 2 then lie in the
// configured folder, and entries 3 to 5 still lie in "Downloads".
TEST_F(ReportFoldersForUser, WithUserDirsFileUsesItFirst) {
  testing::write_file(config_ / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/İndirilenler\"\n");
  const auto roots = report_download_roots();
  ASSERT_EQ(roots.size(), 6u);
  EXPECT_EQ(roots[0], home_ / "İndirilenler" / "Vellano Raporlar");
  EXPECT_EQ(roots[1], home_ / "İndirilenler" / "Östrevane Raporlar");
  EXPECT_EQ(roots[3], home_ / "Downloads" / "Vellano Raporlar");
  // Looking up the report folders must not create the configured download folder.
  EXPECT_FALSE(fs::exists(home_ / "İndirilenler"));
}

}  // namespace
}  // namespace vellano::branding
