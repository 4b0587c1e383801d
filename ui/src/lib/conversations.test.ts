import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { UNDO_DELAY_MS } from './constants';
import { LatestAnswer, mergeById, PendingDeletions, shownWaitingFigure, startPoll, waitingNames, type MessageSession } from './conversations';

const session = (id: string, state: string): MessageSession => ({ id, channel: 'email', sender_id: `${id}@ornek.tr`, state });

describe('names under the waiting figure and its lowering', () => {
  const recent = ['IDLE', 'WEDDING_SEARCH', 'WEDDING_CONFIRMED', 'CONTACT_VERIFY', 'OTP_PENDING', 'VERIFIED', 'DELIVERED', 'BLOCKED', 'STUDIO_REVIEW'].map((s, i) =>
    session(`s${i}`, s),
  );
  it('names the senders of every waiting state the core counts, at most three', () => {
    expect(waitingNames(recent, 10)).toEqual(['s1@ornek.tr', 's2@ornek.tr', 's3@ornek.tr', 's4@ornek.tr', 's5@ornek.tr', 's8@ornek.tr']);
    expect(waitingNames(recent)).toHaveLength(3);
  });
  it('puts an owed link that cannot go first, with why, and names its sender once', () => {
    const links = [
      { session_id: 's5', sender_id: 's5@ornek.tr', cause: 'folder_not_connected', text: 'Müşterinin klasörü bağlı değil', stopped: false },
      { session_id: 'x', sender_id: 'x@ornek.tr', cause: 'too_large', text: 'Toplam paket 120.0 GB', stopped: true },
    ];
    expect(waitingNames(recent, 4, links)).toEqual([
      's5@ornek.tr — Bağlantı bekliyor: Müşterinin klasörü bağlı değil',
      'x@ornek.tr — Bağlantı gönderilemiyor: Toplam paket 120.0 GB',
      's1@ornek.tr',
      's2@ornek.tr',
    ]);
  });
  it.each([
    { name: 'a pending VERIFIED one lowers it', core: 4, pending: ['VERIFIED'], shown: 3 },
    { name: 'a pending CONTACT_VERIFY one lowers it', core: 4, pending: ['CONTACT_VERIFY'], shown: 3 },
    { name: 'a pending IDLE one leaves it', core: 4, pending: ['IDLE'], shown: 4 },
    { name: 'a pending STUDIO_REVIEW one lowers it', core: 4, pending: ['STUDIO_REVIEW'], shown: 3 },
    { name: 'never below 0', core: 1, pending: ['VERIFIED', 'OTP_PENDING'], shown: 0 },
    { name: 'a missing figure counts as 0', core: undefined, pending: [], shown: 0 },
  ])('$name', ({ core, pending, shown }) => {
    expect(shownWaitingFigure(core, pending.map((s, i) => session(`p${i}`, s)))).toBe(shown);
  });
});

describe('merge keeping identities', () => {
  it('keeps the object of an unchanged record and the array when nothing changed', () => {
    const a = { id: 'a', content: 'bir' };
    const b = { id: 'b', content: 'iki' };
    const shown = [a, b];
    expect(mergeById(shown, [{ id: 'a', content: 'bir' }, { id: 'b', content: 'iki' }])).toBe(shown);
    const changed = mergeById(shown, [{ id: 'a', content: 'bir' }, { id: 'b', content: 'İKİ' }, { id: 'c', content: 'üç' }]);
    expect(changed).not.toBe(shown);
    expect(changed[0]).toBe(a);
    expect(changed[1]).not.toBe(b);
    expect(changed.map((m) => m.content)).toEqual(['bir', 'İKİ', 'üç']);
  });
  it('follows the fresh order and drops records no longer there', () => {
    const a = { id: 'a', v: 1 };
    const b = { id: 'b', v: 2 };
    const merged = mergeById([a, b], [{ id: 'b', v: 2 }]);
    expect(merged).toEqual([b]);
    expect(merged[0]).toBe(b);
  });
});

