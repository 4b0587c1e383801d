#include "db/models.h"

#include <cmath>

#include "support/json.h"

namespace vellano::db::models {

namespace {

namespace sj = support::json;

template <typename T>
OJson opt(const std::optional<T>& v) {
  return v ? OJson(*v) : OJson(nullptr);
}

// JSON has no form for NaN or the infinities; such a value is written as null.
OJson finite_or_null(double v) { return std::isfinite(v) ? OJson(v) : OJson(nullptr); }

}  // namespace

OJson to_json(const Wedding& v) {
  OJson o = OJson::object();
  o["id"] = v.id;
  o["date"] = v.date;
  o["time"] = opt(v.time);
  o["venue"] = v.venue;
  o["hall"] = opt(v.hall);
  o["bride_name"] = opt(v.bride_name);
  o["groom_name"] = opt(v.groom_name);
  o["email_primary"] = v.email_primary;
  o["phone_primary"] = v.phone_primary;
  o["email_secondary"] = opt(v.email_secondary);
  o["phone_secondary"] = opt(v.phone_secondary);
  o["status"] = v.status;
  o["created_at"] = v.created_at;
  o["updated_at"] = v.updated_at;
  o["file_count"] = opt(v.file_count);
  o["photo_count"] = opt(v.photo_count);
  o["video_count"] = opt(v.video_count);
  o["total_size_bytes"] = opt(v.total_size_bytes);
  return o;
}

OJson to_json(const CreateWeddingInput& v) {
  OJson o = OJson::object();
  o["date"] = v.date;
  o["time"] = opt(v.time);
  o["venue"] = v.venue;
  o["hall"] = opt(v.hall);
  o["bride_name"] = opt(v.bride_name);
  o["groom_name"] = opt(v.groom_name);
  o["email_primary"] = v.email_primary;
  o["phone_primary"] = v.phone_primary;
  o["email_secondary"] = opt(v.email_secondary);
  o["phone_secondary"] = opt(v.phone_secondary);
  o["folder_path"] = opt(v.folder_path);
  o["folder_label"] = opt(v.folder_label);
  return o;
}

OJson to_json(const WeddingFolder& v) {
  OJson o = OJson::object();
  o["id"] = v.id;
  o["wedding_id"] = v.wedding_id;
  o["path"] = v.path;
  o["label"] = opt(v.label);
  o["last_scan"] = opt(v.last_scan);
  o["accessible"] = v.accessible;
  return o;
}

OJson to_json(const WatchedRoot& v) {
  OJson o = OJson::object();
  o["id"] = v.id;
  o["path"] = v.path;
  o["added_at"] = v.added_at;
  return o;
}

OJson to_json(const FileIndexEntry& v) {
  OJson o = OJson::object();
  o["id"] = v.id;
  o["wedding_id"] = v.wedding_id;
  o["full_path"] = v.full_path;
  o["filename"] = v.filename;
  o["extension"] = v.extension;
  o["size_bytes"] = v.size_bytes;
  o["file_type"] = v.file_type;
  o["indexed_at"] = v.indexed_at;
  return o;
}

OJson to_json(const DiskStatus& v) {
  OJson o = OJson::object();
  o["id"] = opt(v.id);
  o["path"] = v.path;
  o["accessible"] = v.accessible;
  o["label"] = opt(v.label);
  o["wedding_id"] = opt(v.wedding_id);
  o["disk_type"] = v.disk_type;
  o["total_bytes"] = opt(v.total_bytes);
  o["available_bytes"] = opt(v.available_bytes);
  return o;
}

OJson to_json(const ScanResult& v) {
  OJson o = OJson::object();
  o["wedding_id"] = v.wedding_id;
  o["files_found"] = v.files_found;
  o["photos"] = v.photos;
  o["videos"] = v.videos;
  o["total_bytes"] = v.total_bytes;
  OJson paths = OJson::array();
  for (const auto& p : v.inaccessible_paths) paths.push_back(p);
  o["inaccessible_paths"] = std::move(paths);
  return o;
}

OJson to_json(const Delivery& v) {
  OJson o = OJson::object();
  o["id"] = v.id;
  o["wedding_id"] = v.wedding_id;
  o["session_id"] = opt(v.session_id);
  o["channel"] = v.channel;
  o["file_count"] = opt(v.file_count);
  o["zip_size"] = opt(v.zip_size);
  o["zip_path"] = opt(v.zip_path);
  o["download_filename"] = opt(v.download_filename);
  o["link_url"] = opt(v.link_url);
  o["status"] = v.status;
  o["error_msg"] = opt(v.error_msg);
  o["created_at"] = v.created_at;
  o["completed_at"] = opt(v.completed_at);
  o["downloaded_at"] = opt(v.downloaded_at);
  o["download_count"] = opt(v.download_count);
  o["link_expires_at"] = opt(v.link_expires_at);
  o["reminder_sent_at"] = opt(v.reminder_sent_at);
  o["email_sent_at"] = opt(v.email_sent_at);
  o["email_error"] = opt(v.email_error);
  o["packaging"] = opt(v.packaging);
  o["selected_file_ids"] = opt(v.selected_file_ids);
  return o;
}

OJson to_json(const MessageSession& v) {
  OJson o = OJson::object();
  o["id"] = v.id;
  o["channel"] = v.channel;
  o["sender_id"] = v.sender_id;
  o["wedding_id"] = opt(v.wedding_id);
  o["state"] = v.state;
  o["attempt_count"] = v.attempt_count;
  o["created_at"] = v.created_at;
  o["updated_at"] = v.updated_at;
  o["wedding_label"] = opt(v.wedding_label);
  return o;
}

OJson to_json(const Message& v) {
  OJson o = OJson::object();
  o["id"] = v.id;
  o["session_id"] = v.session_id;
  o["direction"] = v.direction;
  o["content"] = v.content;
  o["created_at"] = v.created_at;
  return o;
}

OJson to_json(const ActivityEntry& v) {
  OJson o = OJson::object();
  o["id"] = v.id;
  o["wedding_id"] = opt(v.wedding_id);
  o["delivery_id"] = opt(v.delivery_id);
  o["event_type"] = v.event_type;
  o["message"] = v.message;
  o["created_at"] = v.created_at;
  o["wedding_label"] = opt(v.wedding_label);
  return o;
}

OJson to_json(const AuditEntry& v) {
  OJson o = OJson::object();
  o["id"] = v.id;
  o["actor"] = v.actor;
  o["action"] = v.action;
  o["wedding_id"] = opt(v.wedding_id);
  o["resource_id"] = opt(v.resource_id);
  o["details"] = v.details;
  o["created_at"] = v.created_at;
  o["wedding_label"] = opt(v.wedding_label);
  return o;
}

OJson to_json(const WeddingSearchResult& v) {
  OJson o = OJson::object();
  o["wedding"] = to_json(v.wedding);
  o["score"] = finite_or_null(v.score);
  return o;
}

Wedding wedding_from_json(const Json& v) {
  Wedding w;
  sj::read_struct(v, "Wedding",
                  {
                      sj::req_string("id", w.id),
                      sj::req_string("date", w.date),
                      sj::opt_string("time", w.time),
                      sj::req_string("venue", w.venue),
                      sj::opt_string("hall", w.hall),
                      sj::opt_string("bride_name", w.bride_name),
                      sj::opt_string("groom_name", w.groom_name),
                      sj::req_string("email_primary", w.email_primary),
                      sj::req_string("phone_primary", w.phone_primary),
                      sj::opt_string("email_secondary", w.email_secondary),
                      sj::opt_string("phone_secondary", w.phone_secondary),
                      sj::req_string("status", w.status),
                      sj::req_string("created_at", w.created_at),
                      sj::req_string("updated_at", w.updated_at),
                      sj::opt_i64("file_count", w.file_count),
                      sj::opt_i64("photo_count", w.photo_count),
                      sj::opt_i64("video_count", w.video_count),
                      sj::opt_i64("total_size_bytes", w.total_size_bytes),
                  });
  return w;
}

CreateWeddingInput create_wedding_input_from_json(const Json& v) {
  CreateWeddingInput in;
  sj::read_struct(v, "CreateWeddingInput",
                  {
                      sj::req_string("date", in.date),
                      sj::opt_string("time", in.time),
                      sj::req_string("venue", in.venue),
                      sj::opt_string("hall", in.hall),
                      sj::opt_string("bride_name", in.bride_name),
                      sj::opt_string("groom_name", in.groom_name),
                      sj::req_string("email_primary", in.email_primary),
                      sj::req_string("phone_primary", in.phone_primary),
                      sj::opt_string("email_secondary", in.email_secondary),
                      sj::opt_string("phone_secondary", in.phone_secondary),
                      sj::opt_string("folder_path", in.folder_path),
                      sj::opt_string("folder_label", in.folder_label),
                  });
  return in;
}

FileIndexEntry file_index_entry_from_json(const Json& v) {
  FileIndexEntry e;
  sj::read_struct(v, "FileIndexEntry",
                  {
                      sj::req_string("id", e.id),
                      sj::req_string("wedding_id", e.wedding_id),
                      sj::req_string("full_path", e.full_path),
                      sj::req_string("filename", e.filename),
                      sj::req_string("extension", e.extension),
                      sj::req_i64("size_bytes", e.size_bytes),
                      sj::req_string("file_type", e.file_type),
                      sj::req_string("indexed_at", e.indexed_at),
                  });
  return e;
}

}  // namespace vellano::db::models
