// The studio assistant: threads on the left, the open thread's messages and the composer
// on the right. Report files named in a reply become buttons that open them.
import { Bot, FileSpreadsheet, FileText, Loader2, MessageSquarePlus, Send, Trash2 } from 'lucide-react';
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';

import { Button, Card, Input } from '../components/ui';
import { useToast } from '../components/Toasts';
import { useWorkspace } from '../components/Workspace';
import { api } from '../lib/api';
import { errorText, openPath, revealInFinder } from '../lib/bridge';
import { REPORTS_FOLDER_NAME } from '../lib/constants';
import { parseReply, REVEALED_TOAST, threadTimeLabel, type AssistantMessage, type AssistantThread } from '../lib/assistant';
import { assistantDescription, assistantQuestionSuggestions, type PresetId } from '../lib/workspace';
import { useFocusAfterRender } from '../lib/focus';
import { useMounted } from '../lib/useMounted';

function AssistantBubble({ m, onOpen }: { m: AssistantMessage; onOpen: (path: string) => void }) {
  const user = m.role === 'user';
  const parsed = user ? null : parseReply(m.content);
  return (
    <div data-testid="assistant-message" data-role={m.role} className={`flex ${user ? 'justify-end' : 'justify-start'}`}>
      <div
        className={`max-w-[85%] rounded-lg px-3 py-2 text-sm ${user ? 'bg-primary text-primary-foreground' : 'bg-muted text-foreground'}`}
        style={{ whiteSpace: 'pre-wrap', overflowWrap: 'anywhere' }}
      >
        {user ? m.content : parsed!.text}
        {parsed && parsed.pdfs.length + parsed.excels.length > 0 && (
          <div className="mt-2 flex flex-wrap gap-2 border-t border-border pt-2">
            {parsed.pdfs.map((p, i) => (
              <Button key={`pdf-${i}`} size="sm" variant="outline" onClick={() => onOpen(p)}>
                <FileText className="h-4 w-4" />
                PDF raporu aç
              </Button>
            ))}
            {parsed.excels.map((p, i) => (
              <Button key={`xls-${i}`} size="sm" variant="outline" onClick={() => onOpen(p)}>
                <FileSpreadsheet className="h-4 w-4" />
                Excel dosyasını aç
              </Button>
            ))}
          </div>
        )}
      </div>
    </div>
  );
}

