/*
 * Serves image files to the web view after deciding whether the requested path may be read.
 * handle_photo_request packs the request into a PhotoJob and hands it to a GTask; on a worker
 * thread run_photo_job takes the path from the URI, asks the source for the scope, decides and
 * opens the file, and photo_done answers WebKit back on the main thread. Deciding and opening are
 * separate steps, so the opened descriptor is compared with the decided path again. The jobs share
 * one CanonicalFolders cache, guarded by its mutex.
 */
#include "platform/shell/photo_scheme.h"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <climits>
#include <filesystem>

#include "platform/fs.h"
#include "platform/shell/bridge_shim.h"
#include "platform/shell/opener.h"
#include "platform/shell/scheme_response.h"
#include "support/log.h"

namespace vellano::platform::shell {
namespace {

namespace stdfs = std::filesystem;
namespace fs = platform::fs;

struct ImageType {
  const char* extension;
  const char* content_type;
};

// Acts as the filter and as the source of the Content-Type. Extensions are compared with the
// output of lower_extension, so they are written in lower case.
constexpr std::array<ImageType, 6> kImageTypes = {{
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"webp", "image/webp"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
}};

// Compares whole components, so a folder named "a..b" does not count.
bool has_dot_segments(const stdfs::path& p) {
  return std::any_of(p.begin(), p.end(), [](const stdfs::path& c) { return c == "." || c == ".."; });
}

// A stored folder whose text has no dot segments holds a real path below it by its text
// alone (a link inside the folder's own text only matters when the text does not match).
bool holds_by_text(const std::string& real_file, const std::string& folder) {
  if (folder.empty() || folder.front() != '/') return false;
  return !has_dot_segments(stdfs::path(folder)) && fs::path_within(real_file, folder);
}

// ext arrives in lower case and is put into the expected name, so "profile-avatar.png" matches and
// "profile-avatar.PNG" does not. Comparing the parent for equality leaves out subfolders of the
// data folder.
bool is_profile_picture(const stdfs::path& real_file, const stdfs::path& data_dir, const std::string& ext) {
  if (real_file.filename() != "profile-avatar." + ext) return false;
  auto real_data = fs::real_path(data_dir.string());
  return real_data && real_file.parent_path() == stdfs::path(*real_data);
}

// Carries one request to the worker and the result back. Once it is filled in, the worker alone
// uses it until the task returns, and then the main thread, so it needs no lock. It owns fd until
// photo_done passes the descriptor to a stream; source is borrowed.
struct PhotoJob {
  const PhotoSource* source = nullptr;
  std::string uri;
  int status = 500;
  std::string content_type;
  int fd = -1;
  std::int64_t size = 0;

  ~PhotoJob() {
    if (fd >= 0) ::close(fd);
  }
};

void run_photo_job(PhotoJob& job) {
  auto path = local_file_path(job.uri);
  if (!path) {
    job.status = 400;
    return;
  }
  PhotoScope scope;
  try {
    scope = job.source->scope();
  } catch (const std::exception& e) {
    support::log_line("Fotoğraf kapsamı okunamadı: {}", e.what());
    job.status = 500;
    return;
  }
  PhotoDecision decision = decide_photo_request(scope, job.source->data_dir, *path, *job.source->canonical);
  job.status = decision.status;
  if (decision.status != 200) return;

  int fd = open_decided_photo(decision);
  struct stat st {};
  // The length announced to WebKit comes from the opened file, not from a second look at its path.
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    job.status = 403;
    return;
  }
  job.fd = fd;
  job.size = static_cast<std::int64_t>(st.st_size);
  job.content_type = decision.content_type;
}

// The task's own result says nothing; refusals and failures travel in the job's status.
void photo_thread(GTask* task, gpointer, gpointer task_data, GCancellable*) {
  run_photo_job(*static_cast<PhotoJob*>(task_data));
  g_task_return_boolean(task, TRUE);
}

void photo_done(GObject*, GAsyncResult* result, gpointer user_data) {
  auto* request = static_cast<WebKitURISchemeRequest*>(user_data);
  auto* job = static_cast<PhotoJob*>(g_task_get_task_data(G_TASK(result)));
  const HeaderList headers = {{"Cache-Control", "no-cache"}};
  if (job->status == 200) {
    GInputStream* stream = g_unix_input_stream_new(job->fd, TRUE);
    // The stream closes the descriptor from now on (TRUE above). Without the -1, ~PhotoJob would
    // close the same number a second time, when it may already belong to another file.
    job->fd = -1;
    finish_with_stream(request, 200, job->content_type, stream, job->size, headers);
  } else {
    finish_with_bytes(request, job->status, "text/plain", status_text(job->status), headers);
  }
  // Gives back the reference taken in handle_photo_request.
  g_object_unref(request);
}

}  // namespace

