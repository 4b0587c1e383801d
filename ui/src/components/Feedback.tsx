// The feedback dialog: the studio writes to the vendor and reads the vendor's answers.
import { useEffect, useState } from 'react';

import { api } from '../lib/api';
import {
  FEEDBACK_SENT_KEY,
  feedbackBases,
  feedbackLongEnough,
  feedbackSentHere,
  fetchInbox,
  inboxAddress,
  inboxQuery,
  itemReplies,
  markRead,
  sendFeedback,
  type FeedbackItem,
} from '../lib/banners';
import type { AppSettings } from '../lib/types';
import { useToast } from './Toasts';
import { Button, DialogBody, DialogFooter, Input, Label, Modal, Select, Textarea } from './ui';

const CATEGORIES = [
  { value: 'idea', label: 'Öneri' },
  { value: 'bug', label: 'Hata' },
  { value: 'other', label: 'Diğer' },
];

const str = (v: unknown) => (typeof v === 'string' ? v : '');

async function installationId(): Promise<string> {
  try {
    const id = await api.getInstallationId();
    return typeof id === 'string' ? id : '';
  } catch {
    return '';
  }
}

export function FeedbackDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const toast = useToast();
  const [category, setCategory] = useState('idea');
  const [studio, setStudio] = useState('');
  const [email, setEmail] = useState('');
  const [message, setMessage] = useState('');
  const [inbox, setInbox] = useState<FeedbackItem[]>([]);
  const [sending, setSending] = useState(false);

  useEffect(() => {
    if (!open) return;
    let cancelled = false;
    (async () => {
      let s: AppSettings = {};
      try {
        s = await api.getSettings();
      } catch {
        s = {};
      }
      const id = await installationId();
      if (cancelled) return;
      setStudio(str(s.photographer_name));
      setEmail(inboxAddress(s));
      try {
        const items = await fetchInbox(feedbackBases(str(s.service_url)), inboxQuery(id, inboxAddress(s), feedbackSentHere(localStorage)));
        if (cancelled) return;
        setInbox(items);
        markRead(items, localStorage);
      } catch {
        if (!cancelled) setInbox([]);
      }
    })();
    return () => {
      cancelled = true;
    };
  }, [open]);

  if (!open) return null;

  async function send() {
    const text = message.trim();
    if (!feedbackLongEnough(text)) {
      toast.error('Mesaj en az 8 karakter olsun.');
      return;
    }
    setSending(true);
    try {
      let s: AppSettings = {};
      try {
        s = await api.getSettings();
      } catch {
        s = {};
      }
      const id = await installationId();
      const version = await api.getAppVersion().then((v) => (typeof v === 'string' ? v : '0.1.16'), () => '0.1.16');
      await sendFeedback(feedbackBases(str(s.service_url)), {
        category,
        message: text,
        studio_name: studio.trim() || str(s.photographer_name),
        email: email.trim() || str(s.photographer_email),
        app_version: version,
        machine_id: id,
      });
      localStorage.setItem(FEEDBACK_SENT_KEY, '1');
      toast.success('Geri bildiriminiz iletildi. Teşekkürler.');
      setMessage('');
      onClose();
    } catch (e) {
      toast.error(String(e));
    } finally {
      setSending(false);
    }
  }

  return (
    // The shared modal takes the focus, keeps Tab inside and closes on Escape and the
    // backdrop, but not while a message is on its way.
    <Modal open label="Geri bildirim" onClose={() => !sending && onClose()} testId="feedback" className="max-w-lg">
      <DialogBody className="p-6 pb-2">
        <h2 className="text-lg font-semibold">Geri bildirim</h2>
        <p className="mt-1 text-sm text-muted-foreground">Hata, öneri veya sorun — doğrudan bize gelir. Cevaplar da burada görünür.</p>
        {inbox.length > 0 && (
          <div className="mt-4 space-y-3" data-testid="feedback-inbox">
            <h3 className="text-sm font-semibold">Gelen cevaplar</h3>
            {inbox.map((it) => (
              <div key={String(it.id)} className="rounded-md border border-border p-3 text-sm">
                <div className="whitespace-pre-wrap">{`Siz: ${str(it.message)}`}</div>
                {itemReplies(it).map((r, i) => (
                  <div key={i} className="mt-2 whitespace-pre-wrap text-primary">{`Vellano: ${r.body}`}</div>
                ))}
              </div>
            ))}
          </div>
        )}
        <div className="mt-4 space-y-3">
          <div>
            <Label htmlFor="fb-category">Tür</Label>
            <Select id="fb-category" value={category} onChange={(e) => setCategory(e.target.value)} className="mt-1" options={CATEGORIES} />
          </div>
          <div>
            <Label htmlFor="fb-studio">Stüdyo</Label>
            <Input id="fb-studio" value={studio} onChange={(e) => setStudio(e.target.value)} className="mt-1" />
          </div>
          <div>
            <Label htmlFor="fb-email">E-posta</Label>
            <Input id="fb-email" type="email" placeholder="yanıt için" value={email} onChange={(e) => setEmail(e.target.value)} className="mt-1" />
          </div>
          <div>
            <Label htmlFor="fb-message">Mesaj</Label>
            <Textarea
              id="fb-message"
              value={message}
              onChange={(e) => setMessage(e.target.value)}
              placeholder="Ne yaşadınız veya ne eklenmesini istersiniz?"
              className="mt-1 min-h-[140px]"
            />
          </div>
        </div>
      </DialogBody>
      <DialogFooter className="px-6 pt-4">
        <Button variant="outline" onClick={onClose} disabled={sending}>
          {sending ? 'Gönderiliyor…' : 'Vazgeç'}
        </Button>
        <Button onClick={() => void send()} disabled={sending}>
          {sending ? 'Gönderiliyor…' : 'Gönder'}
        </Button>
      </DialogFooter>
      <div className="shrink-0 px-6 pt-2 pb-4 text-right">
        <button type="button" className="text-xs text-muted-foreground underline" onClick={onClose}>
          Kapat
        </button>
      </div>
    </Modal>
  );
}
