// The words of each workspace preset: the stored records are the same for every kind of
// business, only the front end's vocabulary changes.

export type PresetId = 'wedding' | 'video' | 'photo' | 'architecture' | 'real_estate' | 'generic';

export const workspacePresets: { id: PresetId; title: string; description: string }[] = [
  { id: 'wedding', title: 'Düğün fotoğrafçılığı', description: 'Çift, mekan ve düğün teslimatları' },
  { id: 'video', title: 'Video prodüksiyon', description: 'Proje, müşteri ve video teslimatları' },
  { id: 'photo', title: 'Fotoğraf stüdyosu', description: 'Çekim, müşteri ve fotoğraf teslimatları' },
  { id: 'architecture', title: 'Mimari görselleştirme', description: 'Proje, lokasyon ve render teslimatları' },
  { id: 'real_estate', title: 'Emlak fotoğraf / video', description: 'İlan, adres ve medya teslimatları' },
  { id: 'generic', title: 'Genel dosya teslimi', description: 'Proje ve müşteri odaklı teslimatlar' },
];

export interface WorkspaceLabels {
  preset: PresetId;
  industryTitle: string;
  tagline: string;
  projects: string;
  project: string;
  projectsLower: string;
  readyProject: string;
  createProject: string;
  manualAddProject: string;
  noProjects: string;
  noMatchingProjects: string;
  matchingProject: string;
  deleteProjectTitle: string;
  projectDeleted: string;
  projectCreated: string;
  projectCreateFailed: string;
  reportProjectsTitle: string;
  businessNameLabel: string;
  clientPrimary: string;
  clientSecondary: string;
  location: string;
  hall: string;
  searchPlaceholder: string;
  dashboardSubtitle: string;
  archiveFolderHint: string;
  firstProjectHint: string;
  reportProjectsDesc: string;
  deleteProjectConfirm: (name: string) => string;
  welcomeBullets: string[];
}

const IDS: PresetId[] = ['wedding', 'video', 'photo', 'architecture', 'real_estate', 'generic'];

