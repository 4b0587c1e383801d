import { afterEach, describe, expect, it, vi } from 'vitest';

import { api } from './api';
import notInCore from './not-in-core.json';
import { installBridge } from '../test/fakeBridge';

afterEach(() => {
  delete window.__VELLANO_BRIDGE__;
  vi.useRealTimers();
});

type Method = keyof typeof api;

// method, command, argument keys in order
const TABLE: [Method, string, string[]][] = [
  ['listWeddings', 'list_weddings', ['statusFilter']],
  ['getWedding', 'get_wedding', ['id']],
  ['createWedding', 'create_wedding', ['input']],
  ['updateWedding', 'update_wedding', ['wedding']],
  ['deleteWedding', 'delete_wedding', ['id']],
  ['addWeddingFolder', 'add_wedding_folder', ['weddingId', 'path', 'label']],
  ['getWeddingFolders', 'get_wedding_folders', ['weddingId']],
  ['scanWeddingFolder', 'scan_wedding_folder', ['weddingId']],
  ['getFileIndex', 'get_file_index', ['weddingId']],
  ['deleteFileIndexEntry', 'delete_file_index_entry', ['fileId']],
  ['restoreFileIndexEntry', 'restore_file_index_entry', ['file']],
  ['listSessions', 'list_sessions', []],
  ['getSessionMessages', 'get_session_messages', ['sessionId']],
  ['updateMessage', 'update_message', ['messageId', 'content']],
  ['deleteMessage', 'delete_message', ['messageId']],
  ['deleteSession', 'delete_session', ['sessionId']],
  ['sendSessionMessage', 'send_session_message', ['sessionId', 'content']],
  ['processInboundMessage', 'process_inbound_message', ['channel', 'senderId', 'content']],
  ['getDashboardStats', 'get_dashboard_stats', []],
  ['studioAssistantChat', 'studio_assistant_chat', ['message', 'threadId']],
  ['getStudioAssistantHistory', 'get_studio_assistant_history', ['threadId']],
  ['listAssistantThreads', 'list_assistant_threads_cmd', []],
  ['createAssistantThread', 'create_assistant_thread_cmd', ['title']],
  ['deleteAssistantThread', 'delete_assistant_thread_cmd', ['threadId']],
  ['clearAllAssistantThreads', 'clear_all_assistant_threads_cmd', []],
  ['activateAssistantThread', 'activate_assistant_thread_cmd', ['threadId']],
  ['getActiveAssistantThreadId', 'get_active_assistant_thread_id_cmd', []],
  ['openAssistantPdf', 'open_assistant_pdf_cmd', ['path']],
  ['openAssistantExport', 'open_assistant_export_cmd', ['path']],
  ['getSettings', 'get_settings', []],
  ['saveSettings', 'save_settings', ['settings']],
  ['testSmtp', 'test_smtp', []],
  ['testImap', 'test_imap', []],
  ['testAi', 'test_ai', []],
  ['isOnboardingComplete', 'is_onboarding_complete', []],
  ['getInstallContext', 'get_install_context', []],
  ['installToApplications', 'install_to_applications', []],
  ['completeOnboarding', 'complete_onboarding', []],
  ['resetOnboarding', 'reset_onboarding', []],
  ['setProfileImage', 'set_profile_image', ['sourcePath']],
  ['clearProfileImage', 'clear_profile_image', []],
  ['createDelivery', 'create_delivery', ['weddingId', 'sessionId', 'channel', 'fileIds']],
  ['getDeliveryPreview', 'get_delivery_preview', ['weddingId']],
  ['sendTestDelivery', 'send_test_delivery', ['weddingId', 'fileIds']],
  ['resendDeliveryEmail', 'resend_delivery_email', ['deliveryId']],
  ['refreshDeliveryLink', 'refresh_delivery_link_cmd', ['deliveryId']],
  ['refreshAllDeliveryLinks', 'refresh_all_delivery_links_cmd', []],
  ['listDeliveries', 'list_deliveries', ['weddingId']],
  ['listActivity', 'list_activity', ['limit']],
  ['listAudit', 'list_audit', ['limit']],
  ['writeContactJson', 'write_contact_json', ['weddingId']],
  ['bulkScanWeddings', 'bulk_scan_weddings', []],
  ['listWeddingsMissingContact', 'list_weddings_missing_contact', []],
  ['scanAllFolders', 'scan_all_folders', []],
  ['listWatchedRoots', 'list_watched_roots', []],
  ['addWatchedRoot', 'add_watched_root', ['path']],
  ['discoverWeddingsFromFolders', 'discover_weddings_from_folders', []],
  ['purgeDetachedProjects', 'purge_detached_projects', []],
  ['removeWatchedRoot', 'remove_watched_root', ['id']],
  ['getDiskStatus', 'get_disk_status', []],
  ['getAppVersion', 'get_app_version', []],
  ['getInstallationId', 'get_installation_id', []],
  ['checkAppUpdate', 'check_app_update_cmd', []],
  ['installAppUpdate', 'install_app_update_cmd', ['downloadUrl']],
  ['getWhatsappStatus', 'get_whatsapp_status', []],
  ['startTunnel', 'start_tunnel', []],
  ['stopTunnel', 'stop_tunnel', []],
  ['getTunnelStatus', 'get_tunnel_status', []],
  ['getTunnelTools', 'get_tunnel_tools', []],
  ['exportBackup', 'export_backup_cmd', ['destPath']],
  ['restoreBackup', 'restore_backup_cmd', ['srcPath']],
  ['exportReportExcel', 'export_report_excel', ['reportType', 'destPath']],
  ['exportReportPdf', 'export_report_pdf', ['reportType', 'destPath']],
  ['getGalleryLink', 'get_gallery_link', ['weddingId']],
  ['testWhatsappRelay', 'test_whatsapp_relay', []],
  ['configureWhatsapp', 'configure_whatsapp', ['phoneId', 'token', 'relayUrl', 'relayApiKey']],
];

