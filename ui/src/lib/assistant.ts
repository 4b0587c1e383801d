// The assistant's replies: file markers and the time label of a thread.
import { parseStoredTime } from './format';

export interface AssistantThread {
  id: string;
  title: string;
  createdAt?: string;
  updatedAt: string;
  messageCount: number;
}

export interface AssistantMessage {
  role: 'user' | 'assistant' | string;
  content: string;
}

export interface ParsedReply {
  text: string;
  pdfs: string[];
  excels: string[];
}

const MARKERS: [kind: 'pdfs' | 'excels', open: string][] = [
  ['pdfs', '[[PDF:'],
  ['excels', '[[EXCEL:'],
];

// Finds every "[[PDF:path]]" and "[[EXCEL:path]]" in order of appearance (the path runs to
// the first "]" and is trimmed; a blank one gives no file) and removes them from the text.
export function parseReply(content: string): ParsedReply {
  const out: ParsedReply = { text: '', pdfs: [], excels: [] };
  const cuts: [number, number][] = [];
  for (const [kind, open] of MARKERS) {
    let from = 0;
    for (;;) {
      const start = content.indexOf(open, from);
      if (start < 0) break;
      const pathStart = start + open.length;
      const close = content.indexOf(']', pathStart);
      if (close < 0) break;
      const path = content.slice(pathStart, close).trim();
      if (path) out[kind].push(path);
      const end = content.startsWith(']]', close) ? close + 2 : close + 1;
      cuts.push([start, end]);
      from = end;
    }
  }
  cuts.sort((a, b) => a[0] - b[0]);
  let text = '';
  let at = 0;
  for (const [s, e] of cuts) {
    if (s < at) continue;
    text += content.slice(at, s);
    at = e;
  }
  text += content.slice(at);
  out.text = text.trim();
  return out;
}

const HOURS = new Intl.DateTimeFormat('tr-TR', { hour: '2-digit', minute: '2-digit' });
const DAY_MONTH = new Intl.DateTimeFormat('tr-TR', { day: 'numeric', month: 'short' });

// Hours and minutes for a time of today (local), else day and short month; "" when unreadable.
export function threadTimeLabel(text: string, now: Date = new Date()): string {
  if (!text) return '';
  const d = parseStoredTime(text);
  if (Number.isNaN(d.getTime())) return '';
  const today = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  return today ? HOURS.format(d) : DAY_MONTH.format(d);
}

export const REVEALED_TOAST = 'Dosya, dosya yöneticisinde gösterildi. LibreOffice veya başka bir uygun programla elle açın.';