// Columns in the order of IDS.
type Row = [string, string, string, string, string, string];
const T: Record<string, Row> = {
  industryTitle: ['Düğün fotoğrafçılığı', 'Video prodüksiyon', 'Fotoğraf stüdyosu', 'Mimari görselleştirme', 'Emlak fotoğraf / video', 'Genel dosya teslimi'],
  tagline: ['Fotoğraf Teslimat', 'Proje Teslimat', 'Çekim Teslimat', 'Render Teslimat', 'İlan Teslimat', 'Dosya Teslimat'],
  projects: ['Düğünler', 'Projeler', 'Çekimler', 'Projeler', 'İlanlar', 'Projeler'],
  project: ['Düğün', 'Proje', 'Çekim', 'Proje', 'İlan', 'Proje'],
  projectsLower: ['düğün', 'proje', 'çekim', 'proje', 'ilan', 'proje'],
  readyProject: ['Hazır Düğün', 'Hazır Proje', 'Hazır Çekim', 'Hazır Proje', 'Hazır İlan', 'Hazır Proje'],
  createProject: ['Düğün Oluştur', 'Proje Oluştur', 'Çekim Oluştur', 'Proje Oluştur', 'İlan Oluştur', 'Proje Oluştur'],
  manualAddProject: ['Manuel Düğün Ekle', 'Manuel Proje Ekle', 'Manuel Çekim Ekle', 'Manuel Proje Ekle', 'Manuel İlan Ekle', 'Manuel Proje Ekle'],
  noProjects: ['Henüz düğün yok', 'Henüz proje yok', 'Henüz çekim yok', 'Henüz proje yok', 'Henüz ilan yok', 'Henüz proje yok'],
  noMatchingProjects: ['Eşleşen düğün yok', 'Eşleşen proje yok', 'Eşleşen çekim yok', 'Eşleşen proje yok', 'Eşleşen ilan yok', 'Eşleşen proje yok'],
  matchingProject: ['Düğün eşleştiriliyor', 'Proje eşleştiriliyor', 'Çekim eşleştiriliyor', 'Proje eşleştiriliyor', 'İlan eşleştiriliyor', 'Proje eşleştiriliyor'],
  deleteProjectTitle: ['Düğünü Sil', 'Projeyi Sil', 'Çekimi Sil', 'Projeyi Sil', 'İlanı Sil', 'Projeyi Sil'],
  projectDeleted: ['Düğün kaydı silindi.', 'Proje kaydı silindi.', 'Çekim kaydı silindi.', 'Proje kaydı silindi.', 'İlan kaydı silindi.', 'Proje kaydı silindi.'],
  projectCreated: ['Düğün oluşturuldu.', 'Proje oluşturuldu.', 'Çekim oluşturuldu.', 'Proje oluşturuldu.', 'İlan oluşturuldu.', 'Proje oluşturuldu.'],
  projectCreateFailed: ['Düğün oluşturulamadı', 'Proje oluşturulamadı', 'Çekim oluşturulamadı', 'Proje oluşturulamadı', 'İlan oluşturulamadı', 'Proje oluşturulamadı'],
  reportProjectsTitle: ['Düğün Listesi', 'Proje Listesi', 'Çekim Listesi', 'Proje Listesi', 'İlan Listesi', 'Proje Listesi'],
  businessNameLabel: ['Stüdyo / Fotoğrafçı Adı', 'Stüdyo / İşletme Adı', 'Stüdyo Adı', 'Stüdyo / Ofis Adı', 'İşletme Adı', 'İşletme Adı'],
  clientPrimary: ['Gelin Adı', 'Müşteri / Proje Adı', 'Müşteri Adı', 'Müşteri / Proje Adı', 'Müşteri / Emlakçı', 'Müşteri / Proje Adı'],
  clientSecondary: ['Damat Adı', 'İkinci İletişim / Referans', 'İkinci Kişi / Referans', 'Referans / İletişim', 'İkinci İletişim', 'İkinci İletişim'],
  location: ['Mekan', 'Lokasyon', 'Lokasyon', 'Lokasyon', 'Adres / Lokasyon', 'Lokasyon'],
  searchPlaceholder: [
    'İsim, mekan, tarih veya e-posta ara…',
    'İsim, lokasyon, tarih veya e-posta ara…',
    'İsim, lokasyon, tarih veya e-posta ara…',
    'İsim, lokasyon, tarih veya e-posta ara…',
    'İsim, adres, tarih veya e-posta ara…',
    'İsim, lokasyon, tarih veya e-posta ara…',
  ],
  hall: ['Salon / Alan', 'Alan / Detay', 'Alan / Detay', 'Alan / Kat', 'Detay', 'Detay'],
  dashboardSubtitle: ['Düğün teslimatlarınızın genel görünümü', 'Proje teslimatlarınızın genel görünümü', 'Çekim teslimatlarınızın genel görünümü', 'Proje teslimatlarınızın genel görünümü', 'İlan teslimatlarınızın genel görünümü', 'Teslimatlarınızın genel görünümü'],
  archiveFolderHint: ['Düğün fotoğraflarınızın bulunduğu ana klasörü seçin.', 'Proje dosyalarınızın bulunduğu ana klasörü seçin.', 'Çekim dosyalarınızın bulunduğu ana klasörü seçin.', 'Proje dosyalarınızın bulunduğu ana klasörü seçin.', 'İlan medyalarınızın bulunduğu ana klasörü seçin.', 'Proje dosyalarınızın bulunduğu ana klasörü seçin.'],
  firstProjectHint: ['İlk düğününüzü ekleyerek başlayabilirsiniz.', 'İlk projenizi ekleyerek başlayabilirsiniz.', 'İlk çekiminizi ekleyerek başlayabilirsiniz.', 'İlk projenizi ekleyerek başlayabilirsiniz.', 'İlk ilanınızı ekleyerek başlayabilirsiniz.', 'İlk projenizi ekleyerek başlayabilirsiniz.'],
  reportProjectsDesc: [
    'Tüm düğün kayıtları — tarih, mekan, iletişim, dosya sayısı ve durum.',
    'Tüm proje kayıtları — tarih, lokasyon, iletişim, dosya sayısı ve durum.',
    'Tüm çekim kayıtları — tarih, lokasyon, iletişim, dosya sayısı ve durum.',
    'Tüm proje kayıtları — tarih, lokasyon, iletişim, dosya sayısı ve durum.',
    'Tüm ilan kayıtları — tarih, adres, iletişim, dosya sayısı ve durum.',
    'Tüm proje kayıtları — tarih, lokasyon, iletişim, dosya sayısı ve durum.',
  ],
  deleteObject: ['düğününü', 'projesini', 'çekimini', 'projesini', 'ilanını', 'projesini'],
  firstBullet: ['Düğünlerini tarih ve mekana göre bulur', 'Projeleri tarih ve lokasyona göre bulur', 'Çekimleri tarih ve lokasyona göre bulur', 'Projeleri tarih ve lokasyona göre bulur', 'İlanları tarih ve adrese göre bulur', 'Projeleri tarih ve lokasyona göre bulur'],
};

