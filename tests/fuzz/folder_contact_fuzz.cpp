// Folder names and the contact file of a job folder: both come from the studio's disks and
// whatever copied files there. The grammar and the reader never crash, and a contact file
// is read whole or not at all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "scanner/contact.h"
#include "scanner/grammar.h"

namespace auto_import = vellano::scanner::auto_import;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)auto_import::parse_folder_name(text);
  (void)auto_import::parse_yyyy_mm_dd_prefix(text);
  (void)auto_import::date_from_folder_hint(text);
  (void)auto_import::is_ignored_folder_name(text);
  (void)auto_import::parse_remaining(std::nullopt, text);

  (void)auto_import::parse_contact_file(text);
  return 0;
}