std::optional<std::string> CanonicalFolders::get(const std::string& folder, std::uint64_t generation) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Any other generation empties the whole cache: a folder cached under 4 is resolved again at
    // the first call with 5.
    if (!primed_ || generation != generation_) {
      real_.clear();
      generation_ = generation;
      primed_ = true;
    }
    auto it = real_.find(folder);
    if (it != real_.end()) return it->second;
    ++resolutions_;
  }
  // The lock is released here, so two threads may resolve the same folder at once; emplace keeps
  // the entry that came first.
  auto real = fs::real_path(folder);
  if (real) {
    std::lock_guard<std::mutex> lock(mu_);
    // Another thread may have moved the generation meanwhile; the result then goes to this caller
    // but is not stored under the newer one.
    if (primed_ && generation == generation_) real_.emplace(folder, *real);
  }
  return real;
}

std::uint64_t CanonicalFolders::resolutions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return resolutions_;
}

PhotoDecision decide_photo_request(const PhotoScope& scope, const stdfs::path& data_dir, const std::string& path,
                                   CanonicalFolders& canonical) {
  PhotoDecision d;
  // d starts at 403, so each early return is a refusal. A NUL is caught here because the C calls
  // below would stop at it and look at a shorter path than the string holds.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return d;
  struct stat lst {};
  // A missing path answers like any other refusal, so the page cannot probe which paths
  // exist outside the photo folders.
  if (::lstat(path.c_str(), &lst) != 0) return d;
  // A dangling link passes lstat and is refused here.
  auto real = fs::real_path(path);
  struct stat st {};
  if (!real || ::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return d;

  const stdfs::path real_file(*real);
  const std::string ext = lower_extension(real_file);
  auto type = std::find_if(kImageTypes.begin(), kImageTypes.end(),
                           [&](const ImageType& t) { return ext == t.extension; });
  if (type == kImageTypes.end()) return d;

  bool allowed = std::any_of(scope.folders.begin(), scope.folders.end(),
                             [&](const std::string& f) { return holds_by_text(*real, f); });
  // Runs only when no folder matched by its text, and stops at the first match.
  for (auto f = scope.folders.begin(); !allowed && f != scope.folders.end(); ++f) {
    if (f->empty() || f->front() != '/') continue;
    auto real_folder = canonical.get(*f, scope.generation);
    allowed = real_folder && fs::path_within(*real, *real_folder);
  }
  if (!allowed && !data_dir.empty()) allowed = is_profile_picture(real_file, data_dir, ext);
  if (!allowed) return d;
  d.status = 200;
  d.real_path = *real;
  d.content_type = type->content_type;
  return d;
}

int open_decided_photo(const PhotoDecision& decision) {
  if (decision.status != 200 || decision.real_path.empty()) return -1;
  // The decided real path has no links; O_NOFOLLOW refuses one put in its place since, and
  // O_NONBLOCK keeps a FIFO swapped in from stalling the open.
  int fd = ::open(decision.real_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (same) {
    // A folder on the way may have been swapped for a link; where the opened file really
    // lies is what the kernel says for the descriptor.
    char where[PATH_MAX + 1];
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(proc.c_str(), where, PATH_MAX);
    // readlink writes no terminating NUL, hence the explicit length. A file deleted meanwhile
    // shows " (deleted)" after its path and so fails the comparison.
    same = n > 0 && std::string(where, static_cast<std::size_t>(n)) == decision.real_path;
  }
  if (same) {
    // O_NONBLOCK served the open alone; the caller gets an ordinary blocking descriptor.
    int flags = ::fcntl(fd, F_GETFL);
    same = flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
  }
  if (!same) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void handle_photo_request(WebKitURISchemeRequest* request, const PhotoSource& source) {
  auto* job = new PhotoJob;
  job->source = &source;
  job->uri = webkit_uri_scheme_request_get_uri(request);
  // The request stays referenced until photo_done. Its URI was copied above, so the worker does
  // not touch the WebKit object.
  GTask* task = g_task_new(nullptr, nullptr, photo_done, g_object_ref(request));
  g_task_set_task_data(task, job, [](gpointer p) { delete static_cast<PhotoJob*>(p); });
  g_task_run_in_thread(task, photo_thread);
  // The running task holds its own reference; job is freed with the task, after photo_done.
  g_object_unref(task);
}

}  // namespace vellano::platform::shell
