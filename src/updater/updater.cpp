#include "updater/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "installer/install.h"
#include "settings/settings.h"
#include "support/ascii.h"
#include "support/error.h"
#include "support/http.h"
#include "support/json.h"

namespace vellano::updater {

namespace {

namespace fs = std::filesystem;
namespace sj = support::json;

constexpr std::chrono::milliseconds kCheckTimeout{8'000};
constexpr std::chrono::milliseconds kDownloadTimeout{180'000};
constexpr std::uint64_t kMaxPackageBytes = 1ull << 30;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::uint64_t leading_number(std::string_view piece) {
  size_t n = 0;
  while (n < piece.size() && piece[n] >= '0' && piece[n] <= '9') ++n;
  if (n == 0) return 0;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + n, value);
  if (ec != std::errc()) return 0;
  return value;
}

struct Fetched {
  RemoteLatest latest;
  AppUpdateInfo info;
};

Fetched fetch_latest(db::DbMutex& db, const UpdaterConfig& config) {
  std::string setting;
  {
    auto guard = db.lock();
    // The address is no secret: a locked keyring must not stop the check.
    setting = std::string(support::trim_ascii_space(settings::load_settings_without_secrets(guard.conn()).service_url));
  }
  std::string error = kNoInfoText;
  for (const std::string& base : candidate_bases(setting, config.builtin_base)) {
    support::http::Request req;
    req.url = strip_trailing_slashes(base) + kManifestPath;
    req.timeout = kCheckTimeout;
    req.connect_timeout = kCheckTimeout;
    req.ca_file = config.ca_file;
    support::http::Response resp;
    try {
      resp = support::http::request(req);
    } catch (const std::exception& e) {
      error = e.what();
      continue;
    }
    if (resp.status < 200 || resp.status > 299) {
      error = kNoInfoText;
      continue;
    }
    try {
      RemoteLatest latest = parse_remote_latest(resp.body);
      return {latest, build_update_info(latest, config.current_version)};
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  throw support::Error(error);
}

std::optional<std::string> decode_base64(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (!is_space(c)) clean += c;
  }
  if (clean.empty() || clean.size() % 4 != 0) return std::nullopt;
  std::string out(clean.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (clean.size() >= 1 && clean[clean.size() - 1] == '=') --len;
  if (clean.size() >= 2 && clean[clean.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

bool has_dotdot(const fs::path& p) {
  for (const auto& part : p) {
    if (part == "..") return true;
  }
  return false;
}

// The entry's name as the disk writer will place it: its pieces without the empty and
// "." ones ("./Vellano/", "Vellano/." and "Vellano//bin" name what "Vellano" and
// "Vellano/bin" name). Empty for a name of no pieces.
std::string placed_name(std::string_view name) {
  std::string out;
  while (!name.empty()) {
    const size_t slash = name.find('/');
    const std::string_view piece = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (piece.empty() || piece == ".") continue;
    if (!out.empty()) out += '/';
    out += piece;
  }
  return out;
}

// The links followed in one resolution before it is given up: the kernel's own limit for
// one lookup, so a chain the system would follow is never cut short here.
constexpr int kMaxLinksFollowed = 40;

enum class Landing { inside, outside, endless };

std::vector<std::string> pieces_of(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const size_t slash = text.find('/');
    out.emplace_back(text.substr(0, slash));
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  return out;
}

// Where the link `link` (a name relative to the unpacking folder, the working folder of
// the unpacking thread) lands when it points at `target`: each piece of its folder and of
// its target is walked in turn, and a piece that is a symbolic link on disk (or `link`
// itself, with `target`, before it is written) is replaced by the pieces of its own
// target, as the kernel does. The walk must never go above the top folder `top`, not even
// for a step: the bundle is installed under another folder name, so "../Vellano/bin" would
// point beside it. A name that does not exist, or is no folder, is walked as a name:
// nothing lands outside through it that the walk has not already refused.
Landing link_landing(const std::string& link, const std::string& target, const std::string& top) {
  // An empty or absolute target leaves the package whatever is on disk.
  auto relative = [](const std::string& text) { return !text.empty() && text.front() != '/'; };
  if (!relative(target)) return Landing::outside;

  std::vector<std::string> at;  // the folders walked, from the unpacking folder down
  std::deque<std::string> ahead;
  std::vector<std::string> folder = pieces_of(link);
  folder.pop_back();
  ahead.insert(ahead.end(), folder.begin(), folder.end());
  const std::vector<std::string> first = pieces_of(target);
  ahead.insert(ahead.end(), first.begin(), first.end());
  int followed = 0;
  std::string here;
  while (!ahead.empty()) {
    const std::string piece = std::move(ahead.front());
    ahead.pop_front();
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (at.size() <= 1) return Landing::outside;
      at.pop_back();
      continue;
    }
    at.push_back(piece);
    if (at.size() == 1 && piece != top) return Landing::outside;
    here.clear();
    for (const std::string& p : at) {
      if (!here.empty()) here += '/';
      here += p;
    }
    std::string next;
    if (here == link) {
      next = target;
    } else {
      struct stat st {};
      if (::lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
      std::string buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 1, '\0');
      const ssize_t n = ::readlink(here.c_str(), buf.data(), buf.size());
      // A link that cannot be read as it was sized is judged as no link could be.
      if (n < 0 || static_cast<size_t>(n) >= buf.size()) return Landing::outside;
      buf.resize(static_cast<size_t>(n));
      next = std::move(buf);
    }
    if (++followed > kMaxLinksFollowed) return Landing::endless;
    if (!relative(next)) return Landing::outside;
    at.pop_back();
    const std::vector<std::string> more = pieces_of(next);
    ahead.insert(ahead.begin(), more.begin(), more.end());
  }
  return at.empty() ? Landing::outside : Landing::inside;
}

// Refuses the link `link` → `target` unless it lands inside the top folder; `shown` is
// the name the refusal gives.
void check_link(const std::string& shown, const std::string& link, const std::string& target, const std::string& top) {
  switch (link_landing(link, target, top)) {
    case Landing::inside:
      return;
    case Landing::outside:
      throw support::Error(fmt::format("{}: paket dışını gösteren bağlantı", shown));
    case Landing::endless:
      throw support::Error(fmt::format("{}: sonu gelmeyen bağlantı zinciri", shown));
  }
}

// The checks of one entry before it is written; returns the name it is written under
// (placed_name), empty for an entry that names the unpacking folder itself. Every check
// works on that name: a top entry written as "Vellano/." is the top entry, and a link
// written as "Vellano/share/." is a link in "Vellano". A link is judged by where it lands
// through the links already on disk.
std::string checked_name(archive_entry* e, std::string& top) {
  const char* raw = archive_entry_pathname(e);
  std::string name = raw ? raw : "";
  while (name.rfind("./", 0) == 0) name.erase(0, 2);
  if (name.empty() || name == ".") return "";
  if (name.front() == '/') throw support::Error(fmt::format("{}: mutlak ad", name));
  const std::string placed = placed_name(name);
  if (placed.empty()) return "";
  const fs::path path(placed);
  if (has_dotdot(path)) throw support::Error(fmt::format("{}: paket dışına çıkan ad", name));

  const mode_t type = archive_entry_filetype(e);
  if (archive_entry_hardlink(e) != nullptr || (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)) {
    throw support::Error(fmt::format("{}: desteklenmeyen girdi türü", name));
  }

  std::string first = path.begin()->string();
  const bool top_level = std::next(path.begin()) == path.end();
  // The bundle is a folder: a top entry that is a link or a file is refused here, before
  // it is written, so that nothing is unpacked through it or read from it.
  if (top_level && type != AE_IFDIR) throw PackageShapeError(kNoBundleText);
  if (top.empty()) {
    top = first;
  } else if (first != top) {
    throw PackageShapeError(kNoBundleText);
  }

  if (type == AE_IFLNK) {
    const char* target_raw = archive_entry_symlink(e);
    check_link(name, placed, target_raw ? target_raw : "", top);
  }
  // Modes kept, set-id and sticky bits never.
  archive_entry_set_perm(e, archive_entry_perm(e) & 0777);
  archive_entry_set_pathname(e, placed.c_str());
  return placed;
}

// Every link of the unpacked top folder judged again on disk as a whole: a link judged
// when it was written can land elsewhere once a later entry places a link it goes through
// or replaces one.
void check_placed_links(const std::string& top) {
  std::error_code ec;
  fs::recursive_directory_iterator it(top, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_symlink(ec) || ec) continue;
    const std::string name = it->path().string();
    const fs::path target = fs::read_symlink(it->path(), ec);
    if (ec) break;
    check_link(name, name, target.string(), top);
  }
  if (ec) throw support::Error(fmt::format("{}: açılan paketin bağlantıları okunamadı", top));
}

struct ReadArchive {
  struct archive* a = archive_read_new();
  ~ReadArchive() { archive_read_free(a); }
};
struct DiskWriter {
  struct archive* a = archive_write_disk_new();
  ~DiskWriter() { archive_write_free(a); }
};

[[noreturn]] void archive_fail(struct archive* a, const char* fallback) {
  const char* msg = archive_error_string(a);
  throw support::Error(msg ? msg : fallback);
}

// The unpacking itself, on a thread whose working folder is `into` (relative names are
// what the SECURE_* checks of archive_write_disk are made for).
void unpack_entries(std::string_view tar_gz, std::string& top) {
  ReadArchive in;
  DiskWriter out;
  if (!in.a || !out.a) throw support::Error("libarchive");
  archive_read_support_filter_gzip(in.a);
  archive_read_support_format_tar(in.a);
  if (archive_read_open_memory(in.a, tar_gz.data(), tar_gz.size()) != ARCHIVE_OK) archive_fail(in.a, "tar.gz");
  archive_write_disk_set_options(out.a, ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                            ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_PERM);
  for (;;) {
    archive_entry* e = nullptr;
    const int rc = archive_read_next_header(in.a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) archive_fail(in.a, "tar.gz");
    if (checked_name(e, top).empty()) continue;
    if (archive_write_header(out.a, e) < ARCHIVE_WARN) archive_fail(out.a, "yazılamadı");
    if (archive_entry_size(e) > 0) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int r = archive_read_data_block(in.a, &buf, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) archive_fail(in.a, "tar.gz");
        if (archive_write_data_block(out.a, buf, size, offset) < ARCHIVE_WARN) archive_fail(out.a, "yazılamadı");
      }
    }
    if (archive_write_finish_entry(out.a) < ARCHIVE_WARN) archive_fail(out.a, "yazılamadı");
  }
  if (archive_write_close(out.a) < ARCHIVE_WARN) archive_fail(out.a, "yazılamadı");
  if (top.empty()) throw PackageShapeError(kNoBundleText);
  check_placed_links(top);
}

// A refused package leaves nothing of itself: what was written of it may hold a link
// that only the whole package's check would have refused.
std::string unpack_here(std::string_view tar_gz) {
  std::string top;
  try {
    unpack_entries(tar_gz, top);
  } catch (...) {
    if (!top.empty()) {
      std::error_code ec;
      fs::remove_all(top, ec);
    }
    throw;
  }
  return top;
}

fs::path update_destination(const UpdaterConfig& config) {
  const installer::InstallContext where = installer::classify_bundle(config.running_bundle, config.folders);
  if (where.source == "dev" || where.source == "dmg") return config.default_destination;
  return *config.running_bundle;
}

}  // namespace

VersionTriple parse_version(std::string_view text) {
  std::string_view s = support::trim_ascii_space(text);
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  std::uint64_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const size_t dot = s.find('.');
    const std::string_view piece = s.substr(0, dot);
    parts[i] = leading_number(piece);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return {parts[0], parts[1], parts[2]};
}

RemoteLatest parse_remote_latest(std::string_view body) {
  const sj::Json v = sj::parse_strict(body);
  RemoteLatest r;
  sj::read_struct(v, "RemoteLatest",
                  {
                      sj::opt_string("version", r.version),
                      sj::opt_string("notes", r.notes),
                      {"changes", false, [&](const sj::Json& x) { r.changes = sj::read_opt_string_list(x); }},
                      sj::opt_string("macos", r.macos),
                      sj::opt_string("windows", r.windows),
                      sj::opt_string("linux", r.linux_package),
                      sj::opt_string("linux_sig", r.linux_sig),
                  });
  return r;
}

nlohmann::ordered_json to_json(const AppUpdateInfo& info) {
  nlohmann::ordered_json j;
  j["current_version"] = info.current_version;
  j["latest_version"] = info.latest_version;
  j["notes"] = info.notes;
  j["download_url"] = info.download_url;
  j["available"] = info.available;
  return j;
}

AppUpdateInfo build_update_info(const RemoteLatest& latest, const std::string& current_version) {
  AppUpdateInfo info;
  info.current_version = current_version;
  info.latest_version = latest.version.value_or("");
  info.download_url = latest.linux_package.value_or("");
  std::string joined;
  if (latest.changes) {
    for (const std::string& line : *latest.changes) {
      const std::string_view t = support::trim_ascii_space(line);
      if (t.empty()) continue;
      if (!joined.empty()) joined += '\n';
      joined += t;
    }
  }
  info.notes = !joined.empty() ? joined : latest.notes.value_or("");
  info.available = !info.latest_version.empty() && !info.download_url.empty() &&
                   parse_version(info.latest_version) > parse_version(current_version);
  return info;
}

std::vector<std::string> candidate_bases(const std::string& setting, const std::string& builtin) {
  std::vector<std::string> out;
  const std::string_view trimmed = support::trim_ascii_space(setting);
  if (!trimmed.empty()) out.push_back(strip_trailing_slashes(std::string(trimmed)));
  bool present = false;
  for (const auto& c : out) present = present || c == builtin;
  if (!present) out.push_back(builtin);
  return out;
}

AppUpdateInfo check_app_update(db::DbMutex& db, const UpdaterConfig& config) { return fetch_latest(db, config).info; }

bool verify_signature(std::string_view data, std::string_view signature_b64, const std::vector<std::uint8_t>& public_key) {
  const auto sig = decode_base64(signature_b64);
  if (!sig || sig->size() != 64 || public_key.size() != 32) return false;
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()), EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

std::string unpack_package(std::string_view tar_gz, const fs::path& into) {
  std::string top;
  std::exception_ptr error;
  std::thread worker([&] {
    try {
      // A working folder of this thread's own: the other threads keep theirs.
      if (::unshare(CLONE_FS) != 0) throw support::Error(std::strerror(errno));
      if (::chdir(into.c_str()) != 0) throw support::Error(fmt::format("{}: {}", into.string(), std::strerror(errno)));
      top = unpack_here(tar_gz);
    } catch (...) {
      error = std::current_exception();
    }
  });
  worker.join();
  if (error) std::rethrow_exception(error);
  return top;
}

std::string install_app_update(db::DbMutex& db, const UpdaterConfig& config,
                               const std::optional<std::string>& download_url) {
  installer::InstallSlot slot;
  const Fetched fetched = fetch_latest(db, config);

  std::string address = fetched.info.download_url;
  if (download_url && !support::trim_ascii_space(*download_url).empty()) address = *download_url;
  if (support::trim_ascii_space(address).empty()) throw support::Error(kNoAddressText);

  support::http::Request req;
  req.url = address;
  req.timeout = kDownloadTimeout;
  req.max_redirects = 5;
  req.max_body = kMaxPackageBytes;
  req.ca_file = config.ca_file;
  support::http::Response resp;
  try {
    resp = support::http::request(req);
  } catch (const support::http::HttpError& e) {
    // A body cut short is a package that cannot be what was signed.
    if (e.curl_code() == CURLE_PARTIAL_FILE) throw support::Error(kUnverifiedText);
    throw;
  }
  if (resp.status < 200 || resp.status > 299) throw support::Error(fmt::format(kDownloadFailedText, resp.reason));
  if (resp.body.size() < kMinPackageBytes) throw support::Error(kTooSmallText);
  if (!fetched.latest.linux_sig || !verify_signature(resp.body, *fetched.latest.linux_sig, config.public_key)) {
    throw support::Error(kUnverifiedText);
  }

  const fs::path destination = update_destination(config);
  installer::remove_leftovers(destination);
  fs::path staging;
  auto drop_staging = [&] {
    if (staging.empty()) return;
    std::error_code ec;
    fs::remove_all(staging, ec);
  };
  try {
    try {
      staging = installer::make_staging_dir(destination);
    } catch (const std::exception& e) {
      throw support::Error::wrap(fmt::format(kPrepareFailedText, e.what()), e);
    }
    std::string top;
    try {
      top = unpack_package(resp.body, staging);
    } catch (const PackageShapeError&) {
      throw;
    } catch (const std::exception& e) {
      throw support::Error::wrap(fmt::format(kPrepareFailedText, e.what()), e);
    }
    const fs::path bundle = staging / top;
    const auto version = installer::read_bundle_version(bundle);
    if (!version) throw support::Error(kNoBundleText);
    if (!(parse_version(*version) > parse_version(config.current_version))) throw support::Error(kNotNewerText);
    try {
      installer::swap_into_place(bundle, destination);
    } catch (const std::exception& e) {
      throw support::Error::wrap(fmt::format(kPrepareFailedText, e.what()), e);
    }
  } catch (...) {
    drop_staging();
    throw;
  }
  drop_staging();

  try {
    installer::start_waiter(config.lock_file, destination / installer::kBundleProgram);
  } catch (const std::exception& e) {
    throw support::Error::wrap(fmt::format(kStartFailedText, e.what()), e);
  }
  return "restart";
}

}  // namespace vellano::updater
