// Where the keyboard goes once the control it stood on is gone: the row that takes a
// removed row's place (the list's heading when none is left), a restored row, a button
// switched off while its chooser or its restore ran, and the input of a thread just made.
// jsdom keeps the focus on a control that is switched off or covered by a native
// chooser; the browser does not, so the bridge here drops it as the browser would.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import type { ReactNode } from 'react';
import { MemoryRouter, Route, Routes } from 'react-router';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { ToastProvider } from '../components/Toasts';
import { WorkspaceProvider } from '../components/Workspace';
import { messageDeletions, sessionDeletions, type Message, type MessageSession } from '../lib/conversations';
import type { FileIndexEntry, Wedding } from '../lib/types';
import { AssistantScreen } from '../screens/Assistant';
import { ConversationsScreen } from '../screens/Conversations';
import { DashboardScreen } from '../screens/Dashboard';
import { DisksScreen } from '../screens/Disks';
import { JobListScreen } from '../screens/JobList';
import { JobPage } from '../screens/JobPage';
import { SettingsScreen } from '../screens/Settings';
import { installBridge, type Handler } from './fakeBridge';

const flush = () => act(async () => {});

beforeEach(() => {
  window.__VELLANO_UNWINDOWED__ = true;
});

afterEach(() => {
  cleanup();
  sessionDeletions.flush();
  messageDeletions.flush();
  delete window.__VELLANO_BRIDGE__;
  delete window.__VELLANO_UNWINDOWED__;
});

function renderAt(at: string, routes: ReactNode) {
  return render(
    <ToastProvider>
      <WorkspaceProvider>
        <MemoryRouter initialEntries={[at]}>
          <Routes>{routes}</Routes>
        </MemoryRouter>
      </WorkspaceProvider>
    </ToastProvider>,
  );
}

// The browser's loss of focus: what a switched-off control or a native window does.
const dropFocus = () => (document.activeElement as HTMLElement | null)?.blur();

const active = () => document.activeElement as HTMLElement | null;
// The `data-id` of the row of this test id that holds the keyboard, or null.
const focusedRow = (testId: string) => active()?.closest<HTMLElement>(`[data-testid="${testId}"]`)?.dataset.id ?? null;

async function confirmIn(label: string) {
  const dialog = await screen.findByRole('dialog');
  fireEvent.click(within(dialog).getByRole('button', { name: label }));
  await flush();
}

const SESSIONS: MessageSession[] = ['s1', 's2', 's3'].map((id, i) => ({
  id,
  channel: 'email',
  sender_id: ['ayse.yilmaz@gmail.com', 'mehmet.kaya@hotmail.com', 'zeynep_demir@yahoo.com'][i],
  state: 'IDLE',
}));

const MESSAGES: Message[] = [
  { id: 'm1', direction: 'inbound', content: 'merhaba fotolar ne zaman hazir olur', created_at: '2026-05-02T10:00:00+03:00' },
  { id: 'm2', direction: 'outbound', content: 'Bu hafta içinde gönderiyoruz.', created_at: '2026-05-02T10:05:00+03:00' },
  { id: 'm3', direction: 'inbound', content: 'tesekkurler', created_at: '2026-05-02T10:07:00+03:00' },
];

function conversationBridge(extra: Handler = () => undefined) {
  return installBridge((cmd, args) => {
    const e = extra(cmd, args);
    if (e !== undefined) return e;
    switch (cmd) {
      case 'get_settings':
        return { workspace_preset: 'wedding' };
      case 'list_sessions':
        return SESSIONS;
      case 'get_session_messages':
        return MESSAGES;
      case 'get_dashboard_stats':
        return { pending_messages: 0, recent_sessions: SESSIONS };
      case 'list_weddings':
        return [];
      default:
        return null;
    }
  });
}

// The two lists of conversations: each deletion leaves the keyboard on the row that took
// the deleted one's place, the one before it when it was the last, and the list's heading
// once the list is empty.
const SESSION_LISTS = [
  { name: 'the conversations screen', at: '/messages', element: <ConversationsScreen />, row: 'session-row', heading: 'Mesajlar' },
  { name: 'the dashboard', at: '/', element: <DashboardScreen />, row: 'recent-session', heading: 'Son Mesajlar' },
] as const;

