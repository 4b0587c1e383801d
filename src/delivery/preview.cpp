#include "delivery/preview.h"

#include "customer_copy/customer_copy.h"
#include "db/record_fields.h"
#include "platform/fs.h"
#include "scanner/file_index.h"
#include "scanner/scan.h"
#include "settings/settings.h"
#include "wedding/records.h"
#include "wedding/repository.h"

namespace vellano::delivery {

nlohmann::ordered_json to_json(const DeliveryPreview& p) {
  nlohmann::ordered_json j;
  j["couple_label"] = p.couple_label;
  j["email_primary"] = p.email_primary;
  j["phone_primary"] = p.phone_primary;
  j["venue"] = p.venue;
  j["photo_count"] = p.photo_count;
  j["video_count"] = p.video_count;
  j["total_size_bytes"] = p.total_size_bytes;
  j["files"] = db::record_fields::to_json_list(p.files);
  return j;
}

DeliveryPreview get_delivery_preview(db::DbMutex& db, const std::string& wedding_id) {
  try {
    scanner::scan_wedding(db, wedding_id);
  } catch (const std::exception&) {
    // The preview is then built from the index as it stands.
  }
  wedding::Wedding job;
  {
    auto g = db.lock();
    job = wedding::repository::get_wedding(g.conn(), wedding_id);
  }
  const auto listed = scanner::get_files_for_wedding(db, wedding_id);
  DeliveryPreview p;
  for (const auto& f : listed) {
    if (!platform::fs::stat_path(f.full_path)) continue;
    if (f.file_type == "photo") ++p.photo_count;
    if (f.file_type == "video") ++p.video_count;
    p.total_size_bytes += f.size_bytes;
    p.files.push_back(f);
  }
  std::string preset;
  {
    auto g = db.lock();
    preset = settings::load_settings(g.conn()).workspace_preset;
  }
  p.couple_label = customer_copy::customer_copy(preset).project_display_name(job);
  p.email_primary = job.email_primary;
  p.phone_primary = job.phone_primary;
  p.venue = job.venue;
  return p;
}

}  // namespace vellano::delivery