describe('poll scheduler', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('starts the next run only once the last has settled, and ends on stop', async () => {
    const settle: (() => void)[] = [];
    const run = vi.fn(() => new Promise<void>((r) => settle.push(r)));
    const stop = startPoll(run, 20000);
    expect(run).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(60000);
    expect(run).toHaveBeenCalledTimes(1);
    settle[0]();
    await vi.advanceTimersByTimeAsync(19999);
    expect(run).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(run).toHaveBeenCalledTimes(2);
    settle[1]();
    stop();
    await vi.advanceTimersByTimeAsync(100000);
    expect(run).toHaveBeenCalledTimes(2);
  });

  it('goes on after a failed run', async () => {
    const run = vi.fn(() => Promise.reject(new Error('meşgul')));
    const stop = startPoll(run, 15000);
    await vi.advanceTimersByTimeAsync(15000);
    await vi.advanceTimersByTimeAsync(15000);
    expect(run).toHaveBeenCalledTimes(3);
    stop();
  });
});

describe('stale answers', () => {
  it('drops an answer for a conversation no longer open', () => {
    const l = new LatestAnswer();
    l.want('a');
    const forA = l.begin('a');
    l.want('b');
    const forB = l.begin('b');
    expect(l.accept(forA)).toBe(false);
    expect(l.accept(forB)).toBe(true);
  });
  it('drops an answer older than one shown', () => {
    const l = new LatestAnswer();
    l.want('list');
    const first = l.begin('list');
    const second = l.begin('list');
    expect(l.accept(second)).toBe(true);
    expect(l.accept(first)).toBe(false);
  });
  it('drops an answer for a conversation closed and opened again before it came', () => {
    const l = new LatestAnswer();
    l.want('a');
    const old = l.begin('a');
    l.want(null);
    l.want('a');
    expect(l.accept(old)).toBe(false);
    expect(l.accept(l.begin('a'))).toBe(true);
  });
});

describe('pending deletions', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('undo into a list a poll changed: the item is at its place in the current list', async () => {
    const table = new PendingDeletions<MessageSession>();
    const remove = vi.fn(() => Promise.resolve());
    const b = session('b', 'VERIFIED');
    table.schedule(b, remove);
    // A poll brings a new first conversation and drops another one.
    const polled = [session('new', 'IDLE'), session('a', 'IDLE'), b, session('d', 'IDLE')];
    expect(table.without(polled).map((s) => s.id)).toEqual(['new', 'a', 'd']);
    expect(table.cancel('b')).toBe(true);
    expect(table.without(polled).map((s) => s.id)).toEqual(['new', 'a', 'b', 'd']);
    await vi.advanceTimersByTimeAsync(UNDO_DELAY_MS * 2);
    expect(remove).not.toHaveBeenCalled();
  });

  it('carries a deletion out after the delay, or at once on flush, and tells a failure', async () => {
    const table = new PendingDeletions<MessageSession>();
    const remove = vi.fn((id: string) => (id === 'bad' ? Promise.reject('Konuşma bulunamadı') : Promise.resolve()));
    const done = vi.fn();
    const failed = vi.fn();
    table.schedule(session('ok', 'IDLE'), remove, { done });
    table.schedule(session('bad', 'IDLE'), remove, { failed });
    await vi.advanceTimersByTimeAsync(UNDO_DELAY_MS - 1);
    expect(remove).not.toHaveBeenCalled();
    table.flush(['ok']);
    expect(remove).toHaveBeenCalledWith('ok');
    await vi.advanceTimersByTimeAsync(1);
    expect(remove).toHaveBeenCalledWith('bad');
    expect(done).toHaveBeenCalledTimes(1);
    expect(failed).toHaveBeenCalledWith('Konuşma bulunamadı');
    expect(remove).toHaveBeenCalledTimes(2);
    expect(table.has('ok') || table.has('bad')).toBe(false);
    expect(table.cancel('ok')).toBe(false);
  });
});