function build(index: number): WorkspaceLabels {
  const v = (key: string) => T[key][index];
  const object = v('deleteObject');
  return {
    preset: IDS[index],
    industryTitle: v('industryTitle'),
    tagline: v('tagline'),
    projects: v('projects'),
    project: v('project'),
    projectsLower: v('projectsLower'),
    readyProject: v('readyProject'),
    createProject: v('createProject'),
    manualAddProject: v('manualAddProject'),
    noProjects: v('noProjects'),
    noMatchingProjects: v('noMatchingProjects'),
    matchingProject: v('matchingProject'),
    deleteProjectTitle: v('deleteProjectTitle'),
    projectDeleted: v('projectDeleted'),
    projectCreated: v('projectCreated'),
    projectCreateFailed: v('projectCreateFailed'),
    reportProjectsTitle: v('reportProjectsTitle'),
    businessNameLabel: v('businessNameLabel'),
    clientPrimary: v('clientPrimary'),
    clientSecondary: v('clientSecondary'),
    location: v('location'),
    hall: v('hall'),
    searchPlaceholder: v('searchPlaceholder'),
    dashboardSubtitle: v('dashboardSubtitle'),
    archiveFolderHint: v('archiveFolderHint'),
    firstProjectHint: v('firstProjectHint'),
    reportProjectsDesc: v('reportProjectsDesc'),
    deleteProjectConfirm: (name: string) =>
      `"${name}" ${object} silmek istediğinizden emin misiniz?\n\nDosyalar diskten silinmez, yalnızca sistem kaydı kaldırılır.`,
    welcomeBullets: [
      v('firstBullet'),
      'Mail ve telefon doğrulaması yapar',
      'Bilgisayarınızdaki dosyaları tarar',
      'ZIP paket oluşturup gönderir',
    ],
  };
}

const LABELS: Record<PresetId, WorkspaceLabels> = Object.fromEntries(
  IDS.map((id, i) => [id, build(i)]),
) as Record<PresetId, WorkspaceLabels>;

// Any stored value to one of the six presets; anything unknown (other case included) is
// the wedding preset.
export function resolvePreset(value: unknown): PresetId {
  return typeof value === 'string' && (IDS as string[]).includes(value) ? (value as PresetId) : 'wedding';
}

export function labelsForPreset(value: unknown): WorkspaceLabels {
  return LABELS[resolvePreset(value)];
}

function trimmed(v: string | null | undefined): string {
  return typeof v === 'string' ? v.trim() : '';
}

