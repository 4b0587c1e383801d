// The update unpacker reads a .tar.gz after its signature checked out; still, whatever the
// archive holds, nothing may land outside the staging folder, no link may point outside
// it, a package that unpacks is one real folder, and a refusal is a support::Error.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.h"
#include "updater/updater.h"

namespace fs = std::filesystem;

namespace {

bool inside(const fs::path& root, const fs::path& p) {
  const auto r = root.lexically_normal().string();
  const auto s = p.lexically_normal().string();
  return s == r || s.rfind(r + "/", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path base = [] {
    char templ[] = "/tmp/vellano-fuzz-unpack-XXXXXX";
    if (!mkdtemp(templ)) std::abort();
    return fs::path(templ);
  }();
  const fs::path into = base / "staging";
  const fs::path outside = base / "outside";
  std::error_code ec;
  fs::remove_all(into, ec);
  fs::remove_all(outside, ec);
  fs::create_directories(into);
  fs::create_directories(outside);

  try {
    const std::string top =
        vellano::updater::unpack_package(std::string_view(reinterpret_cast<const char*>(data), size), into);
    // A package that unpacks is one bundle folder: the staging folder holds that folder
    // alone, and it is a folder itself, never a link or a file in its place.
    for (const auto& e : fs::directory_iterator(into)) {
      if (e.path().filename() != top) std::abort();
    }
    if (!fs::is_directory(fs::symlink_status(into / top))) std::abort();
  } catch (const vellano::support::Error&) {
  }

  // Nothing beside the two folders, nothing in the outside one.
  for (const auto& e : fs::directory_iterator(base)) {
    const auto name = e.path().filename();
    if (name != "staging" && name != "outside") std::abort();
  }
  if (!fs::is_empty(outside)) std::abort();
  const fs::path real_into = fs::canonical(into);
  for (auto it = fs::recursive_directory_iterator(into, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto st = fs::symlink_status(it->path());
    if (fs::is_symlink(st)) {
      const fs::path target = fs::read_symlink(it->path());
      const fs::path resolved = target.is_absolute() ? target : it->path().parent_path() / target;
      // A loop of links cannot be resolved; only a resolvable target can escape.
      std::error_code rc;
      const fs::path real = fs::weakly_canonical(resolved, rc);
      if (!rc && !inside(real_into, real)) std::abort();
    }
    struct stat sb {};
    if (lstat(it->path().c_str(), &sb) == 0 && (sb.st_mode & (S_ISUID | S_ISGID))) std::abort();
  }
  return 0;
}
