// Deleting a conversation with undo, through the hook both the dashboard and the
// conversations screen use, in a small host that lists what it hides.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useReducer } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { ToastProvider } from '../components/Toasts';
import { sessionDeletions, type MessageSession } from '../lib/conversations';
import { useMounted } from '../lib/useMounted';
import { useSessionDeletion, type SessionDeletionHooks } from '../screens/useSessionDeletion';
import { installBridge, type Handler } from './fakeBridge';

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));

const SESSIONS: MessageSession[] = [
  { id: 's1', channel: 'email', sender_id: 'ayse.yilmaz@gmail.com', state: 'idle' },
  { id: 's2', channel: 'whatsapp', sender_id: '905321234567', state: 'waiting' },
];

// The host reads its list again after a deletion, as the screens do (here: a new render).
function Host({ hooks }: { hooks: SessionDeletionHooks }) {
  const deletion = useSessionDeletion();
  const [, reread] = useReducer((n: number) => n + 1, 0);
  const own = { ...hooks, deleted: () => (hooks.deleted(), reread()) };
  return (
    <div>
      <ul>
        {sessionDeletions.without(SESSIONS).map((s) => (
          <li key={s.id}>
            <button type="button" onClick={() => deletion.remove(s, own)}>{`sil ${s.sender_id}`}</button>
          </li>
        ))}
      </ul>
      <p data-testid="pending">{deletion.pendingHere().map((s) => s.id).join(',')}</p>
    </div>
  );
}

function setup(handler: Handler = () => null) {
  const b = installBridge(handler);
  const hooks = { deleted: vi.fn(), undone: vi.fn(), failed: vi.fn() };
  const view = render(
    <ToastProvider>
      <Host hooks={hooks} />
    </ToastProvider>,
  );
  const shown = () => screen.queryAllByRole('button', { name: /^sil / }).map((e) => e.textContent);
  return { b, hooks, view, shown };
}

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  cleanup();
  sessionDeletions.flush();
  vi.runOnlyPendingTimers();
  vi.useRealTimers();
  delete window.__VELLANO_BRIDGE__;
});

describe('deleting a conversation with undo', () => {
  it('hides it at once and takes it back on «Geri al» without asking the core', async () => {
    const { b, hooks, shown } = setup();
    fireEvent.click(screen.getByText('sil ayse.yilmaz@gmail.com'));
    expect(shown()).toEqual(['sil 905321234567']);
    expect(screen.getByTestId('pending').textContent).toBe('s1');
    expect(screen.getByText('"ayse.yilmaz@gmail.com" konuşması silindi.')).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(5999));
    fireEvent.click(screen.getByText('Geri al'));
    await flush();
    expect(shown()).toEqual(['sil ayse.yilmaz@gmail.com', 'sil 905321234567']);
    expect(screen.getByTestId('pending').textContent).toBe('');
    expect(hooks.undone).toHaveBeenCalledTimes(1);
    await act(() => vi.advanceTimersByTimeAsync(10000));
    expect(b.of('delete_session')).toEqual([]);
    expect(hooks.deleted).not.toHaveBeenCalled();
  });

  it('asks the core once the undo time is over, then tells the screen', async () => {
    const { b, hooks } = setup();
    fireEvent.click(screen.getByText('sil 905321234567'));
    await act(() => vi.advanceTimersByTimeAsync(6000));
    expect(b.of('delete_session')).toEqual([{ cmd: 'delete_session', args: { sessionId: 's2' } }]);
    await flush();
    expect(hooks.deleted).toHaveBeenCalledTimes(1);
    expect(hooks.failed).not.toHaveBeenCalled();
    expect(screen.getByTestId('pending').textContent).toBe('');
  });

  it('shows the core refusal and puts the conversation back', async () => {
    const { hooks, shown } = setup((cmd) => {
      if (cmd === 'delete_session') throw 'Konuşma silinemedi';
      return null;
    });
    fireEvent.click(screen.getByText('sil ayse.yilmaz@gmail.com'));
    await act(() => vi.advanceTimersByTimeAsync(6000));
    await flush();
    expect(screen.getByText('Konuşma silinemedi')).toBeTruthy();
    expect(hooks.failed).toHaveBeenCalledTimes(1);
    expect(hooks.deleted).not.toHaveBeenCalled();
    expect(shown()).toEqual(['sil ayse.yilmaz@gmail.com', 'sil 905321234567']);
  });

  it('carries out a waiting deletion when the screen is left, and tells the gone screen nothing', async () => {
    const { b, hooks, view } = setup();
    fireEvent.click(screen.getByText('sil ayse.yilmaz@gmail.com'));
    view.unmount();
    expect(b.of('delete_session')).toEqual([{ cmd: 'delete_session', args: { sessionId: 's1' } }]);
    await flush();
    expect(hooks.deleted).not.toHaveBeenCalled();
  });
});

describe('useMounted', () => {
  it('is true while the component is shown and false once it is gone', () => {
    let seen: { current: boolean } | null = null;
    function Probe() {
      seen = useMounted();
      return null;
    }
    const view = render(<Probe />);
    expect(seen!.current).toBe(true);
    view.unmount();
    expect(seen!.current).toBe(false);
  });
});
