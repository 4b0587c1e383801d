// The update unpacker reads a .tar.gz after its signature checked out; still, whatever the
// archive holds, nothing may land outside the staging folder, a package that unpacks is
// one real folder and none of its links, followed by the kernel, leads out of that
// folder, and a refusal is a support::Error that leaves the staging folder empty.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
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

// What the kernel reaches through the link `link`: its target when that exists, else the
// name a file written through it would get, when the folder of that name can be reached.
// None for a link that reaches nothing (a circle, or a folder missing on the way): a
// name walked through a missing folder is not where anything lands.
std::optional<fs::path> reached_through(fs::path link) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    fs::path real = fs::canonical(link, ec);
    if (!ec) return real;
    if (!fs::is_symlink(fs::symlink_status(link, ec))) return link;
    const fs::path target = fs::read_symlink(link, ec);
    if (ec) return std::nullopt;
    const fs::path resolved = target.is_absolute() ? target : link.parent_path() / target;
    const fs::path leaf = resolved.filename();
    if (leaf.empty() || leaf == "." || leaf == "..") return std::nullopt;
    const fs::path folder = fs::canonical(resolved.parent_path(), ec);
    if (ec) return std::nullopt;
    link = folder / leaf;
  }
  return std::nullopt;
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

  std::string top;
  try {
    top = vellano::updater::unpack_package(std::string_view(reinterpret_cast<const char*>(data), size), into);
    // A package that unpacks is one bundle folder: the staging folder holds that folder
    // alone, and it is a folder itself, never a link or a file in its place.
    for (const auto& e : fs::directory_iterator(into)) {
      if (e.path().filename() != top) std::abort();
    }
    if (!fs::is_directory(fs::symlink_status(into / top))) std::abort();
  } catch (const vellano::support::Error&) {
    if (!fs::is_empty(into)) std::abort();
  }

  // Nothing beside the two folders, nothing in the outside one.
  for (const auto& e : fs::directory_iterator(base)) {
    const auto name = e.path().filename();
    if (name != "staging" && name != "outside") std::abort();
  }
  if (!fs::is_empty(outside)) std::abort();
  // Links land in the bundle folder (the staging folder is empty after a refusal).
  const fs::path real_into = fs::canonical(into) / top;
  for (auto it = fs::recursive_directory_iterator(into, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (fs::is_symlink(fs::symlink_status(it->path()))) {
      const auto real = reached_through(it->path());
      if (real && !inside(real_into, *real)) std::abort();
    }
    struct stat sb {};
    if (lstat(it->path().c_str(), &sb) == 0 && (sb.st_mode & (S_ISUID | S_ISGID))) std::abort();
  }
  return 0;
}
