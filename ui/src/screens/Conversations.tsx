// The conversations screen: up to a hundred conversations on the left, the open one on
// the right with its messages and the reply composer.
import { useVirtualizer } from '@tanstack/react-virtual';
import { Mail, MessageCircle, Send, Trash2 } from 'lucide-react';
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react';

import { Badge, Button, Card, ConfirmDialog, GrowingTextarea } from '../components/ui';
import { useToast } from '../components/Toasts';
import { useWorkspace } from '../components/Workspace';
import { api } from '../lib/api';
import { errorText } from '../lib/bridge';
import { neighbourOf, rowControl, useFocusAfterRender } from '../lib/focus';
import {
  LatestAnswer,
  linkWaitLine,
  mergeById,
  messageDeletions,
  sessionDeletions,
  startPoll,
  type Message,
  type MessageSession,
} from '../lib/conversations';
import { statusBadge } from '../lib/format';
import { messagesSubtitle } from '../lib/workspace';
import { useMounted } from '../lib/useMounted';
import { MessageBubble, useMessageActions } from './ConversationThread';
import { sessionDeleteText, useSessionDeletion } from './useSessionDeletion';

export const LIST_POLL_MS = 20000;
export const MESSAGES_POLL_MS = 15000;
// The core stored the reply but could not mail it: the draft must not be sent again.
export const STORED_NOT_MAILED = 'Mesaj kaydedildi ancak e-posta gönderilemedi: ';

const unwindowed = () => window.__VELLANO_UNWINDOWED__ === true;

function ChannelIcon({ channel, className }: { channel: string; className?: string }) {
  return channel === 'whatsapp' ? <MessageCircle className={className} aria-label="WhatsApp" /> : <Mail className={className} aria-label="E-posta" />;
}

function SessionRow({
  s,
  open,
  onOpen,
  onDelete,
}: {
  s: MessageSession;
  open: boolean;
  onOpen: (s: MessageSession) => void;
  onDelete: (s: MessageSession) => void;
}) {
  const { labels } = useWorkspace();
  const badge = statusBadge(s.state, labels.project);
  return (
    <div data-testid="session-row" data-id={s.id} className={`flex items-start gap-2 rounded-md p-2 ${open ? 'bg-accent' : 'hover:bg-accent/50'}`}>
      <button type="button" className="flex min-w-0 flex-1 items-start gap-2 text-left" aria-current={open ? 'true' : undefined} onClick={() => onOpen(s)}>
        <ChannelIcon channel={s.channel} className="mt-0.5 h-4 w-4 shrink-0 text-muted-foreground" />
        <span className="min-w-0 flex-1">
          <span className="block text-sm font-medium" style={{ overflowWrap: 'anywhere' }}>
            {s.sender_id}
          </span>
          <span className="mt-0.5 flex min-w-0 items-center gap-2">
            <Badge variant={badge.variant} className="px-2 py-0 text-[11px]">
              {badge.label}
            </Badge>
            {s.wedding_label && (
              <span className="truncate text-xs text-muted-foreground" title={s.wedding_label}>
                {s.wedding_label}
              </span>
            )}
            {s.unproved_sender && (
              <Badge variant="outline" className="shrink-0 px-2 py-0 text-[11px]" data-testid="unproved-sender">
                Doğrulanmamış gönderen
              </Badge>
            )}
          </span>
          {s.link_wait && (
            <span className={`mt-0.5 block text-xs ${s.link_wait.stopped ? 'text-destructive' : 'text-amber-700'}`} style={{ overflowWrap: 'anywhere' }} data-testid="link-wait">
              {linkWaitLine(s.link_wait)}
            </span>
          )}
        </span>
      </button>
      <Button variant="ghost" size="icon" className="h-8 w-8 shrink-0" aria-label="Konuşmayı sil" title="Konuşmayı sil" onClick={() => onDelete(s)}>
        <Trash2 className="h-4 w-4 text-destructive" />
      </Button>
    </div>
  );
}

