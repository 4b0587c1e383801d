// The command facade: one method per core command, with its argument keys and front-end
// time-out. An argument not given is left out of the argument object (the core reads it as
// absent); a time-out only stops waiting, the command runs on in the core.
import { invokeCommand, withTimeout } from './bridge';
import type { AssistantMessage, AssistantThread } from './assistant';
import type { TunnelStatus } from './banners';
import type { DashboardStats, Message, MessageSession } from './conversations';
import type { DeliveryPreview, SendDeliveryResult } from './delivery';
import type { ActivityEntry, AuditEntry, DiskStatus, ReportExport, RootRemoval, WatchedRoot } from './records';
import type {
  AppSettings,
  AppUpdateInfo,
  AssistantOpenResult,
  AutoImportResult,
  BackupExportResult,
  BackupRestoreResult,
  BulkScanResult,
  ContactJsonResult,
  CreateWeddingInput,
  Delivery,
  FileIndexEntry,
  InstallContext,
  ProcessMessageResult,
  ScanResult,
  SettingsSaveResult,
  TunnelTools,
  Wedding,
  WeddingFolder,
  WhatsappStatus,
} from './types';

// Drops the keys whose value was not given.
function call<T>(command: string, args: Record<string, unknown>): Promise<T> {
  const present: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) {
    if (value !== undefined) present[key] = value;
  }
  return invokeCommand<T>(command, present);
}

