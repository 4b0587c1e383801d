/*
 * Empties a workspace in two independent steps: one SQL batch clears the tables on the caller's
 * connection, and a separate call removes the delivery cache folder without touching the database.
 */
#include "workspace/reset.h"

#include <system_error>

#include "branding/paths.h"
#include "db/folder_scope.h"

namespace vellano::workspace {

namespace {

constexpr const char* kResetBatch = R"sql(
DELETE FROM messages;
DELETE FROM message_sessions;
DELETE FROM otp_events;
DELETE FROM deliveries;
DELETE FROM file_index;
DELETE FROM wedding_folders;
DELETE FROM weddings;
DELETE FROM watched_roots;
DELETE FROM activity_log;
DELETE FROM audit_log;
DELETE FROM assistant_messages;
DELETE FROM assistant_memory;
DELETE FROM assistant_threads;
DELETE FROM processed_mail_ids;
DELETE FROM relay_jobs;
DELETE FROM settings WHERE key = 'assistant_active_thread_id';
)sql";

}  // namespace

void reset_workspace_tables(db::Connection& conn) {
  conn.exec(kResetBatch);
  db::folder_scope_changed();
}

std::filesystem::path delivery_cache_dir() { return branding::resolve_app_data_dir() / "deliveries"; }

void clear_delivery_cache() {
  std::error_code ec;
  const auto dir = delivery_cache_dir();
  // symlink_status looks at a link itself, so a dangling link at this path still counts as
  // present, and remove_all then deletes the link, not its target.
  if (std::filesystem::symlink_status(dir, ec).type() == std::filesystem::file_type::not_found) return;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace vellano::workspace
