/*
 * Streams a ZIP archive through libarchive in one forward pass. The factories set up an Impl with
 * either a descriptor or a sink and open the archive; add_file and add_bytes then run header, data
 * and end_entry for one entry at a time, and finish closes the archive. The bytes come back from
 * libarchive through write_cb, which passes them on and counts them in `written`. Errors inside
 * the callback are kept in the Impl and turned into support::Error by fail() once libarchive has
 * returned.
 */
#include "support/zip_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/crash_point.h"
#include "support/error.h"
#include "support/unique_fd.h"
#include "support/sys_error.h"

namespace vellano::support::zip {

namespace {

constexpr std::size_t kCopyBuffer = 2 * 1024 * 1024;
// Amount of new output that triggers a write-back. With `flushed` at 0 and `written` at 31 MiB, a
// 2 MiB write ends at 33 MiB, so bytes 0 to 33 MiB are handed over and `flushed` becomes 33 MiB.
constexpr std::uint64_t kWritebackStep = 32 * 1024 * 1024;

std::string errno_text(int err) { return support::errno_text(err); }

#ifdef VELLANO_TEST_BUILD
std::mutex& hook_mu() {
  static std::mutex mu;
  return mu;
}
std::function<void(const std::string&)>& hook() {
  static std::function<void(const std::string&)> h;
  return h;
}
#endif

// Runs the test hook on a copy taken under the lock, so the hook itself runs unlocked and may
// replace or remove the hook.
void after_size(const std::string& source) {
#ifdef VELLANO_TEST_BUILD
  std::function<void(const std::string&)> h;
  {
    std::lock_guard<std::mutex> lock(hook_mu());
    h = hook();
  }
  if (h) h(source);
#else
  (void)source;
#endif
}

}  // namespace

struct ZipWriter::Impl {
  archive* a = nullptr;
  int fd = -1;
  Sink sink;
  std::uint64_t written = 0;
  // Start of the output not yet handed to write-back.
  std::uint64_t flushed = 0;
  // An exception must not unwind through libarchive's C frames, so write_cb parks it here and
  // fail() rethrows it on the C++ side.
  std::exception_ptr sink_error;
  bool finished = false;
  std::vector<char> buffer;
  std::stop_token stop;

  ~Impl() {
    // Freeing an archive that is still open closes it first, which can call write_cb again, so the
    // descriptor is closed afterwards.
    if (a) archive_write_free(a);
    if (fd >= 0) ::close(fd);
  }

  // Reports either the full size or -1, not a partial write. `written` grows after the whole block
  // went out; a failed block is not counted.
  static la_ssize_t write_cb(struct archive* a, void* self, const void* data, size_t size) {
    auto* impl = static_cast<Impl*>(self);
    const char* p = static_cast<const char*>(data);
    try {
      crash_point("zip: write");
      // Thrown inside the try block, so a stop travels the same way as a sink failure. A writer
      // made by to_sink keeps a default token, which never requests a stop.
      if (impl->stop.stop_requested()) throw Error("ZIP yazımı durduruldu");
      if (impl->fd >= 0) {
        std::size_t left = size;
        while (left > 0) {
          const ssize_t n = ::write(impl->fd, p, left);
          if (n < 0) {
            if (errno == EINTR) continue;
            archive_set_error(a, errno, "%s", errno_text(errno).c_str());
            return -1;
          }
          p += n;
          left -= static_cast<std::size_t>(n);
        }
        // Write-back starts as the archive grows, so that the final fsync does not wait
        // for the whole file at once.
        const std::uint64_t end = impl->written + size;
        if (end - impl->flushed >= kWritebackStep) {
          ::sync_file_range(impl->fd, static_cast<off64_t>(impl->flushed),
                            static_cast<off64_t>(end - impl->flushed), SYNC_FILE_RANGE_WRITE);
          impl->flushed = end;
        }
      } else {
        impl->sink(p, size);
      }
    } catch (...) {
      impl->sink_error = std::current_exception();
      archive_set_error(a, EIO, "sink failed");
      return -1;
    }
    impl->written += size;
    return static_cast<la_ssize_t>(size);
  }

