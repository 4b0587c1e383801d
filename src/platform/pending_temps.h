// A note in the data folder of each temporary file the program is about to create outside
// it (an export's temporary beside the user's destination), so that one left by a kill is
// found and removed at the next start.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace vellano::platform::pending_temps {

// The folder of the notes, inside the data folder.
inline constexpr const char* kFolder = "pending-temporaries";

// True for a file name of the program's temporary form: a leading "." and ".tmp-" in it.
// Only such names are ever removed from a note.
bool is_temporary_name(const std::string& name);

// Writes (and flushes) a note naming `temp_path` before the caller creates that file;
// the destructor removes the note (the caller has renamed or removed the file by then),
// and the notes' folder once it is empty.
// Throws support::Error when the note cannot be written: nothing may then be created.
class Note {
 public:
  Note(const std::filesystem::path& data_dir, const std::string& temp_path);
  ~Note();
  Note(const Note&) = delete;
  Note& operator=(const Note&) = delete;

 private:
  std::string note_;
};

// At start-up, before anything could be writing: removes each temporary file a note
// names (a whole note, a name of the temporary form), every note and their folder. Returns how many
// files were removed. Never throws; failures are logged.
std::size_t sweep(const std::filesystem::path& data_dir);

}  // namespace vellano::platform::pending_temps
