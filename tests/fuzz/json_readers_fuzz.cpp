// The strict JSON readers behind the command bridge, the backup manifest and the update
// manifest. Whatever the text, a reader answers a value or throws support::Error with a
// text that is itself valid UTF-8 (it reaches the window); nothing else escapes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/backup.h"
#include "support/error.h"
#include "support/json.h"
#include "updater/updater.h"

namespace json = vellano::support::json;

namespace {

// Lets `f` end in two ways: a normal return, or a support::Error whose text can be dumped.
// nlohmann's dump() throws on invalid UTF-8 by default, and the inner catch turns that into an
// abort. The error is caught by reference and not rethrown, so the caller goes on with its next
// step.
template <typename F>
void only_our_errors(F&& f) {
  try {
    f();
  } catch (const vellano::support::Error& e) {
    try {
      (void)nlohmann::json(std::string(e.what())).dump();
    } catch (...) {
      std::abort();
    }
  } catch (...) {
    std::abort();
  }
}

// Each reader gets a wrapper of its own: in a shared one, the first reader to refuse the value
// would throw past the rest and they would never run.
void read_every_kind(const json::Json& v) {
  only_our_errors([&] { (void)json::read_string(v); });
  only_our_errors([&] { (void)json::read_opt_string(v); });
  only_our_errors([&] { (void)json::read_i64(v); });
  only_our_errors([&] { (void)json::read_opt_i64(v); });
  only_our_errors([&] { (void)json::read_u64(v); });
  only_our_errors([&] { (void)json::read_u32(v); });
  only_our_errors([&] { (void)json::read_u16(v); });
  only_our_errors([&] { (void)json::read_bool(v); });
  only_our_errors([&] { (void)json::read_opt_bool(v); });
  only_our_errors([&] { (void)json::read_string_list(v); });
  only_our_errors([&] { (void)json::read_opt_string_list(v); });
  only_our_errors([&] { (void)json::describe(v); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  only_our_errors([&] {
    const json::Json v = json::parse_strict(text);
    read_every_kind(v);
    // One level down only: elements and member values go through the same readers, but nothing
    // here descends further.
    if (v.is_object() || v.is_array()) {
      for (const auto& item : v) read_every_kind(item);
    }
    std::string name;
    std::optional<std::string> note;
    std::int64_t count = 0;
    std::optional<std::int64_t> limit;
    std::uint16_t port = 0;
    bool flag = false;
    // Last in the lambda because it throws when the value does not fit the probe, and nothing
    // after it would run.
    json::read_struct(v, "Probe",
                      {json::req_string("name", name), json::opt_string("note", note), json::req_i64("count", count),
                       json::opt_i64("limit", limit), json::req_u16("port", port), json::req_bool("flag", flag)});
  });
  only_our_errors([&] { (void)vellano::backup::parse_manifest(text); });
  // build_update_info runs only on a manifest that parsed. parse_version below has no wrapper at
  // all, so whatever it throws ends the run.
  only_our_errors([&] {
    const auto latest = vellano::updater::parse_remote_latest(text);
    (void)vellano::updater::build_update_info(latest, "0.1.16");
  });
  (void)vellano::updater::parse_version(text);
  return 0;
}