  // A parked exception wins over libarchive's own text, which would say just "sink failed".
  // Otherwise the error kind comes from libarchive's error number: a full disk makes write_cb
  // store ENOSPC, and archive_errno returns it here.
  [[noreturn]] void fail(const std::string& context) {
    if (sink_error) {
      try {
        std::rethrow_exception(sink_error);
      } catch (const std::exception& e) {
        throw Error::wrap(context, e);
      } catch (...) {
        throw Error(context);
      }
    }
    const char* why = a ? archive_error_string(a) : nullptr;
    throw Error(fmt::format("{}: {}", context, why ? why : "bilinmeyen hata"),
                a ? support::errno_kind(archive_errno(a)) : ErrorKind::Unclassified);
  }

  // Format and options have to be set before archive_write_open. When a step fails, the exception
  // destroys the Impl, which frees the half-built archive.
  void open() {
    a = archive_write_new();
    if (!a) throw Error("ZIP yazıcısı başlatılamadı.");
    if (archive_write_set_format_zip(a) != ARCHIVE_OK) fail("ZIP yazıcısı başlatılamadı");
    // Names are given in UTF-8 and are written so, with the UTF-8 flag, whatever the
    // process locale is.
    if (archive_write_set_options(a, "zip:hdrcharset=UTF-8") != ARCHIVE_OK) fail("ZIP yazıcısı başlatılamadı");
    // Unblocked: every write of the format goes straight to the file or the sink, so file
    // data is not copied once more into a block buffer; and no padding follows the
    // central directory.
    archive_write_set_bytes_per_block(a, 0);
    archive_write_set_bytes_in_last_block(a, 1);
    if (archive_write_open(a, this, nullptr, &Impl::write_cb, nullptr) != ARCHIVE_OK) fail("ZIP yazılamadı");
  }

