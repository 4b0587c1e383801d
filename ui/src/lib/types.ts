// The core's records as the front end reads them (field names are the core's). Each type
// takes exactly what the core sends: the contract test hands the core's own JSON forms of
// its records to the compiler as values of these types.

export interface Wedding {
  id: string;
  date: string;
  time?: string | null;
  venue: string;
  hall?: string | null;
  bride_name?: string | null;
  groom_name?: string | null;
  email_primary: string;
  phone_primary: string;
  email_secondary?: string | null;
  phone_secondary?: string | null;
  status: string;
  created_at?: string;
  updated_at?: string;
  file_count?: number | null;
  photo_count?: number | null;
  video_count?: number | null;
  total_size_bytes?: number | null;
}

export interface CreateWeddingInput {
  date: string;
  time?: string;
  venue: string;
  hall?: string;
  bride_name?: string;
  groom_name?: string;
  email_primary: string;
  phone_primary: string;
  folder_path?: string;
  folder_label?: string;
}

export interface WeddingFolder {
  id: string;
  wedding_id?: string;
  path: string;
  label?: string | null;
  last_scan?: string | null;
  accessible: boolean;
}

export interface FileIndexEntry {
  id: string;
  wedding_id?: string;
  full_path: string;
  filename: string;
  extension?: string | null;
  size_bytes: number;
  file_type: string;
  indexed_at?: string;
}

export interface Delivery {
  id: string;
  wedding_id: string;
  session_id?: string | null;
  channel?: string | null;
  file_count?: number | null;
  zip_size?: number | null;
  link_url?: string | null;
  status: string;
  error_msg?: string | null;
  created_at: string;
  completed_at?: string | null;
  downloaded_at?: string | null;
  download_count?: number | null;
  link_expires_at?: string | null;
  reminder_sent_at?: string | null;
  email_sent_at?: string | null;
  email_error?: string | null;
  zip_path?: string | null;
  download_filename?: string | null;
  // How the files are packed for the customer, as the core names it.
  packaging?: string | null;
  // The chosen files' ids as the core keeps them (text); null when nothing was chosen.
  selected_file_ids?: string | null;
}

// What a folder scan found (scan_wedding_folder, scan_all_folders).
export interface ScanResult {
  wedding_id: string;
  files_found: number;
  photos: number;
  videos: number;
  total_bytes: number;
  inaccessible_paths: string[];
}

export interface AutoImportResult {
  discovered: number;
  updated: number;
  skipped: number;
  folders_scanned: number;
  discovered_ids: string[];
}

export interface BulkScanResult {
  discovered: number;
  scanned: number;
  total_files: number;
  discovered_ids: string[];
}

export interface ContactJsonResult {
  path: string;
  folder_label?: string | null;
}

export type AppSettings = Record<string, unknown> & { dark_mode?: boolean; workspace_preset?: string };

// What the WhatsApp account says of itself (get_whatsapp_status, configure_whatsapp).
export interface WhatsappStatus {
  configured: boolean;
  connected: boolean;
  phone_id: string;
  message: string;
}

// Which tunnel programs this machine has (get_tunnel_tools).
export interface TunnelTools {
  cloudflaredInstalled: boolean;
  ngrokInstalled: boolean;
  boreInstalled: boolean;
}

// The answer to an inbound message (process_inbound_message).
export interface ProcessMessageResult {
  session_id: string;
  reply: string;
  state: string;
  wedding_id: string | null;
  delivery_id: string | null;
  // Never filled in by the core: a code is only ever sent to the customer.
  dev_otp: null;
}

// What saving the settings set off (save_settings).
export interface SettingsSaveResult {
  workspace_reset: boolean;
  tunnel_restarted: boolean;
}

// Whether the program runs from outside the applications folder (get_install_context).
export interface InstallContext {
  needs_install: boolean;
  source: string;
  bundle_path: string;
}

// The update service's answer (check_app_update_cmd).
export interface AppUpdateInfo {
  current_version: string;
  latest_version: string;
  notes: string;
  download_url: string;
  available: boolean;
}

// Opening an exported assistant file (open_assistant_export_cmd, open_assistant_pdf_cmd).
export interface AssistantOpenResult {
  opened: boolean;
  message: string | null;
}

export interface BackupExportResult {
  path: string;
  size_bytes: number;
}

export interface BackupRestoreResult {
  needs_restart: boolean;
  message: string;
}