const TIMEOUTS: [Method, number, string][] = [
  ['getSettings', 10000, 'Ayarlar yüklenemedi (zaman aşımı)'],
  ['testAi', 30000, 'AI testi zaman aşımına uğradı'],
  ['isOnboardingComplete', 10000, 'Uygulama başlatılamadı (zaman aşımı)'],
  ['refreshAllDeliveryLinks', 8000, 'Teslimat linkleri yenilenemedi (zaman aşımı)'],
  ['checkAppUpdate', 12000, 'Güncelleme kontrolü zaman aşımına uğradı'],
  ['installAppUpdate', 180000, 'Güncelleme indirme zaman aşımına uğradı'],
];

const call = (m: Method, args: unknown[]) => (api[m] as (...a: unknown[]) => Promise<unknown>)(...args);

describe('api', () => {
  it('has the 75 methods and the installation identifier', () => {
    expect(Object.keys(api).sort()).toEqual(TABLE.map((r) => r[0]).sort());
  });

  it.each(TABLE)('%s sends %s with its keys', async (method, command, keys) => {
    const b = installBridge(() => 'cevap');
    const values = keys.map((k, i) => `${k}-${i}`);
    await expect(call(method, values)).resolves.toBe('cevap');
    const expected = Object.fromEntries(keys.map((k, i) => [k, values[i]]));
    expect(b.calls).toEqual([{ cmd: command, args: expected }]);
  });

  it.each(TABLE)('%s leaves out what is not given', async (method, command, keys) => {
    const b = installBridge(() => null);
    await call(method, []);
    const expected: Record<string, unknown> = {};
    if (method === 'installAppUpdate') expected.downloadUrl = null;
    if (method === 'createDelivery') expected.channel = 'email';
    expect(b.calls).toEqual([{ cmd: command, args: expected }]);
    expect(keys.length >= Object.keys(expected).length).toBe(true);
  });

  it('leaves out a middle argument not given', async () => {
    const b = installBridge(() => null);
    await api.addWeddingFolder('w1', '/foto');
    expect(b.calls[0].args).toEqual({ weddingId: 'w1', path: '/foto' });
    expect('label' in b.calls[0].args).toBe(false);
  });

  it('rejects with the core error text unchanged', async () => {
    installBridge(() => {
      throw 'Kayıt bulunamadı';
    });
    await expect(api.getWedding('x')).rejects.toBe('Kayıt bulunamadı');
  });

  it.each(TIMEOUTS)('%s gives up after %d ms with its text', async (method, ms, text) => {
    vi.useFakeTimers();
    installBridge(() => new Promise(() => {}));
    const p = call(method, []);
    let settled: unknown = 'açık';
    p.then(
      (v) => (settled = v),
      (e) => (settled = e),
    );
    await vi.advanceTimersByTimeAsync(ms - 1);
    expect(settled).toBe('açık');
    await vi.advanceTimersByTimeAsync(1);
    expect(settled).toBeInstanceOf(Error);
    expect((settled as Error).message).toBe(text);
  });

  it('waits as long as it takes for the other methods', async () => {
    vi.useFakeTimers();
    installBridge(() => new Promise(() => {}));
    const timed = new Set(TIMEOUTS.map((t) => t[0]));
    const states = TABLE.filter((r) => !timed.has(r[0])).map((r) => {
      const state = { method: r[0], settled: false };
      call(r[0], []).then(
        () => (state.settled = true),
        () => (state.settled = true),
      );
      return state;
    });
    await vi.advanceTimersByTimeAsync(600000);
    expect(states.filter((s) => s.settled)).toEqual([]);
  });
});

describe('not-in-core list', () => {
  // Empty once every command the facade sends is in the core.
  it('names facade commands, each once', () => {
    const commands = new Set(TABLE.map((r) => r[1]));
    expect(new Set(notInCore).size).toBe(notInCore.length);
    for (const c of notInCore) expect(commands.has(c)).toBe(true);
  });
});
