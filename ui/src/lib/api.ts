// The command facade: one method per core command, with its argument keys and front-end
// time-out. An argument not given is left out of the argument object (the core reads it as
// absent); a time-out only stops waiting, the command runs on in the core.
import { invokeCommand, withTimeout } from './bridge';
import type {
  AppSettings,
  AutoImportResult,
  BulkScanResult,
  ContactJsonResult,
  CreateWeddingInput,
  Delivery,
  FileIndexEntry,
  Wedding,
  WeddingFolder,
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
  deleteWedding: (id?: string): Promise<unknown> => call<unknown>('delete_wedding', { id }),
  addWeddingFolder: (weddingId?: string, path?: string, label?: string): Promise<WeddingFolder> => call<WeddingFolder>('add_wedding_folder', { weddingId, path, label }),
  getWeddingFolders: (weddingId?: string): Promise<WeddingFolder[]> => call<WeddingFolder[]>('get_wedding_folders', { weddingId }),
  scanWeddingFolder: (weddingId?: string): Promise<unknown> => call<unknown>('scan_wedding_folder', { weddingId }),
  getFileIndex: (weddingId?: string): Promise<FileIndexEntry[]> => call<FileIndexEntry[]>('get_file_index', { weddingId }),
  deleteFileIndexEntry: (fileId?: string): Promise<FileIndexEntry> => call<FileIndexEntry>('delete_file_index_entry', { fileId }),
  restoreFileIndexEntry: (file?: FileIndexEntry): Promise<unknown> => call<unknown>('restore_file_index_entry', { file }),
  listSessions: (): Promise<unknown> => call<unknown>('list_sessions', {}),
  getSessionMessages: (sessionId?: string): Promise<unknown> => call<unknown>('get_session_messages', { sessionId }),
  updateMessage: (messageId?: string, content?: string): Promise<unknown> => call<unknown>('update_message', { messageId, content }),
  deleteMessage: (messageId?: string): Promise<unknown> => call<unknown>('delete_message', { messageId }),
  deleteSession: (sessionId?: string): Promise<unknown> => call<unknown>('delete_session', { sessionId }),
  sendSessionMessage: (sessionId?: string, content?: string): Promise<unknown> => call<unknown>('send_session_message', { sessionId, content }),
  processInboundMessage: (channel?: string, senderId?: string, content?: string): Promise<unknown> => call<unknown>('process_inbound_message', { channel, senderId, content }),
  getDashboardStats: (): Promise<unknown> => call<unknown>('get_dashboard_stats', {}),
  studioAssistantChat: (message?: string, threadId?: string): Promise<unknown> => call<unknown>('studio_assistant_chat', { message, threadId }),
  getStudioAssistantHistory: (threadId?: string): Promise<unknown> => call<unknown>('get_studio_assistant_history', { threadId }),
  listAssistantThreads: (): Promise<unknown> => call<unknown>('list_assistant_threads_cmd', {}),
  createAssistantThread: (title?: string): Promise<unknown> => call<unknown>('create_assistant_thread_cmd', { title }),
  deleteAssistantThread: (threadId?: string): Promise<unknown> => call<unknown>('delete_assistant_thread_cmd', { threadId }),
  clearAllAssistantThreads: (): Promise<unknown> => call<unknown>('clear_all_assistant_threads_cmd', {}),
  activateAssistantThread: (threadId?: string): Promise<unknown> => call<unknown>('activate_assistant_thread_cmd', { threadId }),
  getActiveAssistantThreadId: (): Promise<unknown> => call<unknown>('get_active_assistant_thread_id_cmd', {}),
  openAssistantPdf: (path?: string): Promise<unknown> => call<unknown>('open_assistant_pdf_cmd', { path }),
  openAssistantExport: (path?: string): Promise<unknown> => call<unknown>('open_assistant_export_cmd', { path }),
  getSettings: (): Promise<AppSettings> => withTimeout(call<AppSettings>('get_settings', {}), 10000, 'Ayarlar yüklenemedi (zaman aşımı)'),
  saveSettings: (settings?: AppSettings): Promise<unknown> => call<unknown>('save_settings', { settings }),
  testSmtp: (): Promise<unknown> => call<unknown>('test_smtp', {}),
  testImap: (): Promise<unknown> => call<unknown>('test_imap', {}),
  testAi: (): Promise<unknown> => withTimeout(call<unknown>('test_ai', {}), 30000, 'AI testi zaman aşımına uğradı'),
  isOnboardingComplete: (): Promise<boolean> => withTimeout(call<boolean>('is_onboarding_complete', {}), 10000, 'Uygulama başlatılamadı (zaman aşımı)'),
  getInstallContext: (): Promise<unknown> => call<unknown>('get_install_context', {}),
  installToApplications: (): Promise<unknown> => call<unknown>('install_to_applications', {}),
  completeOnboarding: (): Promise<unknown> => call<unknown>('complete_onboarding', {}),
  resetOnboarding: (): Promise<unknown> => call<unknown>('reset_onboarding', {}),
  setProfileImage: (sourcePath?: string): Promise<unknown> => call<unknown>('set_profile_image', { sourcePath }),
  clearProfileImage: (): Promise<unknown> => call<unknown>('clear_profile_image', {}),
  createDelivery: (weddingId?: string, sessionId?: string, channel: string = 'email', fileIds?: string[]): Promise<unknown> => call<unknown>('create_delivery', { weddingId, sessionId, channel, fileIds }),
  getDeliveryPreview: (weddingId?: string): Promise<unknown> => call<unknown>('get_delivery_preview', { weddingId }),
  sendTestDelivery: (weddingId?: string, fileIds?: string[]): Promise<unknown> => call<unknown>('send_test_delivery', { weddingId, fileIds }),
  resendDeliveryEmail: (deliveryId?: string): Promise<unknown> => call<unknown>('resend_delivery_email', { deliveryId }),
  refreshDeliveryLink: (deliveryId?: string): Promise<Delivery> => call<Delivery>('refresh_delivery_link_cmd', { deliveryId }),
  refreshAllDeliveryLinks: (): Promise<unknown> => withTimeout(call<unknown>('refresh_all_delivery_links_cmd', {}), 8000, 'Teslimat linkleri yenilenemedi (zaman aşımı)'),
  listDeliveries: (weddingId?: string): Promise<Delivery[]> => call<Delivery[]>('list_deliveries', { weddingId }),
  listActivity: (limit?: number): Promise<unknown> => call<unknown>('list_activity', { limit }),
  listAudit: (limit?: number): Promise<unknown> => call<unknown>('list_audit', { limit }),
  writeContactJson: (weddingId?: string): Promise<ContactJsonResult> => call<ContactJsonResult>('write_contact_json', { weddingId }),
  bulkScanWeddings: (): Promise<BulkScanResult> => call<BulkScanResult>('bulk_scan_weddings', {}),
  listWeddingsMissingContact: (): Promise<Wedding[]> => call<Wedding[]>('list_weddings_missing_contact', {}),
  scanAllFolders: (): Promise<unknown> => call<unknown>('scan_all_folders', {}),
  listWatchedRoots: (): Promise<unknown> => call<unknown>('list_watched_roots', {}),
  addWatchedRoot: (path?: string): Promise<unknown> => call<unknown>('add_watched_root', { path }),
  discoverWeddingsFromFolders: (): Promise<AutoImportResult> => call<AutoImportResult>('discover_weddings_from_folders', {}),
  purgeDetachedProjects: (): Promise<unknown> => call<unknown>('purge_detached_projects', {}),
  removeWatchedRoot: (id?: string): Promise<unknown> => call<unknown>('remove_watched_root', { id }),
  getDiskStatus: (): Promise<unknown> => call<unknown>('get_disk_status', {}),
  getAppVersion: (): Promise<string> => call<string>('get_app_version', {}),
  checkAppUpdate: (): Promise<unknown> => withTimeout(call<unknown>('check_app_update_cmd', {}), 12000, 'Güncelleme kontrolü zaman aşımına uğradı'),
  installAppUpdate: (downloadUrl?: string | null): Promise<unknown> => withTimeout(call<unknown>('install_app_update_cmd', { downloadUrl: downloadUrl ?? null }), 180000, 'Güncelleme indirme zaman aşımına uğradı'),
  getWhatsappStatus: (): Promise<unknown> => call<unknown>('get_whatsapp_status', {}),
  startTunnel: (): Promise<unknown> => call<unknown>('start_tunnel', {}),
  stopTunnel: (): Promise<unknown> => call<unknown>('stop_tunnel', {}),
  getTunnelStatus: (): Promise<unknown> => call<unknown>('get_tunnel_status', {}),
  getTunnelTools: (): Promise<unknown> => call<unknown>('get_tunnel_tools', {}),
  exportBackup: (destPath?: string): Promise<unknown> => call<unknown>('export_backup_cmd', { destPath }),
  restoreBackup: (srcPath?: string): Promise<unknown> => call<unknown>('restore_backup_cmd', { srcPath }),
  exportReportExcel: (reportType?: string, destPath?: string): Promise<unknown> => call<unknown>('export_report_excel', { reportType, destPath }),
  exportReportPdf: (reportType?: string, destPath?: string): Promise<unknown> => call<unknown>('export_report_pdf', { reportType, destPath }),
  getGalleryLink: (weddingId?: string): Promise<unknown> => call<unknown>('get_gallery_link', { weddingId }),
  testWhatsappRelay: (): Promise<unknown> => call<unknown>('test_whatsapp_relay', {}),
  configureWhatsapp: (phoneId?: string, token?: string, relayUrl?: string, relayApiKey?: string): Promise<unknown> => call<unknown>('configure_whatsapp', { phoneId, token, relayUrl, relayApiKey }),
};

export type Api = typeof api;
