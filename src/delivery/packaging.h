// Delivery packages: the ZIP of a delivery (or of a gallery pick), its name, the
// background build of large packages, the rebuild of packages lost from disk, and the
// clean-up of the deliveries folder.
//
// ZIPs are written as "{id}.zip.part", flushed to disk and renamed to "{id}.zip", so a
// package that exists under its final name is complete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/database.h"
#include "delivery/records.h"
#include "scanner/records.h"
#include "state/app_state.h"

namespace vellano::delivery {

using scanner::FileIndexEntry;

inline constexpr const char* kZipFallbackName = "dugun_fotograflari";

// The data folder's "deliveries" folder (not created here).
std::filesystem::path deliveries_dir();

// "{id}.zip" in the deliveries folder.
std::filesystem::path zip_path_for(const std::string& delivery_id);

// Whether an entry is deflated: under 50 MiB and one of the text-like extensions (md, txt,
// xml, htm, csv, svg, json, html; compared in ASCII lower case). Media are stored.
bool deflate_entry(std::string_view filename, std::uint64_t size);

// Entry names for the files, in order: the file name ("dosya" when empty) with "/", "\"
// and control characters made "_"; a name already used (compared under Unicode case
// folding) gets " (2)", " (3)"… before its extension.
std::vector<std::string> entry_names(const std::vector<FileIndexEntry>& files);

// What create_zip throws when its stop came before the ZIP was complete.
class ZipBuildStopped : public std::runtime_error {
 public:
  ZipBuildStopped() : std::runtime_error("ZIP yazımı durduruldu") {}
};

// Writes the files into a ZIP at `path` (through "{path}.part", renamed when complete)
// and returns its size. A file whose metadata cannot be read when its turn comes, that
// cannot be read, or that changes size while copied fails the whole ZIP with a Turkish
// support::Error naming it; the ".part" file is then removed. Once `stop` is stopped the
// build ends at its next write with ZipBuildStopped and leaves the ".part" as a crash
// would, for the start-up rebuild. Writes progress lines to the log. Touches no lock;
// must not run under the database mutex.
std::uint64_t create_zip(const std::vector<FileIndexEntry>& files, const std::string& path,
                         std::stop_token stop = {});

// A safe ZIP file name: trimmed, trailing ".zip" and then ".ZIP" removed, / \ : * ? " < >
// | and control characters made "_", "." and then "_" trimmed from both ends, the
// fallback name when nothing is left, then ".zip". Pure.
std::string sanitize_zip_filename(std::string_view name);

// The ZIP name offered for a job: date and couple names, else date and venue, else the
// name of its most recently scanned folder (at least 10 bytes) or that folder's label,
// else the fallback; always through sanitize_zip_filename. Caller holds the mutex.
std::string download_filename_for_wedding(db::Connection& conn, const std::string& wedding_id);

// The listed files of the job whose ids are among `selected_ids`, in listing order.
// Fails with "Sistem hazır değil" while the slot is empty. Locks the database mutex
// itself (the caller must not hold it).
std::vector<FileIndexEntry> collect_gallery_files(const state::AppStateSlot& slot, const std::string& wedding_id,
                                                  const std::vector<std::string>& selected_ids);

// The right to write one package file. At most one claim exists per path at any time:
// every build (the ZIP made at creation, the background build, a rebuild after a refresh
// or a resend, the start-up rebuild) holds one while it writes, so a second request for
// the same package returns instead of writing over the first and failing the delivery.
class BuildClaim {
 public:
  // A claim on `zip_path`, or none while another build of it holds one.
  static std::optional<BuildClaim> try_take(const std::string& zip_path);
  // Whether a build of `zip_path` is running now.
  static bool held(const std::string& zip_path);
  BuildClaim(BuildClaim&& other) noexcept;
  BuildClaim& operator=(BuildClaim&&) = delete;
  BuildClaim(const BuildClaim&) = delete;
  BuildClaim& operator=(const BuildClaim&) = delete;
  ~BuildClaim();
  const std::string& path() const { return path_; }

