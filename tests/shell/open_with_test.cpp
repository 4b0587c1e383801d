// ctest-labels: shell assistant
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/shell/opener.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace vellano::platform::shell;

namespace {

// A file that cannot be opened reads as an empty string, so the comparison in the test fails and
// prints it.
std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A desktop entry under $XDG_DATA_HOME/applications whose program writes each argument
// it gets on a line of its own, after the count, and returns at once.
TEST(OpenWith, StartsTheDesktopEntryWithThePathAsOneArgument) {
  const fs::path apps = fs::path(std::getenv("XDG_DATA_HOME")) / "applications";
  fs::create_directories(apps);
  const fs::path dir = vellano::testing::make_temp_dir("open-with");
  const fs::path record = dir / "args.txt";
  const fs::path script = dir / "record.sh";
  // The script writes to a temporary name and then renames it. The test waits for the final name
  // to exist, so it cannot read a half-written record.
  std::ofstream(script) << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > '" << record.string()
                        << ".tmp' && mv '" << record.string() << ".tmp' '" << record.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  std::ofstream(apps / "libreoffice-calc.desktop")
      << "[Desktop Entry]\nType=Application\nName=Calc\nExec=" << script.string() << " %f\nMimeType=application/pdf;\n";
  // The space, "#", "%" and Turkish letters are escaped in the URI. The program must get them back
  // decoded and unsplit.
  const fs::path file = dir / "Özet raporu #1 %50 ş.xlsx";
  std::ofstream(file) << "x";

  const Launcher l = system_launcher();
  ASSERT_TRUE(l.open_with);
  // An unknown entry is reported by returning false, without an exception.
  EXPECT_FALSE(l.open_with("no-such-entry.desktop", file_uri(file)));
  ASSERT_TRUE(l.open_with("libreoffice-calc.desktop", file_uri(file)));
  // The launch does not wait for the script, so poll for up to 200 × 50 ms, about ten seconds.
  for (int i = 0; i < 200 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(record));
  // The leading 1 is the argument count: the path's spaces have not split it.
  EXPECT_EQ(read_all(record), "1\n" + file.string() + "\n");
}

}  // namespace
