#include "branding/installation.h"

#include <mutex>

#include "branding/paths.h"
#include "platform/data_dir.h"
#include "platform/fs.h"
#include "support/uuid.h"

namespace vellano::branding {

namespace {

constexpr const char* kFileName = "installation-id";

bool is_uuid_text(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string installation_id() {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  const std::filesystem::path dir = resolve_app_data_dir();
  if (auto text = platform::fs::read_file((dir / kFileName).string())) {
    std::string id = *text;
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r' || id.back() == ' ')) id.pop_back();
    if (is_uuid_text(id)) return id;
  }
  platform::data_dir::create_private_dir(dir);
  std::string id = support::new_uuid_v4();
  platform::fs::replace_file(dir.string(), kFileName, id + "\n", 0600);
  return id;
}

}  // namespace vellano::branding
