// The identifier of this installation, sent to the vendor service as `machine_id`.
#pragma once

#include <string>

namespace vellano::branding {

// A version-4 UUID kept in the data folder's file "installation-id" (mode 0600). Made
// once: the first call that finds no valid identifier writes a new one through a
// temporary file and a rename; a process-wide mutex keeps two threads from making two.
// Throws support::Error with the file system's text when the file can be neither read
// nor written. Touches files: must not run under the database mutex.
std::string installation_id();

}  // namespace vellano::branding
