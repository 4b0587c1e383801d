// The guide's blocks and its search.

export interface ProblemItem {
  symptom: string;
  cause: string;
  fix: string;
}

export type GuideBlock =
  | { type: 'heading'; text: string }
  | { type: 'text'; text: string }
  | { type: 'steps'; items: string[] }
  | { type: 'code'; text: string }
  | { type: 'if_then'; title?: string; items: string[] }
  | { type: 'problem'; title?: string; items: ProblemItem[] }
  | { type: 'example'; title: string; text: string }
  | { type: 'tip'; text: string }
  | { type: 'image'; src: string; alt: string; caption?: string };

export interface GuideSection {
  id: string;
  title: string;
  blocks: GuideBlock[];
}

// The text of a block that the search looks at.
export function blockSearchText(block: GuideBlock): string {
  switch (block.type) {
    case 'heading':
    case 'text':
    case 'code':
    case 'tip':
      return block.text;
    case 'example':
      return `${block.title} ${block.text}`;
    case 'image':
      return `${block.alt} ${block.caption ?? ''}`;
    case 'steps':
    case 'if_then':
      return block.items.join(' ');
    case 'problem':
      return block.items.map((i) => `${i.symptom} ${i.cause} ${i.fix}`).join(' ');
    default:
      return '';
  }
}

// Lower case by Turkish rules: "I" is "ı", "İ" is "i".
export function turkishLower(text: string): string {
  return text.replace(/I/g, 'ı').replace(/İ/g, 'i').toLowerCase();
}

export function matchingSections(sections: GuideSection[], query: string): GuideSection[] {
  const q = turkishLower(query.trim());
  if (!q) return sections;
  return sections.filter((s) => turkishLower(s.title).includes(q) || s.blocks.some((b) => turkishLower(blockSearchText(b)).includes(q)));
}

// The section shown: the selected one when it matches; while a query is typed, the
// first match; otherwise none.
export function shownSection(matching: GuideSection[], selectedId: string, query: string): GuideSection | null {
  const selected = matching.find((s) => s.id === selectedId);
  if (selected) return selected;
  if (query.trim() && matching.length > 0) return matching[0];
  return null;
}
