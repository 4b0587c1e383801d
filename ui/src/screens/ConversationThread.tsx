// Message bubbles and the dashboard's compact view of one conversation.
import { Pencil, Trash2 } from 'lucide-react';
import { memo, useCallback, useEffect, useReducer, useRef, useState } from 'react';

import { Button, ConfirmDialog, Textarea } from '../components/ui';
import { useToast } from '../components/Toasts';
import { api } from '../lib/api';
import { errorText } from '../lib/bridge';
import { formatDateTime } from '../lib/format';
import { UNDO_DELAY_MS } from '../lib/constants';
import { mergeById, messageDeletions, type Message } from '../lib/conversations';
import { firstControl, neighbourRow, rowControl, useFocusAfterRender } from '../lib/focus';
import { useMounted } from '../lib/useMounted';

export const MESSAGE_DELETE_TEXT = 'Bu mesaj kalıcı olarak silinecek.\n\n6 saniye içinde «Geri al» ile iptal edebilirsiniz.';

// Counts the renders of bubbles, for the check that an unchanged message is not drawn again.
export const bubbleRenders = { count: 0 };

export interface BubbleProps {
  message: Message;
  editing: boolean;
  hoverOnly: boolean;
  editRows: number;
  onEdit: (m: Message) => void;
  onDelete: (m: Message) => void;
  onSave: (m: Message, text: string) => void;
  onCancelEdit: () => void;
}

// One message. The text is text: nothing in it becomes a link or markup.
export const MessageBubble = memo(function MessageBubble({ message, editing, hoverOnly, editRows, onEdit, onDelete, onSave, onCancelEdit }: BubbleProps) {
  bubbleRenders.count++;
  const outbound = message.direction === 'outbound';
  const [draft, setDraft] = useState(message.content);
  useEffect(() => {
    if (editing) setDraft(message.content);
  }, [editing, message.content]);
  return (
    <div data-testid="message" data-id={message.id} className={`group flex flex-col py-1 ${outbound ? 'items-end' : 'items-start'}`}>
      {editing ? (
        <div className="w-full max-w-[78%] space-y-2 lg:max-w-[72%]">
          <Textarea rows={editRows} value={draft} onChange={(e) => setDraft(e.target.value)} aria-label="Mesajı düzenle" />
          <div className="flex justify-end gap-2">
            <Button size="sm" variant="outline" onClick={onCancelEdit}>
              İptal
            </Button>
            <Button size="sm" onClick={() => onSave(message, draft)}>
              Kaydet
            </Button>
          </div>
        </div>
      ) : (
        <div
          data-testid="bubble"
          className={`max-w-[78%] rounded-lg px-3 py-2 text-sm lg:max-w-[72%] ${outbound ? 'bg-primary text-primary-foreground' : 'bg-secondary text-secondary-foreground'}`}
          style={{ whiteSpace: 'pre-wrap', overflowWrap: 'anywhere' }}
        >
          {message.content}
        </div>
      )}
      {!editing && (
        <div className={`mt-1 flex items-center gap-1 ${outbound ? 'flex-row-reverse' : ''}`}>
          {message.created_at && (
            <time dateTime={message.created_at} className="px-1 text-xs text-muted-foreground" data-testid="bubble-time">
              {formatDateTime(message.created_at)}
            </time>
          )}
          <div className={`flex gap-1 ${hoverOnly ? 'opacity-0 focus-within:opacity-100 group-hover:opacity-100' : 'md:opacity-0 md:focus-within:opacity-100 md:group-hover:opacity-100'}`}>
            <Button size="sm" variant="ghost" className="h-7 px-2" aria-label="Mesajı düzenle" title="Düzenle" onClick={() => onEdit(message)}>
              <Pencil className="h-3.5 w-3.5" />
            </Button>
            <Button size="sm" variant="ghost" className="h-7 px-2 text-destructive" aria-label="Mesajı sil" title="Sil" onClick={() => onDelete(message)}>
              <Trash2 className="h-3.5 w-3.5" />
            </Button>
          </div>
        </div>
      )}
    </div>
  );
});