  void header(const std::string& name, std::uint64_t size, Method method) {
    // The method is a setting of the archive and applies to the entries that follow, so it is set
    // again for each one.
    const int rc = method == Method::deflate ? archive_write_zip_set_compression_deflate(a)
                                             : archive_write_zip_set_compression_store(a);
    if (rc != ARCHIVE_OK) fail(fmt::format("ZIP girdisi başlatılamadı ({})", name));
    archive_entry* e = archive_entry_new();
    if (!e) throw Error("ZIP girdisi oluşturulamadı.");
    archive_entry_set_pathname_utf8(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The declared size lets the writer use ZIP64 for this entry exactly when it needs it.
    archive_entry_set_size(e, static_cast<la_int64_t>(size));
    const int hr = archive_write_header(a, e);
    archive_entry_free(e);
    if (hr != ARCHIVE_OK) fail(fmt::format("ZIP girdisi yazılamadı ({})", name));
  }

  void data(const std::string& name, const char* p, std::size_t n) {
    // libarchive may accept part of the block. A return of 0 counts as failure, since the loop
    // would otherwise not advance.
    while (n > 0) {
      const la_ssize_t w = archive_write_data(a, p, n);
      if (w <= 0) fail(fmt::format("ZIP girdisi yazılamadı ({})", name));
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }

  void end_entry(const std::string& name) {
    if (archive_write_finish_entry(a) != ARCHIVE_OK) fail(fmt::format("ZIP girdisi tamamlanamadı ({})", name));
  }
};

ZipWriter::ZipWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

ZipWriter ZipWriter::to_file(const std::string& path, std::stop_token stop) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    throw Error(fmt::format("ZIP dosyası oluşturulamadı: {} ({})", path, errno_text(err)), support::errno_kind(err));
  }
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  impl->stop = std::move(stop);
  impl->open();
  return ZipWriter(std::move(impl));
}

ZipWriter ZipWriter::to_sink(Sink sink) {
  auto impl = std::make_unique<Impl>();
  impl->sink = std::move(sink);
  impl->open();
  return ZipWriter(std::move(impl));
}

std::uint64_t ZipWriter::add_file(const std::string& name, const std::string& source, Method method) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    const int err = errno;
    throw Error(fmt::format("Dosya okunamadı: {} ({})", source, errno_text(err)), support::errno_kind(err));
  }
  struct stat st{};
  // Taken from the open descriptor, not the path, so size and content belong to the same file even
  // if the path is replaced meanwhile.
  if (::fstat(in.get(), &st) != 0) {
    const int err = errno;
    throw Error(fmt::format("Dosya bilgisi okunamadı: {} ({})", source, errno_text(err)), support::errno_kind(err));
  }
  if (!S_ISREG(st.st_mode)) throw Error(fmt::format("Dosya normal bir dosya değil: {}", source));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  after_size(source);

  impl_->header(name, size, method);
  if (impl_->buffer.size() != kCopyBuffer) impl_->buffer.resize(kCopyBuffer);
  char* buf = impl_->buffer.data();
  std::uint64_t left = size;
  while (left > 0) {
    // A 5 MiB file is asked for in pieces of 2, 2 and 1 MiB; copying stops at the declared size
    // even if more follows.
    const std::size_t want = left < kCopyBuffer ? static_cast<std::size_t>(left) : kCopyBuffer;
    const ssize_t n = ::read(in.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      throw Error(fmt::format("Dosya okunamadı: {} ({})", source, errno_text(err)), support::errno_kind(err));
    }
    if (n == 0) throw Error(fmt::format("Dosya paketlenirken kısaldı: {}", source));
    impl_->data(name, buf, static_cast<std::size_t>(n));
    left -= static_cast<std::uint64_t>(n);
  }
  // The loop above cannot notice growth, so one more byte is asked for: getting it means the file
  // now goes past the declared size.
  char extra;
  ssize_t more;
  do {
    more = ::read(in.get(), &extra, 1);
  } while (more < 0 && errno == EINTR);
  if (more > 0) throw Error(fmt::format("Dosya paketlenirken büyüdü: {}", source));
  impl_->end_entry(name);
  return size;
}

void ZipWriter::add_bytes(const std::string& name, std::string_view data, Method method) {
  impl_->header(name, data.size(), method);
  impl_->data(name, data.data(), data.size());
  impl_->end_entry(name);
}

// archive_write_close sends the central directory through write_cb, so it has to come before
// fsync. A call after success returns the same total without touching the file again.
std::uint64_t ZipWriter::finish() {
  if (impl_->finished) return impl_->written;
  if (archive_write_close(impl_->a) != ARCHIVE_OK) impl_->fail("ZIP tamamlanamadı");
  if (impl_->fd >= 0) {
    crash_point("zip: fsync");
    if (::fsync(impl_->fd) != 0) {
      const int err = errno;
      throw Error(fmt::format("ZIP diske yazılamadı ({})", errno_text(err)), support::errno_kind(err));
    }
    // Given up before close(), so that the destructor does not close the same number a second time
    // when close() reports an error.
    const int fd = impl_->fd;
    impl_->fd = -1;
    if (::close(fd) != 0) {
      const int err = errno;
      throw Error(fmt::format("ZIP diske yazılamadı ({})", errno_text(err)), support::errno_kind(err));
    }
  }
  impl_->finished = true;
  return impl_->written;
}

std::uint64_t ZipWriter::bytes_written() const { return impl_->written; }

#ifdef VELLANO_TEST_BUILD
namespace testing {
void set_after_size_hook(std::function<void(const std::string& source)> h) {
  std::lock_guard<std::mutex> lock(hook_mu());
  hook() = std::move(h);
}
}  // namespace testing
#endif

}  // namespace vellano::support::zip
