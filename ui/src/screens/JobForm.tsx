// The create form of the job list.
import { FolderOpen } from 'lucide-react';
import type { FormEvent } from 'react';

import { Button, Input, Label } from '../components/ui';
import type { WorkspaceLabels } from '../lib/workspace';

export interface JobFormValues {
  date: string;
  time: string;
  venue: string;
  hall: string;
  bride_name: string;
  groom_name: string;
  email_primary: string;
  phone_primary: string;
  folder_path: string;
}

export const EMPTY_FORM: JobFormValues = {
  date: '',
  time: '',
  venue: '',
  hall: '',
  bride_name: '',
  groom_name: '',
  email_primary: '',
  phone_primary: '',
  folder_path: '',
};

export function JobForm({
  values,
  onChange,
  onSubmit,
  creating,
  onPickFolder,
  submitLabel,
  labels,
}: {
  values: JobFormValues;
  onChange: (v: JobFormValues) => void;
  onSubmit: () => void;
  creating: boolean;
  onPickFolder: () => void;
  submitLabel: string;
  labels: WorkspaceLabels;
}) {
  const set = (key: keyof JobFormValues) => (e: { target: { value: string } }) => onChange({ ...values, [key]: e.target.value });
  const submit = (e: FormEvent) => {
    e.preventDefault();
    onSubmit();
  };
  return (
    <form className="grid grid-cols-1 gap-4 md:grid-cols-2" onSubmit={submit}>
      <div className="space-y-1">
        <Label htmlFor="jf-date">Tarih *</Label>
        <Input id="jf-date" type="date" required value={values.date} onChange={set('date')} />
      </div>
      <div className="space-y-1">
        <Label htmlFor="jf-time">Saat</Label>
        <Input id="jf-time" type="time" value={values.time} onChange={set('time')} />
      </div>
      <div className="space-y-1">
        <Label htmlFor="jf-venue">{labels.location} *</Label>
        <Input id="jf-venue" required placeholder="Grand Hotel İstanbul" value={values.venue} onChange={set('venue')} />
      </div>
      <div className="space-y-1">
        <Label htmlFor="jf-hall">{labels.hall}</Label>
        <Input id="jf-hall" placeholder="A Salonu, B Salonu, Fuaye, Bahçe…" value={values.hall} onChange={set('hall')} />
      </div>
      <div className="space-y-1">
        <Label htmlFor="jf-bride">{labels.clientPrimary}</Label>
        <Input id="jf-bride" value={values.bride_name} onChange={set('bride_name')} />
      </div>
      <div className="space-y-1">
        <Label htmlFor="jf-groom">{labels.clientSecondary}</Label>
        <Input id="jf-groom" value={values.groom_name} onChange={set('groom_name')} />
      </div>
      <div className="space-y-1">
        <Label htmlFor="jf-email">E-posta *</Label>
        <Input id="jf-email" type="email" required value={values.email_primary} onChange={set('email_primary')} />
      </div>
      <div className="space-y-1">
        <Label htmlFor="jf-phone">Telefon *</Label>
        <Input id="jf-phone" type="tel" required placeholder="0555 123 45 67" value={values.phone_primary} onChange={set('phone_primary')} />
      </div>
      <div className="space-y-1 md:col-span-2">
        <Label htmlFor="jf-folder">Fotoğraf Klasörü</Label>
        <div className="flex gap-2">
          <Input id="jf-folder" readOnly placeholder="Klasör seçin..." value={values.folder_path} />
          <Button variant="outline" onClick={onPickFolder}>
            <FolderOpen className="h-4 w-4" />
            Seç
          </Button>
        </div>
      </div>
      <div className="md:col-span-2">
        <Button type="submit" disabled={creating}>
          {creating ? 'Kaydediliyor...' : submitLabel}
        </Button>
      </div>
    </form>
  );
}
