// The contact file of a job folder: a small hand-editable JSON file with the customer's
// contact data and the job's details, so that they travel with the folder.
//
// The reader tries "contact.json", "iletisim.json", ".vellano.json" and ".ostrevane.json"
// in this order and takes the first that exists, is UTF-8 and parses strictly. The writer
// writes "contact.json" in the "wedding" preset and ".vellano.json" in every other one.
// Both touch the disk and take no lock: the caller must not hold the database mutex.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "wedding/records.h"


namespace vellano::scanner::auto_import {

// What a contact file says; every field absent unless the file gives a string for it.
// The array form of the file lists the values in exactly this order.
struct ContactFile {
  std::optional<std::string> email;
  std::optional<std::string> phone;
  std::optional<std::string> email_primary;
  std::optional<std::string> phone_primary;
  std::optional<std::string> bride;
  std::optional<std::string> bride_name;
  std::optional<std::string> groom;
  std::optional<std::string> groom_name;
  std::optional<std::string> venue;
  std::optional<std::string> date;  // kept only when it is a real "%Y-%m-%d" date
  std::optional<std::string> time;
  std::optional<std::string> project;
  std::optional<std::string> client;
  std::optional<std::string> location;
};

// The file names the reader tries, in order.
inline constexpr std::array<std::string_view, 4> kContactFileNames{
    "contact.json", "iletisim.json", ".vellano.json", ".ostrevane.json"};

// Parses the text of one contact file: an object with any of the 14 keys (string or
// null; other keys skipped) or an array of exactly 14 strings or nulls. None for anything
// else: malformed JSON, trailing text, bytes that are not UTF-8, a value of another type,
// an array of another length, or one of the 14 keys given twice. Pure.
std::optional<ContactFile> parse_contact_file(std::string_view text);

// The first contact file of the folder that reads; none when no name does. Never throws.
// Reads the disk: no database mutex.
std::optional<ContactFile> read_contact_file(const std::string& folder_path);

// The file name the writer uses for a (raw) workspace preset.
std::string_view contact_file_name_for_preset(std::string_view preset);

// The exact bytes of the contact file of a job: one object of 12 keys in sorted order,
// two-space indent, UTF-8 unescaped, no newline after the closing brace.
std::string render_contact_file(const wedding::Wedding& wedding);

// Writes the job's contact file into the folder (temporary file, flush, rename), replacing
// an older one, and returns the written file's path. Throws support::Error with the
// system's message; on failure the old file stays. Reads the disk: no database mutex.
std::string write_contact_file(const std::string& folder_path, std::string_view preset,
                               const wedding::Wedding& wedding);

}  // namespace vellano::scanner::auto_import
