// Deleting a conversation with undo, as the dashboard and the conversations screen do it:
// the conversation leaves the list at once, a toast offers «Geri al» for UNDO_DELAY_MS, and
// only then is the core asked to delete it. A deletion still waiting when the screen is
// left is carried out then, so leaving never drops a confirmed deletion.
import { useEffect, useReducer, useRef } from 'react';

import { useToast } from '../components/Toasts';
import { api } from '../lib/api';
import { errorText } from '../lib/bridge';
import { UNDO_DELAY_MS } from '../lib/constants';
import { sessionDeletions, type MessageSession } from '../lib/conversations';
import { useMounted } from '../lib/useMounted';

export function sessionDeleteText(sender: string): string {
  return `"${sender}" konuşması ve tüm mesajları silinecek.\n\n6 saniye içinde «Geri al» ile iptal edebilirsiniz.`;
}

export interface SessionDeletionHooks {
  // After the core has deleted it, while the screen is still shown.
  deleted: () => void;
  // After «Geri al», while the screen is still shown.
  undone?: () => void;
  // After the core refused the deletion (the error is shown), while the screen is still shown.
  failed?: () => void;
}

export interface SessionDeletion {
  // Hides the conversation and schedules its deletion with the undo toast.
  remove: (s: MessageSession, hooks: SessionDeletionHooks) => void;
  // The conversations this screen is deleting and may still take back.
  pendingHere: () => MessageSession[];
}

export function useSessionDeletion(): SessionDeletion {
  const toast = useToast();
  const alive = useMounted();
  const [, bump] = useReducer((n: number) => n + 1, 0);
  // The deletions confirmed on this screen, carried out when it is left.
  const mine = useRef(new Set<string>());

  useEffect(() => {
    const owned = mine.current;
    return () => sessionDeletions.flush(owned);
  }, []);

  const remove = (s: MessageSession, hooks: SessionDeletionHooks) => {
    mine.current.add(s.id);
    sessionDeletions.schedule(s, (id) => api.deleteSession(id), {
      done: () => {
        mine.current.delete(s.id);
        if (alive.current) hooks.deleted();
      },
      failed: (e) => {
        mine.current.delete(s.id);
        toast.error(errorText(e));
        if (!alive.current) return;
        bump();
        hooks.failed?.();
      },
    });
    bump();
    toast.withAction(
      `"${s.sender_id}" konuşması silindi.`,
      {
        label: 'Geri al',
        onClick: () => {
          if (!sessionDeletions.cancel(s.id)) return;
          mine.current.delete(s.id);
          if (!alive.current) return;
          hooks.undone?.();
          bump();
        },
      },
      'info',
      UNDO_DELAY_MS,
    );
  };

  const pendingHere = () => sessionDeletions.pendingItems().filter((s) => mine.current.has(s.id));

  return { remove, pendingHere };
}
