// The guide's screenshots, shipped as hashed assets: "guide-dashboard" and its peers.
const files = import.meta.glob('../assets/guide/*.png', { eager: true, query: '?url', import: 'default' }) as Record<string, string>;

export const GUIDE_SHOT_NAMES = [
  'guide-dashboard',
  'guide-weddings',
  'guide-contact-wizard',
  'guide-delivery',
  'guide-detail',
  'guide-messages',
  'guide-disks',
  'guide-settings',
] as const;

export function guideShot(name: string): string {
  return files[`../assets/guide/${name}.png`] ?? '';
}
