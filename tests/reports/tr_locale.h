// Puts the process under tr_TR.UTF-8, as the studio's desktop does. Where the machine has
// no compiled Turkish locale, one is built with localedef into the build folder and found
// through LOCPATH.
#pragma once

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_home.h"

namespace vellano::testing {

inline bool enter_turkish_locale() {
  if (std::setlocale(LC_ALL, "tr_TR.UTF-8")) return true;
  std::filesystem::path dir = std::filesystem::path(VELLANO_BINARY_DIR) / "locale";
  if (!std::filesystem::exists(dir / "tr_TR.UTF-8")) {
    std::filesystem::create_directories(dir);
    run_command("localedef -i tr_TR -f UTF-8 '" + (dir / "tr_TR.UTF-8").string() + "' >/dev/null 2>&1");
  }
  setenv("LOCPATH", dir.c_str(), 1);
  return std::setlocale(LC_ALL, "tr_TR.UTF-8") != nullptr;
}

inline void leave_turkish_locale() { std::setlocale(LC_ALL, ""); }

}  // namespace vellano::testing