// The message edit and delete steps shared by both screens. `reload` loads the shown
// conversation's messages again; `heading` is what takes the keyboard when the last
// message shown is deleted.
export function useMessageActions(reload: () => Promise<void>, heading: () => HTMLElement | null) {
  const toast = useToast();
  const focusLater = useFocusAfterRender();
  const [editingId, setEditingId] = useState<string | null>(null);
  const [confirming, setConfirming] = useState<Message | null>(null);
  const [, bump] = useReducer((n: number) => n + 1, 0);
  // The deletions confirmed from this view, carried out when it goes away.
  const mine = useRef(new Set<string>());

  useEffect(
    () => () => {
      messageDeletions.flush(mine.current);
    },
    [],
  );

  const save = useCallback(
    async (m: Message, text: string) => {
      const t = text.trim();
      if (!t) return;
      try {
        await api.updateMessage(m.id, t);
        setEditingId(null);
        await reload();
      } catch (e) {
        console.error('Mesaj güncellenemedi', e);
      }
    },
    [reload],
  );

  const confirmDelete = () => {
    const m = confirming;
    setConfirming(null);
    if (!m) return;
    const next = neighbourRow('message', m.id);
    mine.current.add(m.id);
    messageDeletions.schedule(m, (id) => api.deleteMessage(id), {
      done: () => {
        mine.current.delete(m.id);
        void reload();
      },
      failed: (e) => {
        mine.current.delete(m.id);
        toast.error(errorText(e));
        bump();
      },
    });
    bump();
    focusLater(() => rowControl('message', next) ?? heading());
    toast.withAction('Mesaj silindi.', {
      label: 'Geri al',
      onClick: () => {
        if (messageDeletions.cancel(m.id)) {
          mine.current.delete(m.id);
          bump();
          focusLater(() => rowControl('message', m.id), { onlyIfLost: true });
        }
      },
    }, 'info', UNDO_DELAY_MS);
  };

  const dialog = (
    <ConfirmDialog
      open={confirming !== null}
      title="Mesajı sil"
      description={MESSAGE_DELETE_TEXT}
      confirmLabel="Sil"
      cancelLabel="Vazgeç"
      onConfirm={confirmDelete}
      onCancel={() => setConfirming(null)}
    />
  );

  return { editingId, setEditingId, setConfirming, save, dialog };
}

export const COMPACT_COUNT = 4;

// The last messages of one conversation, for the dashboard's unfolded row. It does not poll.
export function ConversationThread({ sessionId, compact = true }: { sessionId: string; compact?: boolean }) {
  const [messages, setMessages] = useState<Message[]>([]);
  const [loading, setLoading] = useState(true);
  const alive = useMounted();
  const current = useRef(sessionId);
  current.current = sessionId;
  const boxRef = useRef<HTMLDivElement>(null);

  const load = useCallback(async () => {
    const id = sessionId;
    setLoading(true);
    try {
      const list = await api.getSessionMessages(id);
      if (alive.current && current.current === id) setMessages((old) => mergeById(old, Array.isArray(list) ? list : []));
    } catch (e) {
      console.error('Mesajlar yüklenemedi', e);
    } finally {
      if (alive.current && current.current === id) setLoading(false);
    }
  }, [sessionId]);

  useEffect(() => {
    setMessages([]);
    void load();
  }, [load]);

  // With no message left, the keyboard goes back to the conversation's own row.
  const actions = useMessageActions(load, () => firstControl(boxRef.current?.parentElement ?? null));
  const visible = messageDeletions.without(messages);
  const shown = compact ? visible.slice(-COMPACT_COUNT) : visible;

  if (loading && messages.length === 0) return <p className="p-3 text-sm text-muted-foreground">Yükleniyor...</p>;
  return (
    <div ref={boxRef} className="space-y-1 p-3" data-testid="conversation-thread">
      {visible.length === 0 ? (
        <p className="text-sm text-muted-foreground">Bu konuşmada mesaj yok.</p>
      ) : (
        <>
          {compact && visible.length > COMPACT_COUNT && (
            <p className="text-xs text-muted-foreground">{`Son ${shown.length} mesaj gösteriliyor`}</p>
          )}
          {shown.map((m) => (
            <MessageBubble
              key={m.id}
              message={m}
              editing={actions.editingId === m.id}
              hoverOnly={false}
              editRows={3}
              onEdit={(x) => actions.setEditingId(x.id)}
              onDelete={actions.setConfirming}
              onSave={(x, t) => void actions.save(x, t)}
              onCancelEdit={() => actions.setEditingId(null)}
            />
          ))}
        </>
      )}
      {actions.dialog}
    </div>
  );
}
