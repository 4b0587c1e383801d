// Walks through jobs whose customer contact is missing, one at a time, and stores the
// e-mail address and phone number the user enters.
import { Mail, Phone, UserRound, X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';

import { Button, DialogBody, DialogFooter, Input, Label, Modal } from '../components/ui';
import { useToast } from '../components/Toasts';
import { useWorkspace } from '../components/Workspace';
import { api } from '../lib/api';
import { errorText } from '../lib/bridge';
import { PLACEHOLDER_EMAIL, PLACEHOLDER_PHONE } from '../lib/constants';
import { isValidContactEmail, isValidPhone } from '../lib/contact';
import { formatDateLong } from '../lib/format';
import type { Wedding } from '../lib/types';
import { recordDisplayLabel } from '../lib/workspace';

export interface ContactWizardProps {
  jobs: Wedding[];
  open: boolean;
  onClose: () => void;
  onComplete?: () => void;
  // Called after each stored contact.
  onSaved?: (job: Wedding) => void;
}

export function ContactWizard({ jobs, open, onClose, onComplete, onSaved }: ContactWizardProps) {
  const { preset, labels } = useWorkspace();
  const toast = useToast();
  const [step, setStep] = useState(0);
  const [email, setEmail] = useState('');
  const [phone, setPhone] = useState('');
  const [saving, setSaving] = useState(false);
  const emailRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    setStep(0);
  }, [open, jobs]);

  const job = open && step < jobs.length ? jobs[step] : undefined;

  useEffect(() => {
    if (!job) return;
    setEmail(job.email_primary === PLACEHOLDER_EMAIL ? '' : job.email_primary ?? '');
    setPhone(job.phone_primary === PLACEHOLDER_PHONE ? '' : job.phone_primary ?? '');
    emailRef.current?.focus();
  }, [job]);

  if (!job) return null;

  const label = recordDisplayLabel(job.bride_name, job.groom_name, job.venue, preset);

  const next = () => {
    if (step + 1 < jobs.length) {
      setStep(step + 1);
    } else {
      onComplete?.();
      onClose();
    }
  };

  const save = async () => {
    if (!isValidContactEmail(email)) {
      toast.error('Geçerli bir müşteri e-postası girin.');
      return;
    }
    if (!isValidPhone(phone)) {
      toast.error('Geçerli bir telefon numarası girin (en az 10 rakam).');
      return;
    }
    setSaving(true);
    try {
      const updated: Wedding = { ...job, email_primary: email.trim(), phone_primary: phone.trim() };
      await api.updateWedding(updated);
      try {
        await api.writeContactJson(job.id);
      } catch {
        // The contact is stored in the job even when no folder of it can be written.
      }
      onSaved?.(updated);
      toast.success(`İletişim kaydedildi: ${label}`);
      next();
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  // Enter stores the contact only once both fields hold valid values.
  const complete = isValidContactEmail(email) && isValidPhone(phone);

  return (
    <Modal open label="Müşteri iletişimi" onClose={() => !saving && onClose()} initialFocus={emailRef} testId="wizard" className="max-w-lg">
      <form
        className="flex min-h-0 flex-1 flex-col"
        onSubmit={(e) => {
          e.preventDefault();
          if (complete && !saving) void save();
        }}
      >
        <DialogBody className="p-6 pb-0">
          <div className="flex items-start justify-between">
            <div>
              <div className="text-xs font-medium text-muted-foreground" data-testid="wizard-step">
                İletişim bilgisi · {step + 1} / {jobs.length}
              </div>
              <h2 className="text-lg font-semibold">Müşteri iletişimi</h2>
              <p className="mt-1 text-sm text-muted-foreground">Yeni keşfedilen {labels.projectsLower} için e-posta ve telefon girin. Teslimat ve mesajlar için gereklidir.</p>
            </div>
            <Button variant="ghost" size="icon" aria-label="Kapat" disabled={saving} onClick={onClose}>
              <X className="h-4 w-4" />
            </Button>
          </div>
          <div className="mt-4 flex items-center gap-3 rounded-md bg-muted p-3">
            <UserRound className="h-5 w-5 text-muted-foreground" />
            <div className="min-w-0">
              <div className="truncate font-medium" data-testid="wizard-label">
                {label}
              </div>
              <div className="text-xs text-muted-foreground">
                {formatDateLong(job.date)}
                {job.venue ? ` · ${job.venue}` : ''}
              </div>
            </div>
          </div>
          <div className="mt-4 space-y-3">
            <div className="space-y-1">
              <Label htmlFor="cw-email">Müşteri e-postası *</Label>
              <div className="relative">
                <Mail className="absolute top-3 left-3 h-4 w-4 text-muted-foreground" />
                <Input id="cw-email" ref={emailRef} type="email" className="pl-9" placeholder="musteri@ornek.com" value={email} onChange={(e) => setEmail(e.target.value)} />
              </div>
            </div>
            <div className="space-y-1">
              <Label htmlFor="cw-phone">Telefon *</Label>
              <div className="relative">
                <Phone className="absolute top-3 left-3 h-4 w-4 text-muted-foreground" />
                <Input id="cw-phone" type="tel" className="pl-9" placeholder="05XX XXX XX XX" value={phone} onChange={(e) => setPhone(e.target.value)} />
              </div>
            </div>
          </div>
        </DialogBody>
        <DialogFooter className="p-6">
          <Button variant="ghost" disabled={saving} onClick={onClose}>
            Sonra
          </Button>
          <Button variant="outline" disabled={saving} onClick={next}>
            Atla
          </Button>
          <Button disabled={saving} onClick={() => void save()}>
            {saving ? 'Kaydediliyor…' : 'Kaydet ve devam'}
          </Button>
        </DialogFooter>
        {/* Enter in a field submits the form; the buttons above are not submit buttons. */}
        <button type="submit" hidden tabIndex={-1} aria-hidden />
      </form>
    </Modal>
  );
}
