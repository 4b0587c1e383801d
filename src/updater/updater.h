// The self-update: the check against the vendor service's manifest and the install of a
// signed package.
//
// The manifest is fetched from "{base}/api/app/latest", first from the `service_url`
// setting and then from the built-in base address. An update package is a .tar.gz of
// one bundle folder; it runs only when its Ed25519 signature (the manifest's
// `linux_sig`, Base64) verifies against the release key, checked in memory before
// anything touches the disk. Everything the check and the install depend on besides the
// stored `service_url` comes in an UpdaterConfig, never from a setting or the
// environment.
//
// Both operations take the database mutex only to read the settings; the network,
// unpacking and starting processes run without it (the caller must not hold it). They
// throw support::Error whose what() is the text the command answers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "installer/bundle.h"
#include "support/error.h"

namespace vellano::updater {

inline constexpr const char* kManifestPath = "/api/app/latest";
inline constexpr std::uint64_t kMinPackageBytes = 102'400;

inline constexpr const char* kNoInfoText = "güncelleme bilgisi alınamadı";
inline constexpr const char* kNoAddressText = "İndirme adresi yok";
inline constexpr const char* kDownloadFailedText = "İndirme başarısız ({})";
inline constexpr const char* kTooSmallText = "İndirilen dosya geçersiz";
inline constexpr const char* kUnverifiedText = "İndirilen güncelleme paketi doğrulanamadı";
inline constexpr const char* kNoBundleText = "Güncelleme paketinde Vellano yok";
inline constexpr const char* kPrepareFailedText = "Güncelleme hazırlanamadı: {}";
inline constexpr const char* kNotNewerText = "Güncelleme paketi çalışan sürümden yeni değil";
inline constexpr const char* kStartFailedText = "Güncelleme başlatılamadı: {}";

// The package is not one bundle folder; what() is kNoBundleText.
class PackageShapeError : public support::Error {
 public:
  using support::Error::Error;
};

struct VersionTriple {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const VersionTriple&) const = default;
};

// Trims white space, drops every leading lower-case "v", splits at "." and reads the
// leading ASCII digits of the first three pieces (empty or over 64 bits: 0).
VersionTriple parse_version(std::string_view text);

// The service's manifest. Absent and null keys are none.
struct RemoteLatest {
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::optional<std::vector<std::string>> changes;
  std::optional<std::string> macos;
  std::optional<std::string> windows;
  std::optional<std::string> linux_package;  // key "linux": the package address
  std::optional<std::string> linux_sig;      // Base64 Ed25519 signature of the package bytes
};

// Reads the manifest strictly: a repeated key, a value of another type or anything but
// an object (or array) of these fields throws the JSON reader's text.
RemoteLatest parse_remote_latest(std::string_view body);

struct AppUpdateInfo {
  std::string current_version;
  std::string latest_version;
  std::string notes;
  std::string download_url;
  bool available = false;
};

nlohmann::ordered_json to_json(const AppUpdateInfo& info);

// The check's answer from a manifest: notes from the trimmed non-blank `changes` joined by
// line feeds, else `notes`; `download_url` is `linux`; available when both the latest
// version and the address are given and the version is newer than `current_version`.
AppUpdateInfo build_update_info(const RemoteLatest& latest, const std::string& current_version);

struct UpdaterConfig {
  std::string builtin_base;         // the vendor service's built-in base address
  std::vector<std::uint8_t> public_key;  // raw Ed25519 public key (32 bytes)
  std::string current_version;
  std::optional<std::filesystem::path> running_bundle;  // none: the build tree
  installer::UserFolders folders;   // to tell a bundle on a removable disk
  std::filesystem::path default_destination;  // for the build tree and removable disks
  std::filesystem::path lock_file;  // the single-instance lock the waiter waits for
  std::string ca_file;              // trusted certificates for the service (tests)
};

// The base addresses asked, in order: the trimmed setting without trailing "/" (when
// not blank), then the built-in base unless it is already in the list.
std::vector<std::string> candidate_bases(const std::string& setting, const std::string& builtin);

// Reads `service_url` under the mutex, then asks each candidate (8 s each) for the
// manifest. Throws the last candidate's failure: the client's text, kNoInfoText for a
// status outside 2xx, or the JSON reader's text.
AppUpdateInfo check_app_update(db::DbMutex& db, const UpdaterConfig& config);

// True when `signature_b64` is the Base64 of a valid Ed25519 signature of `data` by
// `public_key`.
bool verify_signature(std::string_view data, std::string_view signature_b64,
                      const std::vector<std::uint8_t>& public_key);

// The install: the check (its failure is the install's), the address (the argument when
// not blank, else the manifest's `linux`), the download (180 s) held in memory, the size
// and signature checks, then, with the install slot held, the package unpacked into a
// staging folder beside the destination (the running bundle; the default destination
// for the build tree and removable disks), its one top folder checked for a marker
// newer than the running version, swapped in, and the waiter started. Returns "restart".
// Before the swap every failure leaves the installed program as it was and removes the
// staging folder.
std::string install_app_update(db::DbMutex& db, const UpdaterConfig& config,
                               const std::optional<std::string>& download_url);

// Unpacks a .tar.gz held in memory into the existing folder `into` (with
// archive_write_disk and its three SECURE_* flags; no owner, no set-id bits). Only
// folders, regular files and symbolic links that stay inside, all below one top folder;
// anything else is refused. Names are taken as the disk writer places them ("./" and
// "." pieces dropped), so a top entry that is a link or a file, however its name is
// spelt, is refused with PackageShapeError when it is reached, before it is written.
// A link stays inside when its target, walked piece by piece through the links already
// on disk (at most 40 of them), never goes above the top folder: each link is judged so
// before it is written, and all of them again once the whole package is on disk, since
// a later entry can place or replace a link that an earlier one goes through. Returns
// the top folder's name. Throws support::Error with the reason; a refused package
// leaves nothing of its top folder in `into`.
std::string unpack_package(std::string_view tar_gz, const std::filesystem::path& into);

}  // namespace vellano::updater
