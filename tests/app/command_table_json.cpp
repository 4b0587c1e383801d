// Prints the command table as JSON (app::command_table_json: the rows with their keys'
// kinds and presence, and the placeholder contact values), one object on standard
// output, for the front end's contract test. Built only with the test suites.
//
// Beside the table, "answers" holds for each command the front end calls the JSON it
// answers with, made by the same JSON forms the command bodies use from records as they
// stand when nothing is filled in: every optional field null, every text empty. A list
// answer holds one such record; a command with two forms of answer (a value or null)
// lists both. The front end's types must accept every one of them exactly (no key
// missing, none left over, null only where the type allows it).
#include <cstdio>
#include <exception>
#include <string>

#include "activity/records.h"
#include "ai/memory.h"
#include "ai/open_export.h"
#include "app/commands.h"
#include "audit/records.h"
#include "backup/backup.h"
#include "commands/conversation.h"
#include "commands/delivery.h"
#include "commands/install.h"
#include "commands/media.h"
#include "commands/reports.h"
#include "commands/settings.h"
#include "dashboard/figures.h"
#include "delivery/preview.h"
#include "delivery/records.h"
#include "installer/bundle.h"
#include "mail/handler.h"
#include "mail/records.h"
#include "mail/whatsapp.h"
#include "scanner/auto_import.h"
#include "scanner/records.h"
#include "scanner/watched_roots.h"
#include "settings/settings.h"
#include "support/log.h"
#include "tunnel/manager.h"
#include "tunnel/programs.h"
#include "updater/updater.h"
#include "wedding/records.h"

