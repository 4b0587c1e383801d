// Report files are replaced whole: the writer fills a temporary file beside the
// destination, which is flushed and renamed over it only when everything succeeded. A
// failed export removes the temporary file and leaves an earlier file at the destination
// as it was.
//
// Touches the disk: never call while holding the database mutex (test builds count any
// such call, see testing::writes_under_db_mutex).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/pending_temps.h"

namespace vellano::reports {

class OutputFile {
 public:
  // Picks ".{name}.tmp-{random}" in the destination's folder (the current folder for a
  // bare name). Creates nothing yet.
  explicit OutputFile(std::string dest);
  // Removes the temporary file unless commit() succeeded. Never throws.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  const std::string& temp_path() const { return temp_; }
  const std::string& dest() const { return dest_; }

  // Notes the temporary's name in the data folder (platform/pending_temps.h: one left by
  // a kill is removed at the next start), creates it (O_EXCL, mode 0666 less the umask) and returns its
  // descriptor, for a writer that writes through it or one that reopens the file by name. Throws support::Error with the system's
  // reason.
  int open();

  // Flushes the temporary file (opening it when a library wrote it by name), renames it
  // over the destination and flushes the folder. Throws support::Error with the system's
  // reason; the destination is then unchanged.
  void commit();

 private:
  std::string dest_;
  std::string dir_;
  std::string temp_;
  int fd_ = -1;
  bool committed_ = false;
  std::unique_ptr<platform::pending_temps::Note> note_;
};

#ifdef VELLANO_TEST_BUILD
namespace testing {
// Report files committed so far, and how many of them while the database mutex was held.
std::size_t writes_committed();
std::size_t writes_under_db_mutex();
}  // namespace testing
#endif

}  // namespace vellano::reports
