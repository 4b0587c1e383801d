// What a delivery of a job would hold: the job's label and contacts and its files that
// still exist, with their counts and total size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "scanner/records.h"

namespace vellano::delivery {

struct DeliveryPreview {
  std::string couple_label;
  std::string email_primary;
  std::string phone_primary;
  std::string venue;
  std::int64_t photo_count = 0;
  std::int64_t video_count = 0;
  std::int64_t total_size_bytes = 0;
  std::vector<scanner::FileIndexEntry> files;
};

// {couple_label, email_primary, phone_primary, venue, photo_count, video_count,
//  total_size_bytes, files}.
nlohmann::ordered_json to_json(const DeliveryPreview& p);

// Rescans the job (a failed scan is ignored), then reads the job (an unknown job throws
// db::NoRowsError) and its listed files, and keeps those that exist on disk (checked
// without the mutex). The label is the job's display name under the stored preset.
// Takes the database mutex for its steps: the caller must not hold it. Blocks for the
// scan's directory walk.
DeliveryPreview get_delivery_preview(db::DbMutex& db, const std::string& wedding_id);

}  // namespace vellano::delivery