describe.each(SESSION_LISTS)('deleting conversations on $name', ({ at, element, row, heading }) => {
  const deleteRow = async (id: string) => {
    const target = (await screen.findAllByTestId(row)).find((r) => r.dataset.id === id)!;
    within(target).getByRole('button', { name: 'Konuşmayı sil' }).focus();
    fireEvent.click(within(target).getByRole('button', { name: 'Konuşmayı sil' }));
    await confirmIn('Sil');
  };

  it('moves the keyboard to the next row, then the one before, then the heading', async () => {
    conversationBridge();
    renderAt(at, <Route path={at} element={element} />);
    await deleteRow('s2');
    expect(focusedRow(row)).toBe('s3');
    await deleteRow('s3');
    expect(focusedRow(row)).toBe('s1');
    await deleteRow('s1');
    expect(active()).toBe(screen.getByRole('heading', { name: heading }));
  });

  it('gives the keyboard to a conversation brought back by «Geri al»', async () => {
    conversationBridge();
    renderAt(at, <Route path={at} element={element} />);
    await deleteRow('s1');
    expect(focusedRow(row)).toBe('s2');
    const undo = screen.getByRole('button', { name: 'Geri al' });
    undo.focus();
    fireEvent.click(undo);
    await flush();
    expect(focusedRow(row)).toBe('s1');
  });
});

// The messages of one conversation, on the conversations screen and unfolded on the
// dashboard: the next message, the one before, then the conversation's own header.
const MESSAGE_LISTS = [
  {
    name: 'the conversations screen',
    at: '/messages',
    element: <ConversationsScreen />,
    open: () => fireEvent.click(screen.getByText('ayse.yilmaz@gmail.com')),
    header: () => screen.getByTestId('open-sender'),
  },
  {
    name: 'the dashboard',
    at: '/',
    element: <DashboardScreen />,
    open: () => fireEvent.click(screen.getByText('ayse.yilmaz@gmail.com').closest('button')!),
    header: () => screen.getByText('ayse.yilmaz@gmail.com').closest('button')!,
  },
] as const;

describe.each(MESSAGE_LISTS)('deleting messages on $name', ({ at, element, open, header }) => {
  it('moves the keyboard to the next message, then the one before, then the conversation', async () => {
    conversationBridge();
    renderAt(at, <Route path={at} element={element} />);
    await screen.findByText('ayse.yilmaz@gmail.com');
    open();
    await screen.findByText('tesekkurler');
    const deleteMessage = async (id: string) => {
      const target = screen.getAllByTestId('message').find((m) => m.dataset.id === id)!;
      fireEvent.click(within(target).getByRole('button', { name: 'Mesajı sil' }));
      await confirmIn('Sil');
    };
    await deleteMessage('m2');
    expect(focusedRow('message')).toBe('m3');
    await deleteMessage('m3');
    expect(focusedRow('message')).toBe('m1');
    await deleteMessage('m1');
    expect(active()).toBe(header());
  });
});

const JOB: Wedding = {
  id: 'w1',
  date: '2026-06-06',
  venue: 'Kösk Bahçe',
  bride_name: 'Elif',
  groom_name: 'Burak',
  email_primary: 'elif.burak@gmail.com',
  phone_primary: '05321234567',
  status: 'ready',
};

// Removals wait in a table of the page's life: each case names its files its own way.
const file = (n: number, camera = 'DSC'): FileIndexEntry => {
  const name = `${camera}_${String(n).padStart(4, '0')}.jpg`;
  return { id: `id-${name}`, filename: name, full_path: `/arsiv/2026_06_06 Elif Burak/${name}`, size_bytes: 4_200_000, file_type: 'photo', extension: 'jpg' };
};

function jobBridge(files: FileIndexEntry[], jobs: Wedding[] = [], shown: Wedding = JOB) {
  return installBridge((cmd) => {
    switch (cmd) {
      case 'get_settings':
        return { workspace_preset: 'wedding' };
      case 'get_wedding':
        return shown;
      case 'get_wedding_folders':
        return [{ id: 'f1', path: '/arsiv/2026_06_06 Elif Burak', label: 'Ana klasör', accessible: true }];
      case 'get_file_index':
        return files.slice();
      case 'list_deliveries':
        return [];
      case 'list_weddings':
        return jobs;
      default:
        return null;
    }
  });
}