// The name under which a record is listed, sorted, headed and confirmed.
export function recordDisplayLabel(
  bride: string | null | undefined,
  groom: string | null | undefined,
  venue: string | null | undefined,
  preset: string = 'wedding',
): string {
  const b = trimmed(bride);
  const g = trimmed(groom);
  const v = trimmed(venue);
  if (resolvePreset(preset) === 'wedding') {
    if (b && g) return `${b} & ${g}`;
    return b || g || v || 'Gelin & Damat';
  }
  if (b && v) return `${b} — ${v}`;
  if (v) return v;
  if (b && g) return `${b} — ${g}`;
  return b || g || 'İsimsiz proje';
}

export interface ContactRecord {
  email_primary?: string | null;
  phone_primary?: string | null;
  date?: string | null;
  time?: string | null;
  bride_name?: string | null;
  groom_name?: string | null;
  venue?: string | null;
  hall?: string | null;
}

// What the job page shows as its contact file's content, keys in the file's order.
export function contactFileFields(record: ContactRecord, preset: string): Record<string, unknown> {
  const base: Record<string, unknown> = {
    email_primary: record.email_primary,
    phone_primary: record.phone_primary,
    date: record.date,
    time: record.time,
  };
  if (resolvePreset(preset) === 'wedding') {
    return { ...base, bride_name: record.bride_name, groom_name: record.groom_name, venue: record.venue, hall: record.hall };
  }
  return { ...base, project: record.venue, client: record.bride_name, location: record.venue, hall: record.hall };
}

export function contactFileName(preset: string): string {
  return resolvePreset(preset) === 'wedding' ? 'contact.json' : '.vellano.json';
}

// The plural job noun inside a sentence ("düğünler", "ilanlar"), by the Turkish rule for
// the capital İ.
export const projectsLowerPlural = (labels: WorkspaceLabels) => labels.projects.toLocaleLowerCase('tr-TR');
// "Düğünleriniz", "İlanlarınız": the possessive follows the vowel of the plural ending.
export const yourProjects = (labels: WorkspaceLabels) => `${labels.projects}${labels.projects.endsWith('lar') ? 'ınız' : 'iniz'}`;
// A section of job folders: the singular noun in the compound ("Düğün Klasörleri", not
// "Düğünler Klasörleri").
export const projectFoldersTitle = (labels: WorkspaceLabels) => `${labels.project} Klasörleri`;
export const countLabel = (labels: WorkspaceLabels, n: number) => `${n} ${labels.projectsLower}`;
export const contactFileHint = (labels: WorkspaceLabels) => `${labels.project} bilgilerini bağlı klasöre`;
export const backupDescription = (labels: WorkspaceLabels) =>
  `${labels.projects} kayıtları, ayarlar ve teslimat geçmişi veritabanında saklanır. Dosyalar diskte kalır.`;
export const auditActionLabels = (labels: WorkspaceLabels): Record<string, string> => ({
  'wedding.create': `${labels.project} kaydı oluşturuldu`,
  'wedding.update': `${labels.project} bilgileri güncellendi`,
  'wedding.delete': `${labels.project} kaydı silindi`,
  'contact.export': 'İletişim bilgisi dışa aktarıldı',
  'delivery.send': 'Teslimat gönderildi',
  'delivery.download': 'Müşteri indirdi',
  'reminder.sent': 'Hatırlatma gönderildi',
});
export const emptyAuditText = (labels: WorkspaceLabels) =>
  `Henüz denetim kaydı yok. ${labels.project} oluşturma, teslimat gönderimi ve diğer işlemler burada listelenir.`;
export const messagesSubtitle = 'Müşterilerinizden gelen e-postalar';
export const assistantDescription =
  'Dosya teslim sürecinizde sorularınıza yanıt verir. Teslimatlar, müşteri mesajları ve raporlar hakkında konuşabilirsiniz.';
export const assistantQuestionSuggestions = [
  'Bugün kaç teslimat yaptım?',
  'Hangi kayıtlar teslime hazır?',
  'İletişim bilgisi eksik olanlar hangileri?',
  'Son 3 ay için PDF rapor hazırla',
  'Bekleyen müşteri mesajları var mı?',
];
