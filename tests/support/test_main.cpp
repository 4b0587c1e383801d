// Entry point of every test program: before any test runs, HOME, the XDG folders and the
// runtime folder point at a fresh temporary folder, so no test reads or writes the
// developer's own home. The locale comes from the environment, as in the program (GTK
// sets it from LANG/LC_ALL at start-up); CTest runs every test under tr_TR.UTF-8.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/http.h"
#include "support/temp_home.h"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  vellano::testing::point_home_at_temp();
  vellano::support::http::global_init();
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  vellano::testing::remove_temp_home();
  return rc;
}
