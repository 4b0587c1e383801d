// The "Teslimat" tab: the customer download link, the program that carries it and its
// tokens, and what the tunnel says of itself now.
import { Globe } from 'lucide-react';
import type { ReactNode } from 'react';

import { Badge, Card, Input } from '../../components/ui';
import { tunnelLook, tunnelText, type TunnelLook, type TunnelStatus } from '../../lib/banners';
import type { BadgeVariant } from '../../lib/format';
import type { TunnelTools } from '../../lib/types';
import { CardTitle, Field, LinkButton, SecretInput, SettingInput, str, type SettingsBinding } from './parts';
import { chosenTunnel, TunnelPicker } from './TunnelPicker';

export const CLOUDFLARE_ONE_URL = 'https://one.dash.cloudflare.com/';

// The badge reads the status as the bar above the screen does: a tunnel that says it is
// up carries nothing while the customer server cannot listen.
const TUNNEL_BADGE: Record<Exclude<TunnelLook, 'checking'>, { variant: BadgeVariant; text: string }> = {
  active: { variant: 'success', text: 'Aktif' },
  waiting: { variant: 'warning', text: 'Hazırlanıyor' },
  server: { variant: 'destructive', text: 'Sunucu çalışmıyor' },
};

export interface DeliverySectionProps {
  bind: SettingsBinding;
  saveButton: ReactNode;
  tunnel: TunnelStatus | null;
  tools: TunnelTools | null;
}

export function DeliverySection({ bind, saveButton, tunnel, tools }: DeliverySectionProps) {
  const { form, update } = bind;
  const tunnelProvider = chosenTunnel(form.tunnel_provider);
  const activeAddress = tunnel?.url || str(form.public_download_url);
  const look = tunnelLook(tunnel);
  const badge = look === 'checking' ? null : TUNNEL_BADGE[look];
  return (
    <Card className="p-6">
      <div className="flex items-center gap-2">
        <CardTitle icon={Globe}>Müşteri İndirme Bağlantısı</CardTitle>
        {badge && (
          <Badge variant={badge.variant} className="mb-4" data-testid="tunnel-badge">
            {badge.text}
          </Badge>
        )}
      </div>
      <div className="space-y-4 text-sm">
        <p>
          Müşteri linkleri uygulama açılınca otomatik kurulur. Büyük dosyalar (5 GB+) için <strong>Cloudflare</strong> önerilir — ücretsiz ve veri kotası ngrok gibi dolmaz.
        </p>
        {/* Only when no tunnel program at all can carry the link: with bore found
            (the usual case) the customer link works without cloudflared. */}
        {tools && !tools.cloudflaredInstalled && !tools.boreInstalled && !tools.ngrokInstalled && !tunnel?.ready && (
          <div className="rounded-md border border-amber-300 bg-amber-50 p-3 text-amber-950" data-testid="cloudflared-missing">
            Müşteri bağlantısı için cloudflared kurun (Cloudflare'in .deb paketi ya da ~/.local/bin/cloudflared). Sonra uygulamayı yeniden başlatın.
          </div>
        )}
        {(tunnelProvider === 'ngrok' || (tunnel?.url ?? '').toLowerCase().includes('ngrok')) && (
          <div className="rounded-md border border-amber-300 bg-amber-50 p-3 text-amber-950" data-testid="ngrok-warning">
            ngrok veri kotası büyük ZIP'lerde hızla dolar. Cloudflare seçip kaydedin; müşteriye yeni link gönderin.
          </div>
        )}
        <div>
          <div className="font-medium">Tünel Sağlayıcısı</div>
          <p className="text-xs text-muted-foreground">
            Şimdilik <strong>otomatik (bore)</strong> yeterli. Domain hazır olunca Cloudflare token + adres ekleyin.
          </p>
          <TunnelPicker className="mt-2 md:grid-cols-4" value={tunnelProvider} onChange={(id) => update({ tunnel_provider: id })} />
        </div>
        <div className="rounded-md border border-border p-3" data-testid="tunnel-state">
          <div className="font-medium">Durum</div>
          <div>{look === 'server' ? tunnelText(tunnel) : tunnel ? str(tunnel.message) : 'Kontrol ediliyor...'}</div>
          {tunnel?.provider && <div className="text-xs text-muted-foreground">{`Sağlayıcı: ${tunnel.provider}`}</div>}
          {tunnel?.error && <div className="mt-1 text-xs text-destructive">{tunnel.error}</div>}
        </div>
        {activeAddress && (
          <Field id="set-active-address" label="Aktif adres">
            <Input id="set-active-address" readOnly value={activeAddress} />
          </Field>
        )}
        <div className="space-y-2">
          <div className="font-medium">Gelişmiş — Cloudflare (ileride, sabit adres için)</div>
          <SecretInput bind={bind} name="cloudflared_token" placeholder="Şimdilik boş bırakın — domain hazır olunca token yapıştırın" />
          <p className="text-xs text-muted-foreground">
            <strong>Şimdilik gerekmez.</strong> Teslimatlarınızı bore ile yapın; stüdyonuzun alan adı Cloudflare'e bağlandığında token'ı ve genel adresi buraya girin. Tüneller{' '}
            <LinkButton url={CLOUDFLARE_ONE_URL}>Cloudflare One</LinkButton> panelinde tanımlanır.
          </p>
          {str(form.cloudflared_token) && (
            <Field id="set-cloudflared_url" label="Cloudflare public URL (Cloudflare panelindeki gerçek adres)">
              <SettingInput bind={bind} name="cloudflared_url" type="url" placeholder="https://teslim.example.com" />
              <p className="text-xs text-muted-foreground">Örnek metin değil, Cloudflare'de tanımladığınız gerçek hostname olmalı. Emin değilseniz token ve URL'yi boş bırakıp kaydedin.</p>
            </Field>
          )}
        </div>
        <div className="space-y-2">
          <div className="font-medium">Gelişmiş — ngrok token (küçük testler, büyük dosya için önerilmez)</div>
          <SecretInput bind={bind} name="ngrok_authtoken" placeholder="Opsiyonel" />
        </div>
        {tunnel?.error && <p className="text-xs text-muted-foreground">Sistem otomatik yeniden deniyor. İnternet bağlantınızı kontrol edin.</p>}
        {saveButton}
      </div>
    </Card>
  );
}