describe('removing files from a job', () => {
  const removeTile = async (name: string) => {
    const tile = screen.getAllByTestId('file-tile').find((t) => within(t).queryByTitle(name))!;
    fireEvent.click(within(tile).getByRole('button', { name: 'Kaldır' }));
    await confirmIn('Kaldır');
  };

  it('moves the keyboard to the next tile, then the one before, then the files tab', async () => {
    jobBridge([1, 2, 3].map((n) => file(n)));
    renderAt('/weddings/w1', <Route path="/weddings/:id" element={<JobPage />} />);
    fireEvent.click(await screen.findByRole('tab', { name: 'Dosyalar (3)' }));
    await removeTile('DSC_0002.jpg');
    expect(focusedRow('file-tile')).toBe('id-DSC_0003.jpg');
    await removeTile('DSC_0003.jpg');
    expect(focusedRow('file-tile')).toBe('id-DSC_0001.jpg');
    await removeTile('DSC_0001.jpg');
    expect(active()).toBe(screen.getByRole('tab', { name: 'Dosyalar (0)' }));
    // «Geri al» brings the last one back, and the keyboard with it.
    const undo = screen.getAllByRole('button', { name: 'Geri al' }).at(-1)!;
    undo.focus();
    fireEvent.click(undo);
    await flush();
    expect(focusedRow('file-tile')).toBe('id-DSC_0001.jpg');
  });

  it('follows the file into the page before when its page empties', async () => {
    // 49 files: the 49th alone on page 2.
    jobBridge(Array.from({ length: 49 }, (_, i) => file(i + 1, 'IMG')));
    renderAt('/weddings/w1', <Route path="/weddings/:id" element={<JobPage />} />);
    fireEvent.click(await screen.findByRole('tab', { name: 'Dosyalar (49)' }));
    fireEvent.click(screen.getByRole('button', { name: /Sonraki/ }));
    await removeTile('IMG_0049.jpg');
    expect(screen.queryByTestId('files-page')).toBeNull();
    expect(focusedRow('file-tile')).toBe('id-IMG_0048.jpg');
  });
});

describe('deleting a job', () => {
  const job = (id: string, date: string, bride: string): Wedding => ({ ...JOB, id, date, bride_name: bride });
  // The list after the deletion, newest first, and the card that takes the keyboard.
  const CASES = [
    { name: 'a job in the middle: the next older one', date: '2026-06-06', rest: [job('a', '2026-06-13', 'Ayşe'), job('c', '2026-05-30', 'Zeynep')], card: 'c' },
    { name: 'the oldest job: the one before it', date: '2026-05-23', rest: [job('a', '2026-06-13', 'Ayşe'), job('c', '2026-05-30', 'Zeynep')], card: 'c' },
    { name: 'a job on a day another shares: that one', date: '2026-05-30', rest: [job('a', '2026-06-13', 'Ayşe'), job('c', '2026-05-30', 'Zeynep')], card: 'c' },
    { name: 'the newest job: the next one', date: '2026-07-04', rest: [job('a', '2026-06-13', 'Ayşe'), job('c', '2026-05-30', 'Zeynep')], card: 'a' },
    { name: 'the only job: the list heading', date: '2026-06-06', rest: [], card: null },
  ];

  it.each(CASES)('$name', async ({ date, rest, card }) => {
    const b = jobBridge([], rest, { ...JOB, date });
    renderAt(
      '/weddings/w1',
      <>
        <Route path="/weddings/:id" element={<JobPage />} />
        <Route path="/weddings" element={<JobListScreen />} />
      </>,
    );
    fireEvent.click(await screen.findByRole('button', { name: 'Sil' }));
    await confirmIn('Sil');
    await waitFor(() => expect(b.of('list_weddings')).toHaveLength(1));
    await flush();
    if (card === null) expect(active()).toBe(screen.getByRole('heading', { name: 'Düğünler' }));
    else await waitFor(() => expect(focusedRow('job-card')).toBe(card));
  });
});

