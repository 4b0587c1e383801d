// A job's folders follow their disk: the page shows a folder out of reach as soon as the
// core marks it and in reach again when it returns; the send dialog of a job whose every
// folder is out of reach says the disk is missing. An in-page confirmation never runs its
// destructive choice on a key pressed as it opens.
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { ToastProvider } from '../components/Toasts';
import { ConfirmDialog } from '../components/ui';
import { WorkspaceProvider } from '../components/Workspace';
import { DISK_NOT_CONNECTED_TEXT, NO_FILES_TEXT, emptyFilesText } from '../lib/delivery';
import type { Wedding, WeddingFolder } from '../lib/types';
import { JobPage } from '../screens/JobPage';
import { installBridge } from './fakeBridge';

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));

beforeEach(() => {
  vi.useFakeTimers();
  window.__VELLANO_UNWINDOWED__ = true;
});

afterEach(() => {
  cleanup();
  vi.runOnlyPendingTimers();
  vi.useRealTimers();
  delete window.__VELLANO_BRIDGE__;
  delete window.__VELLANO_UNWINDOWED__;
});

const JOB: Wedding = {
  id: 'w1',
  date: '2026-06-13',
  venue: 'Kosk Bahce',
  bride_name: 'Zeynep',
  groom_name: 'Emre',
  email_primary: 'zeynep.emre@ornek.com',
  phone_primary: '05321234567',
  status: 'ready',
};

const folder = (accessible: boolean): WeddingFolder => ({
  id: 'f1',
  wedding_id: 'w1',
  path: '/media/arsiv/2026_06_13 Zeynep Emre',
  label: 'Ana klasör',
  accessible,
});

function renderPage(folders: () => WeddingFolder[], preview: () => unknown = () => null) {
  const b = installBridge((cmd) => {
    switch (cmd) {
      case 'get_settings':
        return { workspace_preset: 'wedding' };
      case 'get_wedding':
        return JOB;
      case 'get_wedding_folders':
        return folders();
      case 'get_delivery_preview':
        return preview();
      default:
        return [];
    }
  });
  render(
    <ToastProvider>
      <WorkspaceProvider>
        <MemoryRouter initialEntries={['/weddings/w1']}>
          <Routes>
            <Route path="/weddings/:id" element={<JobPage />} />
          </Routes>
        </MemoryRouter>
      </WorkspaceProvider>
    </ToastProvider>,
  );
  return b;
}

const badge = () => within(screen.getByTestId('folder-box')).getByText(/^(Bağlı|Erişilemiyor)$/).textContent;

describe('folder reachability on the job page', () => {
  it('follows the disk while the page is open, without a scan', async () => {
    let reachable = true;
    const b = renderPage(() => [folder(reachable)]);
    await flush();
    expect(badge()).toBe('Bağlı');

    reachable = false;
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(badge()).toBe('Erişilemiyor');

    reachable = true;
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(badge()).toBe('Bağlı');
    expect(b.of('scan_wedding_folder')).toEqual([]);
  });
});

describe('the send dialog without files', () => {
  it.each([
    [[folder(false)], DISK_NOT_CONNECTED_TEXT],
    [[folder(false), { ...folder(false), id: 'f2' }], DISK_NOT_CONNECTED_TEXT],
    [[folder(false), { ...folder(true), id: 'f2' }], NO_FILES_TEXT],
    [[folder(true)], NO_FILES_TEXT],
    [[], NO_FILES_TEXT],
    [null, NO_FILES_TEXT],
  ])('%j', (folders, text) => {
    expect(emptyFilesText(folders)).toBe(text);
  });

  it('says the disk is not connected when every folder is out of reach', async () => {
    renderPage(
      () => [folder(false)],
      () => ({ couple_label: 'Zeynep & Emre', venue: JOB.venue, email_primary: JOB.email_primary, phone_primary: JOB.phone_primary, files: [] }),
    );
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Müşteriye Gönder' }));
    await flush();
    await flush();
    expect(screen.getByTestId('no-files').textContent).toBe(DISK_NOT_CONNECTED_TEXT);
    expect(screen.queryByText(NO_FILES_TEXT)).toBeNull();
  });
});

describe('an in-page confirmation as it opens', () => {
  it.each(['Enter', ' '])('a %j pressed at once cancels, never confirms', (key) => {
    const onConfirm = vi.fn();
    const onCancel = vi.fn();
    render(
      <ConfirmDialog open title="Konuşmayı sil" description="Silinsin mi?" confirmLabel="Sil" cancelLabel="Vazgeç" onConfirm={onConfirm} onCancel={onCancel} />,
    );
    const focused = document.activeElement as HTMLElement;
    expect(focused.textContent).toBe('Vazgeç');
    // The key goes where the focus is; a button pressed by key is clicked.
    fireEvent.keyDown(focused, { key });
    fireEvent.click(focused);
    fireEvent.click(focused);
    expect(onConfirm).not.toHaveBeenCalled();
    expect(onCancel).toHaveBeenCalled();
  });
});