 private:
  explicit BuildClaim(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Starts the background build of a delivery's ZIP as a task of state.tasks (on that
// group's thread; on the calling thread when the state has no group) and returns. When a
// build of the same path already runs, nothing is started (that build finishes the
// package). On success the delivery's zip_size becomes the ZIP's size and error_msg is
// cleared; on failure the delivery becomes "failed" with "ZIP oluşturulamadı: {}". A
// thread that cannot be started fails the delivery the same way. A build cut by the
// program's stop leaves the delivery as it was and its ".part" for the start-up rebuild.
// The caller must not hold the mutex.
void spawn_lazy_zip_build(state::AppState state, const std::string& delivery_id, std::vector<FileIndexEntry> files,
                          const std::string& zip_path);

// The files of a delivery's selected_file_ids, as the job's listing gives them now.
// Throws a Turkish support::Error when the ids cannot be read or an id is no longer
// listed. The caller must not hold the mutex.
std::vector<FileIndexEntry> files_of_selection(db::DbMutex& db, const delivery::Delivery& d);

// For a ZIP delivery ("zip" or "lazy_zip") that is "sent" and whose package is not on
// disk, starts a background rebuild from its selection (as spawn_lazy_zip_build does) (a selection that cannot be read
// back fails the delivery) and returns true; otherwise false. While a build of that
// package already runs it starts nothing and returns true: the running build finishes
// it, and the delivery stays as it is. Never throws. The caller must not hold the mutex.
bool rebuild_missing_zip(const state::AppState& state, const delivery::Delivery& d);

enum class CleanupMode {
  // At start-up no build runs: every ".zip.part" goes.
  startup,
  // Before a new ZIP: a ".zip.part" goes only when its delivery failed.
  before_new_zip,
};

// Removes from the deliveries folder (not below it) only files named "{id}.zip" or
// "{id}.zip.part" for a delivery id: those with no delivery row, of failed deliveries, or
// whose link expired more than 30 days ago — never a direct delivery's own file, nor the
// ".part" of a build that runs now. Returns
// how many were removed; failures are logged and skipped. The caller must not hold the
// mutex.
std::size_t cleanup_deliveries_folder(db::DbMutex& db, CleanupMode mode);

// Start-up: every stray ".part" removed, each delivery left "processing" by a stop
// finished once through the creation's own packaging (failed with its reason only when
// that fails), each "sent" background-ZIP delivery with an unexpired link and no package
// rebuilt in turn (on the calling thread), then the clean-up. A package whose build runs
// meanwhile (started by a refresh) is left to that build. The stop of the calling
// thread's token (support/stop.h) ends the pass at the next package, before the
// clean-up: a rebuild it cuts leaves its ".part" for the next start. Never throws. The
// caller must not hold the mutex.
void startup_package_maintenance(const state::AppState& state);

// The kept package of a gallery link's pick, in the deliveries folder. A link keeps at
// most one: "galeri-{expiry}-{job id}-{link}.sel" holds the ids of its last pick (one a
// line, in listing order) and "galeri-{expiry}-{job id}-{link}-{pick}.zip" that pick's
// ZIP once it is complete ("….zip.part" while it is written), with
// "galeri-{expiry}-{job id}-{link}-{pick}.zip.files" beside it: what each file was when it
// was packed. {link} is a keyed digest of the link's token and {pick} one of the ids. The
// names carry the link's expiry and its job, so the clean-up removes them when the link
// expires or the job is deleted.
struct GalleryPackage {
  std::filesystem::path selection;
  std::filesystem::path zip;
  std::string pick;  // the pick's digest, 16 lower-case hex digits
};

// The files of a link's pick: `key` is the signing key, `ids` the pick in listing
// order. None when the job id is not a UUID (such a job's picks are not kept). Pure but
// for deliveries_dir().
std::optional<GalleryPackage> gallery_package_for(const std::string& key, const std::string& token,
                                                  const std::string& job_id, std::int64_t expiry,
                                                  const std::vector<std::string>& ids);

// Records `ids` as the link's pick (replacing an earlier one; written to a temporary file
// and renamed). Throws support::Error when it cannot be written.
void write_gallery_selection(const GalleryPackage& package, const std::vector<std::string>& ids);

// The pick recorded in package.selection: its ids and their digest (which the caller
// compares with the pick it asks for: another digest means a later pick replaced it).
struct GallerySelection {
  std::vector<std::string> ids;
  std::string pick;
};

// The link's recorded pick; none when the record is gone, unreadable or malformed.
std::optional<GallerySelection> read_gallery_selection(const std::string& key, const GalleryPackage& package);

// One file of a pick as it was packed (or as it is now): its index id, its path and the
// size and modification time (nanoseconds) that the path gives.
struct GalleryStamp {
  std::string id;
  std::string path;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const GalleryStamp&) const = default;
};

// One build of a pick's package: a fresh id of its own (the ETag its answers carry, so
// a resume never joins the bytes of two builds), the inode of the file it wrote (so a
// record is only believed of that very file) and what its files were when packed.
struct GalleryBuild {
  std::string id;
  std::uint64_t inode = 0;
  std::vector<GalleryStamp> files;
};

// The stamp of an opened file of the pick; none when its metadata cannot be read.
std::optional<GalleryStamp> gallery_stamp_of_fd(const FileIndexEntry& file, int fd);

// The stamps the files have on disk now, in order; none when one cannot be read (gone,
// its disk unplugged). Touches no lock.
std::optional<std::vector<GalleryStamp>> current_gallery_stamps(const std::vector<FileIndexEntry>& files);

// "{package.zip}.files".
std::filesystem::path gallery_stamps_path(const GalleryPackage& package);

// Records which build package.zip is and what it is built from (a temporary file
// renamed). Throws support::Error when it cannot be written.
void write_gallery_stamps(const GalleryPackage& package, const GalleryBuild& build);

// Which build package.zip is and what it was built from; none when the record is gone,
// unreadable or names no build (a package kept without one is not trusted).
std::optional<GalleryBuild> read_gallery_stamps(const GalleryPackage& package);

// Removes package.zip and its stamps (a download already reading the ZIP finishes).
void drop_gallery_package(const GalleryPackage& package);

// Whether a package of `total` bytes of files fits the deliveries folder with the margin
// that a delivery's packaging keeps (an unreadable free space lets it through).
bool gallery_package_fits(std::uint64_t total);

// Removes the link's other kept packages (not package.zip, not a ".part" whose build runs).
void drop_other_gallery_packages(const GalleryPackage& package);

// Removes the gallery files of links that expired or whose job is gone, and at start-up
// every stray ".zip.part" no build holds and every pick record a stop left half-written. Returns how many went. The
// caller must not hold the mutex.
std::size_t cleanup_gallery_packages(db::DbMutex& db, CleanupMode mode);

// Removes every gallery file of the job: its links' pick records, kept packages and their
// stamps, and the ".part" of a build that runs now (that build then keeps nothing).
// Returns how many went; failures are logged. Touches no lock.
std::size_t remove_job_gallery_packages(const std::string& job_id);

#ifdef VELLANO_TEST_BUILD
namespace testing {
// Replaces the free-space reading of the deliveries folder (none: the real statvfs).
void set_free_space(std::optional<std::uint64_t> bytes);
}  // namespace testing
#endif

// Free bytes for an unprivileged writer on the file system of `path` (or the test value).
// None when it cannot be read. The caller must not hold the mutex.
std::optional<std::uint64_t> free_space(const std::filesystem::path& path);

}  // namespace vellano::delivery
