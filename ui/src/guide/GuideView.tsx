// The in-app guide: a searchable list of sections and the shown section's blocks.
import { AlertTriangle, ArrowRight, BookOpen, ExternalLink, Lightbulb, Search, Wrench } from 'lucide-react';
import { useMemo, useState } from 'react';
import { Link } from 'react-router';

import { useWorkspace } from '../components/Workspace';
import { Card, cn, Input } from '../components/ui';
import { PRODUCT_NAME } from '../lib/constants';
import { matchingSections, shownSection, type GuideBlock } from './model';
import { guideSections } from './sections';

function Block({ block }: { block: GuideBlock }) {
  switch (block.type) {
    case 'heading':
      return <h3 className="text-base font-semibold">{block.text}</h3>;
    case 'text':
      return <p className="text-sm text-muted-foreground">{block.text}</p>;
    case 'steps':
      return (
        <ol className="space-y-2">
          {block.items.map((item, i) => (
            <li key={i} className="flex items-start gap-3 rounded-md border border-border p-3 text-sm">
              <span className="flex h-6 w-6 shrink-0 items-center justify-center rounded-full bg-primary text-xs font-semibold text-primary-foreground">{i + 1}</span>
              <span>{item}</span>
            </li>
          ))}
        </ol>
      );
    case 'code':
      return <pre className="overflow-x-auto rounded-md border border-border bg-secondary p-3 text-xs">{block.text}</pre>;
    case 'if_then':
      return (
        <div className="space-y-2">
          {block.title && <div className="text-xs font-semibold uppercase tracking-wide text-green-700 dark:text-green-300">{block.title}</div>}
          {block.items.map((item, i) => (
            <div key={i} className="flex items-start gap-2 rounded-md bg-green-50 p-3 text-sm text-green-950 dark:bg-green-950 dark:text-green-50">
              <ArrowRight className="mt-0.5 h-4 w-4 shrink-0" aria-hidden />
              <span>{item}</span>
            </div>
          ))}
        </div>
      );
    case 'problem':
      return (
        <div className="space-y-2">
          {block.title && <div className="text-xs font-semibold uppercase tracking-wide text-red-700 dark:text-red-300">{block.title}</div>}
          {block.items.map((item, i) => (
            <div key={i} className="overflow-hidden rounded-md border border-border text-sm">
              <div className="flex items-center gap-2 bg-red-50 p-3 font-medium text-red-950 dark:bg-red-950 dark:text-red-50">
                <AlertTriangle className="h-4 w-4 shrink-0" aria-hidden />
                {item.symptom}
              </div>
              <div className="space-y-1 p-3">
                <div className="text-muted-foreground">{`Neden olur: ${item.cause}`}</div>
                <div className="flex items-start gap-2">
                  <Wrench className="mt-0.5 h-4 w-4 shrink-0" aria-hidden />
                  <span>
                    <span className="font-medium text-primary">Çözüm: </span>
                    {item.fix}
                  </span>
                </div>
              </div>
            </div>
          ))}
        </div>
      );
    case 'example':
      return (
        <div className="rounded-md bg-accent p-4 text-sm">
          <div className="font-semibold text-primary">{block.title}</div>
          <div className="mt-1 whitespace-pre-line">{block.text}</div>
        </div>
      );
    case 'tip':
      return (
        <div className="flex items-start gap-2 rounded-md border border-amber-300 bg-amber-50 p-3 text-sm text-amber-950">
          <Lightbulb className="mt-0.5 h-4 w-4 shrink-0" aria-hidden />
          <span>{block.text}</span>
        </div>
      );
    case 'image':
      return (
        <figure className="overflow-hidden rounded-lg border border-border shadow">
          <img src={block.src} alt={block.alt} loading="lazy" className="w-full" />
          {block.caption && <figcaption className="border-t border-border p-2 text-xs text-muted-foreground">{block.caption}</figcaption>}
        </figure>
      );
    default:
      return null;
  }
}

export function GuideView({ embedded = false }: { embedded?: boolean }) {
  const { labels, preset } = useWorkspace();
  const sections = useMemo(() => guideSections(labels, preset), [labels, preset]);
  const [query, setQuery] = useState('');
  const [selected, setSelected] = useState('baslangic');
  const matching = useMemo(() => matchingSections(sections, query), [sections, query]);
  const shown = shownSection(matching, selected, query);

  return (
    // One column or two by the room the guide itself has (a container query), not by the
    // window: inside Settings it has far less width than the window.
    <div className={cn('@container', embedded ? '' : 'p-6 lg:p-8')} data-testid="guide-view">
      {embedded ? (
        <p className="mb-4 text-sm text-muted-foreground">Soldan konu seçin. Her bölümde adım adım anlatım, «yaparsanız ne olur» senaryoları ve sorun çözümleri bulunur.</p>
      ) : (
        <div className="mb-4">
          <h2 className="text-xl font-bold">Kullanım Kılavuzu</h2>
          <p className="text-sm text-muted-foreground">{`${PRODUCT_NAME} — ${labels.tagline}`}</p>
        </div>
      )}
      <div className="relative mb-4 max-w-md">
        <Search className="absolute left-3 top-3 h-4 w-4 text-muted-foreground" aria-hidden />
        <Input className="pl-9" placeholder="Konu veya sorun ara…" aria-label="Konu veya sorun ara…" value={query} onChange={(e) => setQuery(e.target.value)} />
      </div>
      {matching.length === 0 ? (
        <p className="text-sm text-muted-foreground">Aramanızla eşleşen konu bulunamadı.</p>
      ) : (
        <div className="flex flex-col gap-4 @3xl:flex-row">
          <nav aria-label="Kılavuz konuları" className="flex flex-wrap gap-1 @3xl:w-60 @3xl:shrink-0 @3xl:flex-col @3xl:flex-nowrap">
            {matching.map((s) => (
              <button
                key={s.id}
                type="button"
                aria-current={shown?.id === s.id ? 'true' : undefined}
                onClick={() => setSelected(s.id)}
                className={cn('rounded-md px-3 py-2 text-left text-sm', shown?.id === s.id ? 'bg-primary text-primary-foreground' : 'hover:bg-accent')}
              >
                {s.title}
              </button>
            ))}
          </nav>
          {shown ? (
            <Card className="min-w-0 flex-1 space-y-4 p-6" data-testid="guide-section">
              <h2 className="text-lg font-semibold">{shown.title}</h2>
              {shown.blocks.map((b, i) => (
                <Block key={i} block={b} />
              ))}
            </Card>
          ) : (
            <div className="flex-1 rounded-md border border-dashed border-border p-6 text-sm text-muted-foreground">Görüntülemek için soldan bir konu seçin.</div>
          )}
        </div>
      )}
    </div>
  );
}

export function GuideScreen() {
  const { labels } = useWorkspace();
  return (
    <div>
      <div className="flex items-center justify-between border-b border-border px-6 py-4 lg:px-8">
        <div>
          <h1 className="flex items-center gap-2 text-2xl font-bold">
            <BookOpen className="h-6 w-6" aria-hidden /> Kullanım Kılavuzu
          </h1>
          <p className="text-sm text-muted-foreground">{`${PRODUCT_NAME} — ${labels.tagline}`}</p>
        </div>
        <Link to="/settings" className="inline-flex items-center gap-1 rounded-md px-3 py-1.5 text-sm hover:bg-accent">
          <ExternalLink className="h-4 w-4" aria-hidden /> Ayarlara git
        </Link>
      </div>
      <GuideView />
    </div>
  );
}