function SessionList({ sessions, openId, onOpen, onDelete }: { sessions: MessageSession[]; openId: string | null; onOpen: (s: MessageSession) => void; onDelete: (s: MessageSession) => void }) {
  const scrollRef = useRef<HTMLDivElement>(null);
  const plain = unwindowed();
  const virtualizer = useVirtualizer({
    count: plain ? 0 : sessions.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => 64,
    overscan: 6,
    getItemKey: (i) => sessions[i]?.id ?? i,
  });
  return (
    <div ref={scrollRef} className="min-h-0 flex-1 overflow-y-auto p-2" data-testid="session-list" data-windowed={plain ? 'false' : 'true'}>
      {plain ? (
        sessions.map((s) => <SessionRow key={s.id} s={s} open={s.id === openId} onOpen={onOpen} onDelete={onDelete} />)
      ) : (
        <div style={{ height: virtualizer.getTotalSize(), position: 'relative' }}>
          {virtualizer.getVirtualItems().map((v) => {
            const s = sessions[v.index];
            return (
              <div key={v.key} data-index={v.index} ref={virtualizer.measureElement} className="absolute left-0 w-full" style={{ transform: `translateY(${v.start}px)` }}>
                <SessionRow s={s} open={s.id === openId} onOpen={onOpen} onDelete={onDelete} />
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}

interface PaneProps {
  messages: Message[];
  // Changes when another conversation opens or its messages changed.
  scrollKey: unknown;
  editingId: string | null;
  onEdit: (m: Message) => void;
  onDelete: (m: Message) => void;
  onSave: (m: Message, text: string) => void;
  onCancelEdit: () => void;
}

function MessagePane({ messages, scrollKey, editingId, onEdit, onDelete, onSave, onCancelEdit }: PaneProps) {
  const scrollRef = useRef<HTMLDivElement>(null);
  const plain = unwindowed();
  const virtualizer = useVirtualizer({
    count: plain ? 0 : messages.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => 72,
    overscan: 8,
    getItemKey: (i) => messages[i]?.id ?? i,
  });

  useLayoutEffect(() => {
    const el = scrollRef.current;
    if (!el || messages.length === 0) return;
    if (plain) {
      el.scrollTop = el.scrollHeight;
    } else {
      virtualizer.scrollToIndex(messages.length - 1, { align: 'end' });
    }
    // Only a new conversation or changed messages move the reader.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [scrollKey]);

  const bubble = (m: Message) => (
    <MessageBubble
      key={m.id}
      message={m}
      editing={editingId === m.id}
      hoverOnly
      editRows={4}
      onEdit={onEdit}
      onDelete={onDelete}
      onSave={onSave}
      onCancelEdit={onCancelEdit}
    />
  );

  return (
    <div ref={scrollRef} className="min-h-0 flex-1 overflow-y-auto px-4 py-2" data-testid="message-pane" data-windowed={plain ? 'false' : 'true'}>
      {messages.length === 0 ? (
        <p className="p-4 text-sm text-muted-foreground">Bu konuşmada henüz mesaj kaydı yok.</p>
      ) : plain ? (
        messages.map(bubble)
      ) : (
        <div style={{ height: virtualizer.getTotalSize(), position: 'relative' }}>
          {virtualizer.getVirtualItems().map((v) => (
            <div key={v.key} data-index={v.index} ref={virtualizer.measureElement} className="absolute left-0 w-full" style={{ transform: `translateY(${v.start}px)` }}>
              {bubble(messages[v.index])}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

type Confirming = { kind: 'session'; item: MessageSession } | null;

export function ConversationsScreen() {
  const toast = useToast();
  const [sessions, setSessions] = useState<MessageSession[]>([]);
  const [openId, setOpenId] = useState<string | null>(null);
  const [messages, setMessages] = useState<Message[]>([]);
  const [draft, setDraft] = useState('');
  const [sending, setSending] = useState(false);
  const [confirming, setConfirming] = useState<Confirming>(null);
  const alive = useMounted();
  const deletion = useSessionDeletion();
  const listAnswers = useRef(new LatestAnswer());
  const messageAnswers = useRef(new LatestAnswer());
  const openRef = useRef<string | null>(null);
  const headingRef = useRef<HTMLHeadingElement>(null);
  const senderRef = useRef<HTMLDivElement>(null);
  const focusLater = useFocusAfterRender();

  const loadList = useCallback(async () => {
    const ticket = listAnswers.current.begin('list');
    try {
      const list = await api.listSessions();
      if (!alive.current || !listAnswers.current.accept(ticket)) return;
      const fresh = Array.isArray(list) ? list : [];
      setSessions((old) => mergeById(old, fresh));
      const open = openRef.current;
      if (open && !fresh.some((s) => s.id === open)) {
        openRef.current = null;
        messageAnswers.current.want(null);
        setOpenId(null);
        setMessages([]);
      }
    } catch (e) {
      console.error('Konuşmalar yüklenemedi', e);
    }
  }, []);

  const loadMessages = useCallback(async () => {
    const id = openRef.current;
    if (!id) return;
    const ticket = messageAnswers.current.begin(id);
    try {
      const list = await api.getSessionMessages(id);
      if (!alive.current || !messageAnswers.current.accept(ticket)) return;
      setMessages((old) => mergeById(old, Array.isArray(list) ? list : []));
    } catch (e) {
      console.error('Mesajlar yüklenemedi', e);
    }
  }, []);

  useEffect(() => {
    listAnswers.current.want('list');
    return startPoll(loadList, LIST_POLL_MS);
  }, [loadList]);

  useEffect(() => {
    if (!openId) return;
    return startPoll(loadMessages, MESSAGES_POLL_MS);
  }, [openId, loadMessages]);

  const actions = useMessageActions(loadMessages, () => senderRef.current);
  const { setEditingId, setConfirming: askDeleteMessage, save: saveMessage } = actions;
  // Stable callbacks: a bubble whose message object a poll kept is not drawn again.
  const onEdit = useCallback((m: Message) => setEditingId(m.id), [setEditingId]);
  const onSave = useCallback((m: Message, t: string) => void saveMessage(m, t), [saveMessage]);
  const onCancelEdit = useCallback(() => setEditingId(null), [setEditingId]);

  const openSession = (s: MessageSession) => {
    if (openRef.current === s.id) return;
    openRef.current = s.id;
    messageAnswers.current.want(s.id);
    actions.setEditingId(null);
    setDraft('');
    setMessages([]);
    setOpenId(s.id);
  };

  const closeSession = () => {
    openRef.current = null;
    messageAnswers.current.want(null);
    setOpenId(null);
    setMessages([]);
  };

  const confirmDelete = () => {
    const c = confirming;
    setConfirming(null);
    if (!c) return;
    const s = c.item;
    const wasOpen = openRef.current === s.id;
    // The row that takes its place gets the keyboard; the list's heading when none is left.
    const next = neighbourOf(shownSessions, s.id);
    if (wasOpen) closeSession();
    const reopen = () => {
      if (wasOpen && openRef.current === null) openSession(s);
    };
    const undone = () => {
      reopen();
      focusLater(() => rowControl('session-row', s.id), { onlyIfLost: true });
    };
    deletion.remove(s, { deleted: () => void loadList(), undone, failed: reopen });
    focusLater(() => rowControl('session-row', next) ?? headingRef.current);
  };

  const send = async () => {
    const id = openRef.current;
    const text = draft.trim();
    if (!id || !text || sending) return;
    setSending(true);
    try {
      await api.sendSessionMessage(id, text);
      if (openRef.current === id) setDraft('');
      await Promise.all([loadMessages(), loadList()]);
    } catch (e) {
      const t = errorText(e);
      toast.error(t);
      if (t.startsWith(STORED_NOT_MAILED)) {
        if (openRef.current === id) setDraft('');
        await Promise.all([loadMessages(), loadList()]);
      }
    } finally {
      if (alive.current) setSending(false);
    }
  };

  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      void send();
    }
  };

  const shownSessions = sessionDeletions.without(sessions);
  const open = openId ? sessions.find((s) => s.id === openId) ?? null : null;
  const shownMessages = messageDeletions.without(messages);

  return (
    <div className="flex min-h-0 flex-1 gap-4 p-6" data-testid="conversations-screen">
      <div className="flex w-80 shrink-0 flex-col gap-3">
        <div>
          <h1 ref={headingRef} tabIndex={-1} className="text-2xl font-bold">
            Mesajlar
          </h1>
          <p className="text-sm text-muted-foreground">{messagesSubtitle}</p>
        </div>
        <Card className="flex min-h-0 flex-1 flex-col">
          {shownSessions.length === 0 ? (
            <p className="p-4 text-sm text-muted-foreground">Henüz mesaj yok. Müşteri stüdyo e-postanıza yazdığında burada görünür.</p>
          ) : (
            <SessionList sessions={shownSessions} openId={openId} onOpen={openSession} onDelete={(s) => setConfirming({ kind: 'session', item: s })} />
          )}
        </Card>
      </div>
      {open ? (
        <Card className="flex min-h-0 min-w-0 flex-1 flex-col" data-testid="open-conversation">
          <div className="flex items-center gap-3 border-b border-border p-4">
            <ChannelIcon channel={open.channel} className="h-5 w-5 shrink-0 text-muted-foreground" />
            <div className="min-w-0 flex-1">
              <div ref={senderRef} tabIndex={-1} className="font-semibold" style={{ overflowWrap: 'anywhere' }} data-testid="open-sender">
                {open.sender_id}
              </div>
              {open.state === 'OTP_PENDING' && <p className="text-xs text-muted-foreground">Müşteri doğrulama kodunu e-postadaki bağlantıdan girmeli.</p>}
              {open.link_wait && (
                <p className={`text-xs ${open.link_wait.stopped ? 'text-destructive' : 'text-muted-foreground'}`} data-testid="link-wait-note">
                  {linkWaitLine(open.link_wait)}
                  {open.link_wait.stopped
                    ? ' Sistem yeniden denemiyor: işi düzenleyin, klasörü yeniden tarayın veya teslimatı elle gönderin.'
                    : ' Sorun giderilince bağlantı kendiliğinden gönderilecek.'}
                </p>
              )}
              {open.unproved_sender && (
                <p className="text-xs text-muted-foreground" data-testid="unproved-sender-note">
                  {open.wedding_label ? `${open.wedding_label} işiyle eşleşti. ` : ''}Bu gönderen işin kaydında yok ve doğrulanmadı; sistem ona kod veya bağlantı göndermez. Adresini işe eklemek için iş sayfasında bilgileri düzenleyin.
                </p>
              )}
            </div>
            <Button variant="ghost" size="icon" aria-label="Konuşmayı sil" title="Konuşmayı sil" onClick={() => setConfirming({ kind: 'session', item: open })}>
              <Trash2 className="h-4 w-4 text-destructive" />
            </Button>
          </div>
          <MessagePane
            messages={shownMessages}
            scrollKey={messages}
            editingId={actions.editingId}
            onEdit={onEdit}
            onDelete={askDeleteMessage}
            onSave={onSave}
            onCancelEdit={onCancelEdit}
          />
          {/* The text box has the card's whole width and "Gönder" sits on the line under
              it: beside the button, at 1024 wide, the box was too narrow for its own hint. */}
          <div className="border-t border-border p-3">
            {/* Two lines at rest; a longer draft (or one whose lines wrap) grows the box up
                to about seven lines, and the messages above give up the room. */}
            <GrowingTextarea
              rows={2}
              className="max-h-40"
              aria-label="Yanıt"
              placeholder={open.channel === 'email' ? 'Müşteriye mesaj yazın… (Enter: gönder, Shift+Enter: yeni satır)' : 'Mesaj yazın… (panele kaydedilir)'}
              value={draft}
              disabled={sending}
              onChange={(e) => setDraft(e.target.value)}
              onKeyDown={onKey}
            />
            <div className="mt-2 flex items-center gap-2">
              <p className="min-w-0 flex-1 text-xs text-muted-foreground">{open.channel === 'email' ? 'Mesaj müşterinin e-posta adresine gönderilir.' : ''}</p>
              <Button onClick={() => void send()} disabled={sending || draft.trim() === ''}>
                <Send className="h-4 w-4" />
                {sending ? '…' : 'Gönder'}
              </Button>
            </div>
          </div>
        </Card>
      ) : (
        <Card className="flex min-w-0 flex-1 flex-col items-center justify-center p-8 text-center">
          <p className="font-medium">Sol listeden bir konuşma seçin.</p>
          <p className="mt-1 text-sm text-muted-foreground">Müşteriler Ayarlar'daki e-posta adresinize yazdığında otomatik buraya düşer.</p>
        </Card>
      )}
      <ConfirmDialog
        open={confirming !== null}
        title="Konuşmayı sil"
        description={confirming ? sessionDeleteText(confirming.item.sender_id) : ''}
        confirmLabel="Sil"
        cancelLabel="Vazgeç"
        onConfirm={confirmDelete}
        onCancel={() => setConfirming(null)}
      />
      {actions.dialog}
    </div>
  );
}