namespace {

using nlohmann::ordered_json;

template <typename T>
ordered_json one(const T& record) {
  return to_json(record);
}

ordered_json list_of(ordered_json item) {
  ordered_json out = ordered_json::array();
  out.push_back(std::move(item));
  return out;
}

// Each command's answers, each a list of the forms it can take.
ordered_json answers() {
  namespace v = vellano;
  const ordered_json null_answer = ordered_json::array({nullptr});
  const ordered_json text = ordered_json::array({""});
  ordered_json a;

  // Records holding lists get one element, so the element's type is checked as well.
  vellano::scanner::ScanResult scan;
  scan.inaccessible_paths = {""};
  v::dashboard::DashboardStats stats;
  stats.delivered_today_labels = {""};
  stats.recent_sessions = {vellano::mail::MessageSession{}};
  v::delivery::DeliveryPreview preview;
  preview.files = {vellano::scanner::FileIndexEntry{}};
  v::scanner::auto_import::AutoImportResult imported;
  imported.discovered_ids = {""};
  v::scanner::auto_import::BulkScanResult bulk;
  bulk.discovered_ids = {""};

  a["list_weddings"] = ordered_json::array({list_of(one(vellano::wedding::Wedding{}))});
  a["get_wedding"] = ordered_json::array({one(vellano::wedding::Wedding{})});
  a["create_wedding"] = ordered_json::array({one(vellano::wedding::Wedding{})});
  a["update_wedding"] = ordered_json::array({one(vellano::wedding::Wedding{})});
  a["delete_wedding"] = null_answer;
  a["add_wedding_folder"] = ordered_json::array({one(vellano::wedding::WeddingFolder{})});
  a["get_wedding_folders"] = ordered_json::array({list_of(one(vellano::wedding::WeddingFolder{}))});
  a["scan_wedding_folder"] = ordered_json::array({one(scan)});
  a["get_file_index"] = ordered_json::array({list_of(one(vellano::scanner::FileIndexEntry{}))});
  a["delete_file_index_entry"] = null_answer;
  a["restore_file_index_entry"] = null_answer;

  // The list adds whether the sender is unproved to each conversation.
  ordered_json session = one(vellano::mail::MessageSession{});
  session["unproved_sender"] = false;
  a["list_sessions"] = ordered_json::array({list_of(session)});
  a["get_session_messages"] = ordered_json::array({list_of(one(vellano::mail::Message{}))});
  a["update_message"] = null_answer;
  a["delete_message"] = null_answer;
  a["delete_session"] = null_answer;
  a["send_session_message"] = null_answer;
  a["process_inbound_message"] = ordered_json::array({v::commands::process_message_result_json(v::mail::handler::ProcessMessageResult{})});
  a["get_dashboard_stats"] = ordered_json::array({v::dashboard::to_json(stats)});

  a["studio_assistant_chat"] = text;
  a["get_studio_assistant_history"] = ordered_json::array({list_of(v::ai::memory::to_json(v::ai::memory::AssistantChatMessage{}))});
  a["list_assistant_threads_cmd"] = ordered_json::array({list_of(v::ai::memory::to_json(v::ai::memory::AssistantThread{}))});
  a["create_assistant_thread_cmd"] = ordered_json::array({v::ai::memory::to_json(v::ai::memory::AssistantThread{})});
  a["delete_assistant_thread_cmd"] = null_answer;
  a["clear_all_assistant_threads_cmd"] = null_answer;
  a["activate_assistant_thread_cmd"] = null_answer;
  a["get_active_assistant_thread_id_cmd"] = ordered_json::array({"", nullptr});
  a["open_assistant_pdf_cmd"] = ordered_json::array({v::ai::open_export::to_json(v::ai::open_export::AssistantOpenResult{})});
  a["open_assistant_export_cmd"] = ordered_json::array({v::ai::open_export::to_json(v::ai::open_export::AssistantOpenResult{})});

  a["get_settings"] = ordered_json::array({v::settings::to_json(v::settings::AppSettings{})});
  a["save_settings"] = ordered_json::array({v::commands::settings::to_json(v::commands::settings::SettingsSaveResult{})});
  a["test_smtp"] = text;
  a["test_imap"] = text;
  a["test_ai"] = text;
  a["is_onboarding_complete"] = ordered_json::array({false});
  a["get_install_context"] = ordered_json::array({v::commands::install::to_json(v::installer::InstallContext{})});
  a["install_to_applications"] = null_answer;
  a["complete_onboarding"] = null_answer;
  a["reset_onboarding"] = null_answer;
  a["set_profile_image"] = text;
  a["clear_profile_image"] = null_answer;

  a["create_delivery"] = ordered_json::array({one(vellano::delivery::Delivery{})});
  a["get_delivery_preview"] = ordered_json::array({v::delivery::to_json(preview)});
  a["send_test_delivery"] = ordered_json::array({v::commands::delivery::to_json(v::commands::delivery::SendDeliveryResult{})});
  a["resend_delivery_email"] = null_answer;
  a["refresh_delivery_link_cmd"] = ordered_json::array({one(vellano::delivery::Delivery{})});
  a["refresh_all_delivery_links_cmd"] = ordered_json::array({0});
  a["list_deliveries"] = ordered_json::array({list_of(one(vellano::delivery::Delivery{}))});
  a["get_gallery_link"] = text;
  a["list_activity"] = ordered_json::array({list_of(one(vellano::activity::ActivityEntry{}))});
  a["list_audit"] = ordered_json::array({list_of(one(vellano::audit::AuditEntry{}))});

  a["write_contact_json"] = ordered_json::array({v::commands::contact::to_json(v::commands::contact::ContactJsonResult{})});
  a["bulk_scan_weddings"] = ordered_json::array({v::scanner::auto_import::to_json(bulk)});
  a["list_weddings_missing_contact"] = ordered_json::array({list_of(one(vellano::wedding::Wedding{}))});
  a["scan_all_folders"] = ordered_json::array({list_of(one(scan))});
  a["list_watched_roots"] = ordered_json::array({list_of(one(vellano::scanner::WatchedRoot{}))});
  a["add_watched_root"] = ordered_json::array({one(vellano::scanner::WatchedRoot{})});
  a["discover_weddings_from_folders"] = ordered_json::array({v::scanner::auto_import::to_json(imported)});
  a["purge_detached_projects"] = ordered_json::array({0});
  a["remove_watched_root"] = ordered_json::array({v::scanner::to_json(v::scanner::RootRemovalResult{})});
  a["get_disk_status"] = ordered_json::array({list_of(one(vellano::scanner::DiskStatus{}))});

  a["get_app_version"] = text;
  a["get_installation_id"] = text;
  a["check_app_update_cmd"] = ordered_json::array({v::updater::to_json(v::updater::AppUpdateInfo{})});
  a["install_app_update_cmd"] = text;

  a["get_whatsapp_status"] = ordered_json::array({v::mail::whatsapp::to_json(v::mail::whatsapp::WhatsAppStatus{})});
  a["configure_whatsapp"] = ordered_json::array({v::mail::whatsapp::to_json(v::mail::whatsapp::WhatsAppStatus{})});
  a["test_whatsapp_relay"] = text;
  a["start_tunnel"] = ordered_json::array({v::tunnel::to_json(v::tunnel::TunnelStatus{})});
  a["stop_tunnel"] = ordered_json::array({v::tunnel::to_json(v::tunnel::TunnelStatus{})});
  a["get_tunnel_status"] = ordered_json::array({v::tunnel::to_json(v::tunnel::TunnelStatus{})});
  a["get_tunnel_tools"] = ordered_json::array({v::tunnel::to_json(v::tunnel::TunnelToolsStatus{})});

  a["export_backup_cmd"] = ordered_json::array({v::backup::to_json(v::backup::BackupExportResult{})});
  a["restore_backup_cmd"] = ordered_json::array({v::backup::to_json(v::backup::BackupRestoreResult{})});
  a["export_report_excel"] = ordered_json::array({v::commands::reports::to_json(v::commands::reports::ReportExportResult{})});
  a["export_report_pdf"] = ordered_json::array({v::commands::reports::to_json(v::commands::reports::ReportExportResult{})});
  return a;
}

}  // namespace

int main() {
  try {
    ordered_json table = vellano::app::command_table_json();
    table["answers"] = answers();
    const std::string out = table.dump(2);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
  } catch (const std::exception& e) {
    vellano::support::log_line(e.what());
    return 1;
  }
}
