// ctest-labels: delivery
#include "customer_copy/customer_copy.h"

#include <gtest/gtest.h>

namespace {

namespace cc = vellano::customer_copy;
using vellano::db::models::Wedding;

Wedding job(std::optional<std::string> bride, std::optional<std::string> groom, std::string venue) {
  Wedding w;
  w.bride_name = std::move(bride);
  w.groom_name = std::move(groom);
  w.venue = std::move(venue);
  return w;
}

TEST(CustomerCopy, PresetIsNormalised) {
  EXPECT_EQ(cc::customer_copy("photo").preset, "photo");
  EXPECT_EQ(cc::customer_copy("").preset, "wedding");
  EXPECT_EQ(cc::customer_copy("bilinmeyen").preset, "wedding");
  EXPECT_EQ(cc::customer_copy("real_estate").labels.singular, "İlan");
}

TEST(CustomerCopy, DisplayNameTable) {
  struct Case {
    const char* preset;
    Wedding w;
    const char* name;
  };
  const Case cases[] = {
      {"wedding", job(" Ayşe ", "Can", "Hilton"), "Ayşe & Can"},
      {"wedding", job("Ayşe", "  ", "Hilton"), "Ayşe"},
      {"wedding", job(std::nullopt, "Can", "Hilton"), "Can"},
      {"wedding", job(std::nullopt, std::nullopt, " Hilton "), "Hilton"},
      {"wedding", job("", "", ""), "Düğün"},
      {"photo", job("Ayşe", "Can", "Stüdyo"), "Ayşe — Stüdyo"},
      {"photo", job("Ayşe", "Can", ""), "Ayşe — Can"},
      {"photo", job("Ayşe", std::nullopt, ""), "Ayşe"},
      {"video", job(std::nullopt, "Can", "Proje X"), "Proje X"},
      {"video", job(std::nullopt, "Can", ""), "Can"},
      {"generic", job(std::nullopt, std::nullopt, ""), "Proje"},
      {"real_estate", job(std::nullopt, std::nullopt, "  "), "İlan"},
  };
  for (const auto& c : cases) EXPECT_EQ(cc::customer_copy(c.preset).project_display_name(c.w), c.name) << c.preset;
}

TEST(CustomerCopy, CapitalizeWithTurkishRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"işletme", "İşletme"}, {"ılık", "Ilık"}, {"çekim", "Çekim"}, {"proje dosyası", "Proje dosyası"},
      {"", ""},               {"Zaten", "Zaten"}, {"5 dosya", "5 dosya"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cc::capitalize(in), out) << in;
}

}  // namespace