export function AssistantScreen() {
  const { preset, loaded } = useWorkspace();
  const toast = useToast();
  const [threads, setThreads] = useState<AssistantThread[]>([]);
  const [activeId, setActiveId] = useState<string | null>(null);
  const [messages, setMessages] = useState<AssistantMessage[]>([]);
  const [loading, setLoading] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [input, setInput] = useState('');
  const alive = useMounted();
  const activeRef = useRef<string | null>(null);
  const seenPreset = useRef<PresetId | null>(null);
  const areaRef = useRef<HTMLDivElement>(null);
  const inputRef = useRef<HTMLInputElement>(null);
  const focusLater = useFocusAfterRender();
  // One thread is made per press: a second press (or a space typed on the button) while
  // the first is on its way makes none.
  const making = useRef(false);

  const deselect = () => {
    activeRef.current = null;
    setActiveId(null);
    setMessages([]);
  };

  const loadThreads = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      const list = await api.listAssistantThreads();
      if (!alive.current) return;
      setThreads(Array.isArray(list) ? list : []);
      deselect();
    } catch (e) {
      console.error('Sohbetler yüklenemedi', e);
      if (!alive.current) return;
      setError(errorText(e));
      setThreads([]);
      deselect();
    } finally {
      if (alive.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    void loadThreads();
    return () => {
    };
  }, [loadThreads]);

  // A preset change while the screen shows empties the threads: one preset's
  // conversations never show under another. The provider's first read is no change.
  useEffect(() => {
    if (!loaded) return;
    if (seenPreset.current === null) {
      seenPreset.current = preset;
      return;
    }
    if (seenPreset.current === preset) return;
    seenPreset.current = preset;
    setThreads([]);
    deselect();
    void (async () => {
      try {
        await api.clearAllAssistantThreads();
      } catch (e) {
        console.error('Sohbetler temizlenemedi', e);
      }
      if (alive.current) await loadThreads();
    })();
  }, [loaded, preset, loadThreads]);

  useLayoutEffect(() => {
    const el = areaRef.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [messages, busy, activeId]);

  const openThread = async (id: string) => {
    try {
      await api.activateAssistantThread(id);
    } catch (e) {
      console.error('Sohbet açılamadı', e);
      return;
    }
    if (!alive.current) return;
    activeRef.current = id;
    setActiveId(id);
    setMessages([]);
    setError(null);
    try {
      const history = await api.getStudioAssistantHistory(id);
      if (alive.current && activeRef.current === id) setMessages(Array.isArray(history) ? history : []);
    } catch (e) {
      if (alive.current && activeRef.current === id) setError(errorText(e));
    }
  };

  // The new thread's input takes the keyboard: left on «Yeni sohbet», every space typed
  // would make one more thread.
  const newThread = async () => {
    if (making.current) return;
    making.current = true;
    try {
      const t = await api.createAssistantThread('Yeni sohbet');
      const list = await api.listAssistantThreads();
      if (!alive.current) return;
      setThreads([t, ...(Array.isArray(list) ? list : []).filter((x) => x.id !== t.id)]);
      activeRef.current = t.id;
      setActiveId(t.id);
      setMessages([]);
      setError(null);
      focusLater(() => inputRef.current);
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      making.current = false;
    }
  };

  const deleteThread = async () => {
    const id = activeRef.current;
    if (!id) return;
    try {
      await api.deleteAssistantThread(id);
      const list = await api.listAssistantThreads();
      if (!alive.current) return;
      const rest = Array.isArray(list) ? list : [];
      setThreads(rest);
      if (rest.length > 0) await openThread(rest[0].id);
      else deselect();
    } catch (e) {
      toast.error(errorText(e));
    }
  };

  const ask = async (raw: string) => {
    const text = raw.trim();
    const id = activeRef.current;
    if (!text || busy || !id) return;
    setInput('');
    setMessages((m) => [...m, { role: 'user', content: text }]);
    setBusy(true);
    try {
      const reply = await api.studioAssistantChat(text, id);
      if (!alive.current) return;
      // A reply for a thread no longer shown is stored by the core; it shows when that
      // thread opens again.
      if (activeRef.current === id) setMessages((m) => [...m, { role: 'assistant', content: String(reply ?? '') }]);
      setError(null);
      try {
        const list = await api.listAssistantThreads();
        if (alive.current && Array.isArray(list)) setThreads(list);
      } catch (e) {
        console.error('Sohbetler yüklenemedi', e);
      }
    } catch (e) {
      if (alive.current && activeRef.current === id) setMessages((m) => [...m, { role: 'assistant', content: errorText(e) }]);
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const openReport = async (path: string) => {
    let kept = '';
    try {
      const r = await api.openAssistantExport(path);
      if (r && r.message) toast.success(r.message);
      return;
    } catch (e) {
      kept = errorText(e);
    }
    try {
      await openPath(path);
      return;
    } catch {
      // the file manager is the last way
    }
    try {
      await revealInFinder(path);
      toast.success(REVEALED_TOAST);
      return;
    } catch {
      // nothing could show the file
    }
    toast.error(kept || `Dosya açılamadı. İndirilenler/${REPORTS_FOLDER_NAME} klasöründen açmayı deneyin.`);
  };

  const active = threads.find((t) => t.id === activeId) ?? null;
  const composerOff = activeId === null || loading;

  return (
    <div className="flex flex-col gap-4 p-8" style={{ height: 'calc(100vh - 48px)' }}>
      <div className="flex items-start gap-3">
        <Bot className="mt-1 h-6 w-6 text-primary" />
        <div>
          <h1 className="text-2xl font-bold">Stüdyo Asistanı</h1>
          <p className="text-sm text-muted-foreground">{assistantDescription}</p>
        </div>
      </div>
      <div className="flex min-h-0 flex-1 gap-4">
        <Card className="flex w-64 shrink-0 flex-col overflow-y-auto p-2" data-testid="thread-list">
          {loading ? (
            <p className="p-2 text-sm text-muted-foreground">Yükleniyor…</p>
          ) : threads.length === 0 ? (
            <p className="p-2 text-sm text-muted-foreground">Henüz sohbet yok</p>
          ) : (
            threads.map((t) => {
              const time = threadTimeLabel(t.updatedAt);
              return (
                <button
                  key={t.id}
                  type="button"
                  data-testid="thread"
                  aria-current={t.id === activeId ? 'true' : undefined}
                  className={`rounded-md p-2 text-left ${t.id === activeId ? 'bg-accent' : 'hover:bg-accent/50'}`}
                  onClick={() => void openThread(t.id)}
                >
                  <div className="truncate text-sm font-medium" title={t.title}>
                    {t.title}
                  </div>
                  <div className="text-xs text-muted-foreground">
                    {time}
                    {t.messageCount > 0 ? ` · ${t.messageCount} mesaj` : ''}
                  </div>
                </button>
              );
            })
          )}
        </Card>
        <Card className="flex min-h-0 min-w-0 flex-1 flex-col">
          <div className="flex items-center gap-2 border-b border-border p-3">
            <h2 className="min-w-0 flex-1 truncate font-semibold">{active?.title ?? 'Stüdyo Asistanı'}</h2>
            <Button size="sm" variant="outline" disabled={loading} onClick={() => void newThread()}>
              <MessageSquarePlus className="h-4 w-4" />
              Yeni sohbet
            </Button>
            <Button size="sm" variant="ghost" aria-label="Sohbeti sil" title="Sohbeti sil" disabled={activeId === null || loading} onClick={() => void deleteThread()}>
              <Trash2 className="h-4 w-4 text-destructive" />
            </Button>
          </div>
          {error && (
            <div role="alert" data-testid="assistant-error" className="m-3 rounded-md border border-red-300 bg-red-50 p-3 text-sm text-red-900">
              {error}
            </div>
          )}
          <div ref={areaRef} className="min-h-0 flex-1 space-y-3 overflow-y-auto p-4" data-testid="assistant-messages">
            {activeId === null ? (
              <div className="flex h-full flex-col items-center justify-center gap-2 text-center" data-testid="assistant-empty">
                <Bot className="h-10 w-10 text-muted-foreground" />
                <p className="font-medium">Nasıl yardımcı olabilirim?</p>
                <p className="text-sm text-muted-foreground">Teslimatlar, müşteri mesajları ve raporlar hakkında soru sorabilirsiniz.</p>
                <Button onClick={() => void newThread()} disabled={loading}>
                  Yeni sohbet
                </Button>
              </div>
            ) : (
              messages.map((m, i) => <AssistantBubble key={i} m={m} onOpen={(p) => void openReport(p)} />)
            )}
            {busy && (
              <p className="flex items-center gap-2 text-sm text-muted-foreground">
                <Loader2 className="h-4 w-4 animate-spin" />
                Verilere bakıyor…
              </p>
            )}
          </div>
          <div className="border-t border-border p-3">
            {activeId !== null && messages.length === 0 && (
              <div className="mb-2 flex flex-wrap gap-2">
                {assistantQuestionSuggestions.map((q) => (
                  <button key={q} type="button" disabled={busy} className="rounded-full border border-border px-3 py-1 text-xs hover:bg-accent disabled:opacity-50" onClick={() => void ask(q)}>
                    {q}
                  </button>
                ))}
              </div>
            )}
            <form
              className="flex gap-2"
              onSubmit={(e) => {
                e.preventDefault();
                void ask(input);
              }}
            >
              <Input
                ref={inputRef}
                aria-label="Mesaj"
                value={input}
                disabled={composerOff}
                placeholder={composerOff ? '«Yeni sohbet» ile başlayın' : 'Mesajınızı yazın…'}
                onChange={(e) => setInput(e.target.value)}
              />
              <Button type="submit" aria-label="Gönder" disabled={busy || composerOff || input.trim() === ''}>
                <Send className="h-4 w-4" />
              </Button>
            </form>
          </div>
        </Card>
      </div>
    </div>
  );
}
