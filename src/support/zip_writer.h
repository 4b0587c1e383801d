// The one ZIP entry writer: delivery packages, backups and the streamed gallery ZIP all
// write their archives through it.
//
// Every entry is a regular file under the given name, written with a UTF-8 name (flagged
// as UTF-8 when it goes beyond ASCII), mode 0644, no modification time (readers show
// 1980-01-01 00:00, the earliest DOS date, in every time zone) and the method the caller
// chose. ZIP64 records appear only for an entry of 4 GiB or more and where the archive
// itself needs them. Output goes to a file or to a callback (a socket, a pipe); the writer
// never seeks, so a non-seekable sink works.
//
// Not thread-safe: one writer belongs to one thread. It reads and writes files, so it
// must not be used while the database mutex is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace vellano::support::zip {

enum class Method { store, deflate };

// Receives the archive's bytes in order. Throwing (any exception) aborts the archive;
// the writer's calls then fail with a Turkish support::Error over that exception.
using Sink = std::function<void(const char* data, std::size_t size)>;

class ZipWriter {
 public:
  // Creates (or truncates) the file at `path`, mode 0644, and writes the archive into
  // it. Throws support::Error naming the path when it cannot be created. Once `stop` is
  // stopped, the next write fails with "ZIP yazımı durduruldu" and the file stays as far
  // as it was written.
  static ZipWriter to_file(const std::string& path, std::stop_token stop = {});

  // Writes the archive into `sink`.
  static ZipWriter to_sink(Sink sink);

  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) = delete;
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  // An archive never finished is abandoned: its file stays as far as it was written.
  ~ZipWriter();

  // Adds the file at `source` as the entry `name`. Its size is read when its turn comes
  // and exactly that many bytes are copied through one 2 MiB buffer. A source that
  // cannot be opened or read, is not a regular file, ends before that size or has grown
  // meanwhile fails with a Turkish support::Error naming it (the archive is then
  // unusable). Returns the number of bytes copied.
  std::uint64_t add_file(const std::string& name, const std::string& source, Method method);

  // Adds `data` as the entry `name`. Throws support::Error when the writer fails.
  void add_bytes(const std::string& name, std::string_view data, Method method);

  // Writes the central directory and, for a file, flushes it to disk (fsync) and closes
  // it. Returns the archive's total size in bytes. Throws support::Error on failure.
  std::uint64_t finish();

  // Bytes handed to the file or the sink so far.
  std::uint64_t bytes_written() const;

 private:
  struct Impl;
  explicit ZipWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

#ifdef VELLANO_TEST_BUILD
namespace testing {
// Called with the source path after its size was read and before its bytes are copied
// (a test changes the file there). An empty function removes the hook.
void set_after_size_hook(std::function<void(const std::string& source)> hook);
}  // namespace testing
#endif

}  // namespace vellano::support::zip