describe('the disks screen', () => {
  const ROOTS = [
    { id: 'r1', path: '/media/arsiv/Dugunler_2025', added_at: '2026-01-10T10:00:00+03:00' },
    { id: 'r2', path: '/media/yedek/Dugunler_2026', added_at: '2026-03-02T10:00:00+03:00' },
  ];

  function disksBridge(chooser: () => unknown) {
    let roots = ROOTS.slice();
    return installBridge((cmd, args) => {
      switch (cmd) {
        case 'get_settings':
          return { workspace_preset: 'wedding' };
        case 'list_watched_roots':
          return roots.slice();
        case 'get_disk_status':
          return roots.map((r) => ({ id: r.id, path: r.path, disk_type: 'watched_root', accessible: true }));
        case 'remove_watched_root':
          roots = roots.filter((r) => r.id !== args.id);
          return { removed_projects: 0 };
        case 'plugin:dialog|message':
          dropFocus();
          return 'Kaldır';
        case 'plugin:dialog|open':
          dropFocus();
          return chooser();
        case 'add_watched_root':
          return { id: 'r3', path: args.path, added_at: '2026-05-01T10:00:00+03:00' };
        case 'discover_weddings_from_folders':
          return { discovered: 0, updated: 0, skipped: 0, folders_scanned: 0, discovered_ids: [] };
        default:
          return null;
      }
    });
  }

  it('gives the keyboard to the next root after a removal, then to the heading', async () => {
    disksBridge(() => null);
    renderAt('/disks', <Route path="/disks" element={<DisksScreen />} />);
    const removeRoot = async (id: string) => {
      const row = (await screen.findAllByTestId('watched-root')).find((r) => r.dataset.id === id)!;
      const button = within(row).getByRole('button', { name: 'İzlemeyi kaldır' });
      button.focus();
      fireEvent.click(button);
      await waitFor(() => expect(screen.queryAllByTestId('watched-root').some((r) => r.dataset.id === id)).toBe(false));
      await flush();
    };
    await removeRoot('r1');
    expect(focusedRow('watched-root')).toBe('r2');
    await removeRoot('r2');
    expect(active()).toBe(screen.getByRole('heading', { name: 'İzlenen Kök Klasörler' }));
  });

  it.each([
    ['cancelled', () => null],
    ['answered', () => '/media/yeni/Arsiv'],
  ])('gives «Klasör Ekle» the keyboard back once its chooser is %s', async (_, chooser) => {
    const b = disksBridge(chooser);
    renderAt('/disks', <Route path="/disks" element={<DisksScreen />} />);
    const add = await screen.findByRole('button', { name: 'Klasör Ekle' });
    add.focus();
    fireEvent.click(add);
    await waitFor(() => expect(b.of('plugin:dialog|open')).toHaveLength(1));
    await waitFor(() => expect(screen.getByRole('button', { name: 'Klasör Ekle' })).toHaveProperty('disabled', false));
    await flush();
    expect(active()).toBe(screen.getByRole('button', { name: 'Klasör Ekle' }));
  });
});

describe('restoring a backup', () => {
  it('gives «Geri Yükle» the keyboard back once the restore is over', async () => {
    const b = installBridge((cmd) => {
      switch (cmd) {
        case 'get_settings':
          return { workspace_preset: 'wedding', photographer_name: 'Örnek Stüdyo' };
        case 'plugin:dialog|open':
          return '/home/studyo/Yedekler/vellano-yedek.zip';
        case 'plugin:dialog|message':
          return 'Geri Yükle';
        case 'restore_backup_cmd':
          // The switched-off button loses the keyboard while the restore runs.
          dropFocus();
          return { needs_restart: false, message: 'Yedek geri yüklendi' };
        default:
          return null;
      }
    });
    renderAt('/settings', <Route path="/settings" element={<SettingsScreen />} />);
    const restore = await screen.findByRole('button', { name: 'Geri Yükle' });
    restore.focus();
    fireEvent.click(restore);
    expect(await screen.findByText('Yedek geri yüklendi')).toBeTruthy();
    await waitFor(() => expect(b.of('restore_backup_cmd')).toHaveLength(1));
    await flush();
    expect(active()).toBe(screen.getByRole('button', { name: 'Geri Yükle' }));
  });
});

describe('«Yeni sohbet» on the assistant screen', () => {
  // Both buttons: the one over the thread and the one of the empty screen.
  const BUTTONS = [
    ['the header button', 0],
    ['the empty screen button', 1],
  ] as const;

  it.each(BUTTONS)('%s hands the keyboard to the new thread input and makes one thread per press', async (_, index) => {
    const threads: { id: string; title: string; updatedAt: string; messageCount: number }[] = [];
    const b = installBridge((cmd) => {
      switch (cmd) {
        case 'get_settings':
          return { workspace_preset: 'wedding' };
        case 'list_assistant_threads_cmd':
          return threads.slice();
        case 'create_assistant_thread_cmd': {
          const t = { id: `t${threads.length + 1}`, title: 'Yeni sohbet', updatedAt: '2026-05-02T10:00:00+03:00', messageCount: 0 };
          threads.unshift(t);
          return t;
        }
        default:
          return null;
      }
    });
    renderAt('/assistant', <Route path="/assistant" element={<AssistantScreen />} />);
    await screen.findByText('Henüz sohbet yok');
    await waitFor(() => expect(screen.getAllByRole('button', { name: /Yeni sohbet/ })[index]).toHaveProperty('disabled', false));
    const button = screen.getAllByRole('button', { name: /Yeni sohbet/ })[index];
    button.focus();
    // A press and, before the thread is made, a space typed on the same button.
    fireEvent.click(button);
    fireEvent.click(button);
    await waitFor(() => expect(active()).toBe(screen.getByRole('textbox', { name: 'Mesaj' })));
    await flush();
    expect(b.of('create_assistant_thread_cmd')).toHaveLength(1);
    expect(screen.getAllByTestId('thread')).toHaveLength(1);
  });
});