export const api = {
  listWeddings: (statusFilter?: string): Promise<Wedding[]> => call<Wedding[]>('list_weddings', { statusFilter }),
  getWedding: (id?: string): Promise<Wedding> => call<Wedding>('get_wedding', { id }),
  createWedding: (input?: CreateWeddingInput): Promise<Wedding> => call<Wedding>('create_wedding', { input }),
  updateWedding: (wedding?: Wedding): Promise<Wedding> => call<Wedding>('update_wedding', { wedding }),
  deleteWedding: (id?: string): Promise<null> => call<null>('delete_wedding', { id }),
  addWeddingFolder: (weddingId?: string, path?: string, label?: string): Promise<WeddingFolder> => call<WeddingFolder>('add_wedding_folder', { weddingId, path, label }),
  getWeddingFolders: (weddingId?: string): Promise<WeddingFolder[]> => call<WeddingFolder[]>('get_wedding_folders', { weddingId }),
  scanWeddingFolder: (weddingId?: string): Promise<ScanResult> => call<ScanResult>('scan_wedding_folder', { weddingId }),
  getFileIndex: (weddingId?: string): Promise<FileIndexEntry[]> => call<FileIndexEntry[]>('get_file_index', { weddingId }),
  deleteFileIndexEntry: (fileId?: string): Promise<null> => call<null>('delete_file_index_entry', { fileId }),
  restoreFileIndexEntry: (file?: FileIndexEntry): Promise<null> => call<null>('restore_file_index_entry', { file }),
  listSessions: (): Promise<MessageSession[]> => call<MessageSession[]>('list_sessions', {}),
  getSessionMessages: (sessionId?: string): Promise<Message[]> => call<Message[]>('get_session_messages', { sessionId }),
  updateMessage: (messageId?: string, content?: string): Promise<null> => call<null>('update_message', { messageId, content }),
  deleteMessage: (messageId?: string): Promise<null> => call<null>('delete_message', { messageId }),
  deleteSession: (sessionId?: string): Promise<null> => call<null>('delete_session', { sessionId }),
  sendSessionMessage: (sessionId?: string, content?: string): Promise<null> => call<null>('send_session_message', { sessionId, content }),
  processInboundMessage: (channel?: string, senderId?: string, content?: string): Promise<ProcessMessageResult> => call<ProcessMessageResult>('process_inbound_message', { channel, senderId, content }),
  getDashboardStats: (): Promise<DashboardStats> => call<DashboardStats>('get_dashboard_stats', {}),
  studioAssistantChat: (message?: string, threadId?: string): Promise<string> => call<string>('studio_assistant_chat', { message, threadId }),
  getStudioAssistantHistory: (threadId?: string): Promise<AssistantMessage[]> => call<AssistantMessage[]>('get_studio_assistant_history', { threadId }),
  listAssistantThreads: (): Promise<AssistantThread[]> => call<AssistantThread[]>('list_assistant_threads_cmd', {}),
  createAssistantThread: (title?: string): Promise<AssistantThread> => call<AssistantThread>('create_assistant_thread_cmd', { title }),
  deleteAssistantThread: (threadId?: string): Promise<null> => call<null>('delete_assistant_thread_cmd', { threadId }),
  clearAllAssistantThreads: (): Promise<null> => call<null>('clear_all_assistant_threads_cmd', {}),
  activateAssistantThread: (threadId?: string): Promise<null> => call<null>('activate_assistant_thread_cmd', { threadId }),
  getActiveAssistantThreadId: (): Promise<string | null> => call<string | null>('get_active_assistant_thread_id_cmd', {}),
  openAssistantPdf: (path?: string): Promise<AssistantOpenResult> => call<AssistantOpenResult>('open_assistant_pdf_cmd', { path }),
  openAssistantExport: (path?: string): Promise<AssistantOpenResult> => call<AssistantOpenResult>('open_assistant_export_cmd', { path }),
  getSettings: (): Promise<AppSettings> => withTimeout(call<AppSettings>('get_settings', {}), 10000, 'Ayarlar yüklenemedi (zaman aşımı)'),
  saveSettings: (settings?: AppSettings): Promise<SettingsSaveResult> => call<SettingsSaveResult>('save_settings', { settings }),
  testSmtp: (): Promise<string> => call<string>('test_smtp', {}),
  testImap: (): Promise<string> => call<string>('test_imap', {}),
  testAi: (): Promise<string> => withTimeout(call<string>('test_ai', {}), 30000, 'AI testi zaman aşımına uğradı'),
  isOnboardingComplete: (): Promise<boolean> => withTimeout(call<boolean>('is_onboarding_complete', {}), 10000, 'Uygulama başlatılamadı (zaman aşımı)'),
  getInstallContext: (): Promise<InstallContext> => call<InstallContext>('get_install_context', {}),
  installToApplications: (): Promise<null> => call<null>('install_to_applications', {}),
  completeOnboarding: (): Promise<null> => call<null>('complete_onboarding', {}),
  resetOnboarding: (): Promise<null> => call<null>('reset_onboarding', {}),
  setProfileImage: (sourcePath?: string): Promise<string> => call<string>('set_profile_image', { sourcePath }),
  clearProfileImage: (): Promise<null> => call<null>('clear_profile_image', {}),
  createDelivery: (weddingId?: string, sessionId?: string, channel: string = 'email', fileIds?: string[]): Promise<Delivery> => call<Delivery>('create_delivery', { weddingId, sessionId, channel, fileIds }),
  getDeliveryPreview: (weddingId?: string): Promise<DeliveryPreview> => call<DeliveryPreview>('get_delivery_preview', { weddingId }),
  sendTestDelivery: (weddingId?: string, fileIds?: string[]): Promise<SendDeliveryResult> => call<SendDeliveryResult>('send_test_delivery', { weddingId, fileIds }),
  resendDeliveryEmail: (deliveryId?: string): Promise<null> => call<null>('resend_delivery_email', { deliveryId }),
  refreshDeliveryLink: (deliveryId?: string): Promise<Delivery> => call<Delivery>('refresh_delivery_link_cmd', { deliveryId }),
  refreshAllDeliveryLinks: (): Promise<number> => withTimeout(call<number>('refresh_all_delivery_links_cmd', {}), 8000, 'Teslimat linkleri yenilenemedi (zaman aşımı)'),
  listDeliveries: (weddingId?: string): Promise<Delivery[]> => call<Delivery[]>('list_deliveries', { weddingId }),
  listActivity: (limit?: number): Promise<ActivityEntry[]> => call<ActivityEntry[]>('list_activity', { limit }),
  listAudit: (limit?: number): Promise<AuditEntry[]> => call<AuditEntry[]>('list_audit', { limit }),
  writeContactJson: (weddingId?: string): Promise<ContactJsonResult> => call<ContactJsonResult>('write_contact_json', { weddingId }),
  bulkScanWeddings: (): Promise<BulkScanResult> => call<BulkScanResult>('bulk_scan_weddings', {}),
  listWeddingsMissingContact: (): Promise<Wedding[]> => call<Wedding[]>('list_weddings_missing_contact', {}),
  scanAllFolders: (): Promise<ScanResult[]> => call<ScanResult[]>('scan_all_folders', {}),
  listWatchedRoots: (): Promise<WatchedRoot[]> => call<WatchedRoot[]>('list_watched_roots', {}),
  addWatchedRoot: (path?: string): Promise<WatchedRoot> => call<WatchedRoot>('add_watched_root', { path }),
  discoverWeddingsFromFolders: (): Promise<AutoImportResult> => call<AutoImportResult>('discover_weddings_from_folders', {}),
  purgeDetachedProjects: (): Promise<number> => call<number>('purge_detached_projects', {}),
  removeWatchedRoot: (id?: string): Promise<RootRemoval> => call<RootRemoval>('remove_watched_root', { id }),
  getDiskStatus: (): Promise<DiskStatus[]> => call<DiskStatus[]>('get_disk_status', {}),
  getAppVersion: (): Promise<string> => call<string>('get_app_version', {}),
  getInstallationId: (): Promise<string> => call<string>('get_installation_id', {}),
  checkAppUpdate: (): Promise<AppUpdateInfo> => withTimeout(call<AppUpdateInfo>('check_app_update_cmd', {}), 12000, 'Güncelleme kontrolü zaman aşımına uğradı'),
  installAppUpdate: (downloadUrl?: string | null): Promise<string> => withTimeout(call<string>('install_app_update_cmd', { downloadUrl: downloadUrl ?? null }), 180000, 'Güncelleme indirme zaman aşımına uğradı'),
  getWhatsappStatus: (): Promise<WhatsappStatus> => call<WhatsappStatus>('get_whatsapp_status', {}),
  startTunnel: (): Promise<TunnelStatus> => call<TunnelStatus>('start_tunnel', {}),
  stopTunnel: (): Promise<TunnelStatus> => call<TunnelStatus>('stop_tunnel', {}),
  getTunnelStatus: (): Promise<TunnelStatus> => call<TunnelStatus>('get_tunnel_status', {}),
  getTunnelTools: (): Promise<TunnelTools> => call<TunnelTools>('get_tunnel_tools', {}),
  exportBackup: (destPath?: string): Promise<BackupExportResult> => call<BackupExportResult>('export_backup_cmd', { destPath }),
  restoreBackup: (srcPath?: string): Promise<BackupRestoreResult> => call<BackupRestoreResult>('restore_backup_cmd', { srcPath }),
  exportReportExcel: (reportType?: string, destPath?: string): Promise<ReportExport> => call<ReportExport>('export_report_excel', { reportType, destPath }),
  exportReportPdf: (reportType?: string, destPath?: string): Promise<ReportExport> => call<ReportExport>('export_report_pdf', { reportType, destPath }),
  getGalleryLink: (weddingId?: string): Promise<string> => call<string>('get_gallery_link', { weddingId }),
  testWhatsappRelay: (): Promise<string> => call<string>('test_whatsapp_relay', {}),
  configureWhatsapp: (phoneId?: string, token?: string, relayUrl?: string, relayApiKey?: string): Promise<WhatsappStatus> => call<WhatsappStatus>('configure_whatsapp', { phoneId, token, relayUrl, relayApiKey }),
};

export type Api = typeof api;
