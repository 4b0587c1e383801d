/*
 * Reads the identifier from its file on each call and keeps nothing in memory; when the file gives
 * no valid UUID, a new one is made and stored, and later calls read that one back.
 */
#include "branding/installation.h"

#include <mutex>

#include "branding/paths.h"
#include "platform/data_dir.h"
#include "platform/fs.h"
#include "support/uuid.h"

namespace vellano::branding {

namespace {

constexpr const char* kFileName = "installation-id";

}  // namespace

std::string installation_id() {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  const std::filesystem::path dir = resolve_app_data_dir();
  if (auto text = platform::fs::read_file((dir / kFileName).string())) {
    // The newline added when the file was written has to come off before the UUID check.
    std::string id = *text;
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r' || id.back() == ' ')) id.pop_back();
    if (support::is_uuid_text(id)) return id;
  }
  platform::data_dir::create_private_dir(dir);
  std::string id = support::new_uuid_v4();
  platform::fs::replace_file(dir.string(), kFileName, id + "\n", 0600);
  return id;
}

}  // namespace vellano::branding
