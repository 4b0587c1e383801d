// The choice of the program that carries the customer link, as Settings and the first-run
// wizard show it: one button a program, the chosen one pressed.
import { cn } from '../../components/ui';

export const TUNNEL_CHOICES = [
  { id: 'auto', label: 'Otomatik', description: 'Önerilen · bore' },
  { id: 'bore', label: 'bore', description: 'Hızlı yedek' },
  { id: 'cloudflared', label: 'Cloudflare', description: 'Domain + token' },
  { id: 'ngrok', label: 'ngrok', description: 'Küçük testler' },
];

// An empty or absent provider is the automatic choice.
export function chosenTunnel(value: unknown): string {
  return (typeof value === 'string' && value) || 'auto';
}

export function TunnelPicker({ value, onChange, className }: { value: string; onChange: (id: string) => void; className?: string }) {
  return (
    <div className={cn('grid grid-cols-2 gap-2', className)}>
      {TUNNEL_CHOICES.map((c) => (
        <button
          key={c.id}
          type="button"
          aria-pressed={value === c.id}
          onClick={() => onChange(c.id)}
          className={cn('rounded-md border p-3 text-left', value === c.id ? 'border-primary bg-accent' : 'border-border')}
        >
          <div className="font-medium">{c.label}</div>
          <div className="text-xs text-muted-foreground">{c.description}</div>
        </button>
      ))}
    </div>
  );
}
