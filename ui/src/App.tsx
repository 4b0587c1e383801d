import { useEffect, useState } from 'react';

import { invokeCommand } from './lib/bridge';

function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error && e.message) return e.message;
  return 'Bilinmeyen hata';
}

export default function App() {
  const [version, setVersion] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let cancelled = false;
    invokeCommand<string>('get_app_version').then(
      (v) => {
        if (!cancelled) setVersion(v);
      },
      (e) => {
        if (!cancelled) setError(errorText(e));
      },
    );
    return () => {
      cancelled = true;
    };
  }, []);

  return (
    <main className="flex min-h-screen flex-col items-center justify-center gap-2 p-6 text-center">
      <h1 className="text-2xl font-bold">Vellano</h1>
      {version !== null && <p data-testid="app-version">Sürüm {version}</p>}
      {error !== null && (
        <p data-testid="app-error" className="text-[#b91c1c]">
          Sürüm bilgisi alınamadı: {error}
        </p>
      )}
      {version === null && error === null && <p>Yükleniyor…</p>}
    </main>
  );
}
