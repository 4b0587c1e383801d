// The "Genel" tab: the studio's details and look, backup and restore, and the way back
// into the first-run wizard.
import { BookOpen, Database, Download, RotateCcw, Upload } from 'lucide-react';
import type { ReactNode, RefObject } from 'react';

import { ProfileAvatar } from '../../components/Profile';
import { Button, Card, cn, Select } from '../../components/ui';
import { backupDescription, projectsLowerPlural, workspacePresets, yourProjects, type WorkspaceLabels } from '../../lib/workspace';
import { CardTitle, Field, SettingInput, str, type SettingsBinding } from './parts';

export interface GeneralSectionProps {
  bind: SettingsBinding;
  labels: WorkspaceLabels;
  saveButton: ReactNode;
  backupBusy: boolean;
  // The two buttons are switched off while either runs; the screen gives the keyboard
  // back to the one that was pressed.
  backupRef: RefObject<HTMLButtonElement | null>;
  restoreRef: RefObject<HTMLButtonElement | null>;
  onClearPicture: () => void;
  onToggleDark: () => void;
  onBackup: () => void;
  onRestore: () => void;
  onRerunWizard: () => void;
  onOpenGuide: () => void;
}

export function GeneralSection({ bind, labels, saveButton, backupBusy, backupRef, restoreRef, onClearPicture, onToggleDark, onBackup, onRestore, onRerunWizard, onOpenGuide }: GeneralSectionProps) {
  const { form, update } = bind;
  return (
    <div className="grid gap-6 xl:grid-cols-2">
      <Card className="p-6 xl:col-span-2">
        <CardTitle>Stüdyo Bilgileri</CardTitle>
        <div className="space-y-4">
          <Field id="set-workspace_preset" label="İş türü">
            <Select
              id="set-workspace_preset"
              value={str(form.workspace_preset) || 'wedding'}
              onChange={(e) => update({ workspace_preset: e.target.value })}
              options={workspacePresets.map((p) => ({ value: p.id, label: p.title }))}
            />
            <p className="text-xs text-muted-foreground">Menü ve formlardaki etiketler seçtiğiniz alana göre değişir.</p>
            <p className="text-xs text-amber-800 dark:text-warning">İş türünü değiştirip kaydettiğinizde {projectsLowerPlural(labels)}, diskler, mesajlar ve teslimat geçmişi sıfırlanır.</p>
          </Field>
          <div className="flex items-center gap-4">
            <ProfileAvatar path={str(form.profile_image_path)} size={64} editable onChange={(p) => update({ profile_image_path: p })} />
            <div>
              <div className="font-medium">Profil fotoğrafı</div>
              <div className="text-xs text-muted-foreground">Kenar çubuğunda görünür. PNG, JPG veya WEBP seçebilirsiniz.</div>
              {str(form.profile_image_path) && (
                <Button size="sm" variant="outline" className="mt-2" onClick={onClearPicture}>
                  Varsayılana dön
                </Button>
              )}
            </div>
          </div>
          <Field id="set-photographer_name" label="Stüdyo / İşletme Adı">
            <SettingInput bind={bind} name="photographer_name" />
          </Field>
          <Field id="set-photographer_email" label="İletişim E-postası">
            <SettingInput bind={bind} name="photographer_email" type="email" />
          </Field>
          <div className="flex items-center justify-between rounded-md border border-border p-3">
            <div>
              <div className="font-medium">Gece modu</div>
              <div className="text-xs text-muted-foreground">{form.dark_mode === true ? 'Koyu tema açık — bu bilgisayarda hatırlanır.' : 'Koyu tema kapalı.'}</div>
            </div>
            <button
              type="button"
              role="switch"
              aria-checked={form.dark_mode === true}
              aria-label="Gece modu"
              onClick={onToggleDark}
              className={cn('relative h-6 w-11 rounded-full transition', form.dark_mode === true ? 'bg-primary' : 'bg-secondary')}
            >
              <span className={cn('absolute top-0.5 h-5 w-5 rounded-full bg-white shadow transition', form.dark_mode === true ? 'left-5' : 'left-0.5')} />
            </button>
          </div>
          {saveButton}
        </div>
      </Card>
      <Card className="p-6 xl:col-span-2">
        <CardTitle icon={Database}>Yedekleme</CardTitle>
        <p className="text-sm text-muted-foreground">{backupDescription(labels)}</p>
        <div className="mt-4 flex gap-2">
          <Button ref={backupRef} variant="outline" onClick={onBackup} disabled={backupBusy}>
            <Download className="h-4 w-4" aria-hidden /> Yedek Al
          </Button>
          <Button ref={restoreRef} variant="outline" onClick={onRestore} disabled={backupBusy}>
            <Upload className="h-4 w-4" aria-hidden /> Geri Yükle
          </Button>
        </div>
      </Card>
      <Card className="p-6 xl:col-span-2">
        <CardTitle icon={RotateCcw}>Kurulum sihirbazı</CardTitle>
        <p className="text-sm text-muted-foreground">
          İlk kurulum adımlarını (iş alanı, klasör, e-posta, tünel, WhatsApp) yeniden açar. {yourProjects(labels)} ve ayarlarınız korunur; sihirbazda bilgileri güncelleyebilirsiniz.
        </p>
        <div className="mt-4 flex gap-2">
          <Button variant="outline" onClick={onRerunWizard}>
            <RotateCcw className="h-4 w-4" aria-hidden /> Sihirbazı tekrar çalıştır
          </Button>
          <Button variant="outline" onClick={onOpenGuide}>
            <BookOpen className="h-4 w-4" aria-hidden /> Kullanım kılavuzu
          </Button>
        </div>
      </Card>
    </div>
  );
}
