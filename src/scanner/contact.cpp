#include "scanner/contact.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "branding/presets.h"
#include "platform/fs.h"
#include "scanner/grammar.h"
#include "scanner/paths.h"
#include "support/json.h"
#include "support/utf8.h"
#include "wedding/records.h"

namespace vellano::scanner::auto_import {

namespace {

using Json = support::json::Json;
using Slot = std::optional<std::string> ContactFile::*;

// The 14 keys with their fields, in the order of the array form.
const std::array<std::pair<std::string_view, Slot>, 14> kKeys{{
    {"email", &ContactFile::email},
    {"phone", &ContactFile::phone},
    {"email_primary", &ContactFile::email_primary},
    {"phone_primary", &ContactFile::phone_primary},
    {"bride", &ContactFile::bride},
    {"bride_name", &ContactFile::bride_name},
    {"groom", &ContactFile::groom},
    {"groom_name", &ContactFile::groom_name},
    {"venue", &ContactFile::venue},
    {"date", &ContactFile::date},
    {"time", &ContactFile::time},
    {"project", &ContactFile::project},
    {"client", &ContactFile::client},
    {"location", &ContactFile::location},
}};

// A string or null; any other type makes the file unreadable.
bool take(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool is_real_date(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  int y = 0, m = 0, d = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    if (i == 4 || i == 7) continue;
    if (s[i] < '0' || s[i] > '9') return false;
    int digit = s[i] - '0';
    if (i < 4) {
      y = y * 10 + digit;
    } else if (i < 7) {
      m = m * 10 + digit;
    } else {
      d = d * 10 + digit;
    }
  }
  return is_calendar_date(y, m, d);
}

}  // namespace

std::optional<ContactFile> parse_contact_file(std::string_view text) {
  if (!support::is_valid_utf8(text)) return std::nullopt;
  // A key given twice is refused only among the 14: keys outside them are skipped
  // whatever their value, also when repeated or when their value repeats keys inside it.
  int depth = 0;
  bool repeated = false;
  std::array<bool, kKeys.size()> present{};
  auto cb = [&](int /*parser_depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start: ++depth; break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end: --depth; break;
      case Json::parse_event_t::key:
        if (depth == 1) {
          const auto& key = parsed.get_ref<const std::string&>();
          for (std::size_t i = 0; i < kKeys.size(); ++i) {
            if (kKeys[i].first != key) continue;
            if (present[i]) repeated = true;
            present[i] = true;
          }
        }
        break;
      default: break;
    }
    return true;
  };
  Json v;
  try {
    v = Json::parse(text.begin(), text.end(), cb);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (repeated) return std::nullopt;
  ContactFile out;
  if (v.is_object()) {
    for (const auto& [key, slot] : kKeys) {
      auto it = v.find(std::string(key));
      if (it == v.end()) continue;
      if (!take(*it, out.*slot)) return std::nullopt;
    }
  } else if (v.is_array()) {
    if (v.size() != kKeys.size()) return std::nullopt;
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (!take(v[i], out.*(kKeys[i].second))) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // A date that names no real day would become a job date that sorts and matches as
  // garbage; it counts as absent so the folder name or a later edit decides.
  if (out.date && !is_real_date(*out.date)) out.date.reset();
  return out;
}

std::optional<ContactFile> read_contact_file(const std::string& folder_path) {
  for (std::string_view name : kContactFileNames) {
    std::string path = join_path(folder_path, name);
    if (!platform::fs::stat_path(path)) continue;
    auto content = platform::fs::read_file(path);
    if (!content) continue;
    if (auto parsed = parse_contact_file(*content)) return parsed;
  }
  return std::nullopt;
}

std::string_view contact_file_name_for_preset(std::string_view preset) {
  // The preset's vocabulary holds the name, so that every text about the written file
  // (the activity and audit entries, the reports, the assistant) names the same file.
  return branding::preset_labels(preset).contact_file;
}

std::string render_contact_file(const wedding::Wedding& w) {
  using OJson = nlohmann::ordered_json;
  auto opt = [](const std::optional<std::string>& v) { return v ? OJson(*v) : OJson(nullptr); };
  OJson o = OJson::object();
  o["bride"] = opt(w.bride_name);
  o["bride_name"] = opt(w.bride_name);
  o["date"] = w.date;
  o["email"] = w.email_primary;
  o["email_primary"] = w.email_primary;
  o["groom"] = opt(w.groom_name);
  o["groom_name"] = opt(w.groom_name);
  o["hall"] = opt(w.hall);
  o["phone"] = w.phone_primary;
  o["phone_primary"] = w.phone_primary;
  o["time"] = opt(w.time);
  o["venue"] = w.venue;
  return o.dump(2, ' ', false, OJson::error_handler_t::replace);
}

namespace {

// Temporaries of earlier writes of the contact files that a kill or a power cut left in the
// folder (".{name}.tmp-{random}", see platform::fs::replace_file). Failures are left for
// the next write: they never stop this one.
void remove_cut_writes(const std::string& folder_path) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder_path, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string entry = it->path().filename().string();
    bool ours = false;
    for (std::string_view name : kContactFileNames) {
      // Compared piecewise: ".{name}.tmp-" built with operator+ trips a false -Wrestrict
      // of GCC 12 at -O3.
      std::string_view rest(entry);
      constexpr std::string_view kTmp = ".tmp-";
      ours = ours || (rest.size() > 1 + name.size() + kTmp.size() && rest.front() == '.' &&
                      rest.substr(1, name.size()) == name &&
                      rest.substr(1 + name.size(), kTmp.size()) == kTmp);
    }
    std::error_code kind;
    if (!ours || !it->is_regular_file(kind) || it->is_symlink(kind)) continue;
    std::error_code rm;
    std::filesystem::remove(it->path(), rm);
  }
}

}  // namespace

std::string write_contact_file(const std::string& folder_path, std::string_view preset,
                               const wedding::Wedding& wedding) {
  std::string_view name = contact_file_name_for_preset(preset);
  remove_cut_writes(folder_path);
  platform::fs::replace_file(folder_path, std::string(name), render_contact_file(wedding), 0666);
  return join_path(folder_path, name);
}

}  // namespace vellano::scanner::auto_import
