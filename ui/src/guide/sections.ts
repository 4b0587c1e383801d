// The in-app guide's sections, written in the studio's own vocabulary. Names and addresses
// in the examples are made up (example.com).
import { PRODUCT_NAME as P } from '../lib/constants';
import { contactFileName, type PresetId, type WorkspaceLabels } from '../lib/workspace';
import type { GuideBlock, GuideSection } from './model';
import { guideShot } from './shots';

// The contents of a contact file for the preset, as indented JSON.
export function contactFileExample(preset: PresetId | string): string {
  const base = { email_primary: 'musteri@example.com', phone_primary: '+905550102030', date: '2026-08-15' };
  if (preset === 'wedding') {
    return JSON.stringify({ ...base, bride_name: 'Ayşe', groom_name: 'Mehmet', venue: 'Deniz Kenarı Otel' }, null, 2);
  }
  if (preset === 'real_estate') {
    return JSON.stringify({ ...base, project: 'Bahçeli 3+1 Daire', client: 'Selin Kaya', location: 'Kadıköy, İstanbul' }, null, 2);
  }
  return JSON.stringify({ ...base, project: 'Proje Adı', client: 'Müşteri Adı' }, null, 2);
}

const img = (name: string, alt: string, caption?: string): GuideBlock => ({ type: 'image', src: guideShot(name), alt, caption });

export function guideSections(l: WorkspaceLabels, preset: PresetId | string): GuideSection[] {
  const file = contactFileName(preset);
  const lower = l.projectsLower;
  return [
    {
      id: 'baslangic',
      title: 'Hoş Geldiniz',
      blocks: [
        { type: 'heading', text: `${P} nedir?` },
        { type: 'text', text: `${P}, çektiğiniz fotoğraf ve videoları müşterinize teslim eden bir platformdur. Dosyalarınız kendi disklerinizde kalır; hiçbir yere yüklenmez.` },
        { type: 'text', text: `Program arşiv klasörünüzdeki ${lower} klasörlerini bulur, dosyaları paketler, müşterinin kimliğini doğrular ve güvenli bir indirme linki gönderir.` },
        { type: 'heading', text: 'Kimler için?' },
        { type: 'text', text: 'Dosya teslim eden her alan için. Kurulumda seçtiğiniz alan yalnızca menüdeki ve formlardaki isimleri değiştirir:' },
        {
          type: 'steps',
          items: ['Düğün fotoğrafçılığı', 'Video prodüksiyon', 'Fotoğraf stüdyosu', 'Mimari görselleştirme', 'Emlak fotoğraf / video', 'Genel dosya teslimi'],
        },
        { type: 'heading', text: 'Sizin çalışma alanınız' },
        { type: 'text', text: `Seçtiğiniz alan: ${l.industryTitle}. Menüde kayıtlarınız «${l.projects}», tek kayıt «${l.project}» olarak görünür.` },
        {
          type: 'example',
          title: 'Örnek: Aynı mantık, farklı isim',
          text: 'Düğün fotoğrafçısı için bir kayıt «Ayşe & Mehmet» düğünüdür.\nEmlak çekimi yapan biri için aynı kayıt «Bahçeli 3+1 Daire» ilanıdır.\nİkisinde de klasör bulunur, dosyalar taranır ve link gönderilir.',
        },
        { type: 'heading', text: 'Neyi çözüyor?' },
        {
          type: 'if_then',
          title: 'Eski yöntem → Vellano ile',
          items: [
            'Dosyaları WeTransfer\'e tek tek yüklemek → Klasör taranır, ZIP kendiliğinden hazırlanır',
            'USB belleği kargoyla göndermek → Müşteri linkten kendisi indirir',
            'Yanlış kişiye gönderme korkusu → Müşteri e-posta kodu ile doğrulanır',
            'Kim ne zaman indirdi bilinmez → Geçmiş ekranında her indirme görünür',
          ],
        },
        { type: 'heading', text: `${P} ne değildir?` },
        { type: 'text', text: `${P} bir bulut depolama ya da fotoğraf düzenleme programı değildir. Dosyalarınızı kopyalamaz, değiştirmez, silmez; yalnızca okur ve müşteriye sunar.` },
        img('guide-dashboard', 'Ana ekran', 'Ana ekran: günün özetini gösteren kartlar'),
        { type: 'heading', text: 'Temel kavramlar' },
        {
          type: 'steps',
          items: [
            `Arşiv klasörü: ${lower} klasörlerinin bulunduğu ana klasör.`,
            `${l.project}: arşivdeki bir alt klasöre karşılık gelen kayıt.`,
            `${file}: ${lower} klasöründe müşterinin e-posta ve telefonunu tutan dosya.`,
            'Tarama: klasördeki fotoğraf ve videoların listelenmesi.',
            'ZIP paketi: müşterinin tek seferde indirdiği arşiv.',
            'İndirme linki: müşteriye giden, süresi olan güvenli adres.',
            'Doğrulama: müşterinin e-postasına giden kodla kimliğinin onaylanması.',
            'Geçmiş: gönderim, indirme ve link yenileme kayıtları.',
          ],
        },
        { type: 'heading', text: 'Program nasıl çalışır?' },
        {
          type: 'steps',
          items: [
            'Arşiv klasörünüzü eklersiniz.',
            `Program ${lower} klasörlerini bulur ve kayıt oluşturur.`,
            'Eksik iletişim bilgilerini tamamlarsınız.',
            'Dosyalar taranır.',
            `«Müşteriye Gönder» ile ZIP ve link hazırlanır.`,
            'Müşteri doğrulanır ve dosyalarını indirir.',
          ],
        },
        {
          type: 'if_then',
          title: 'Yaparsanız → Ne olur?',
          items: [
            'Uygulama açıkken → Müşteri linkleri çalışır, gelen e-postalar okunur',
            'Uygulama kapalıyken → Linkler açılmaz; uygulama açılınca yeniden çalışır',
            'İnternet koparsa → Üst çubuk turuncuya döner, bağlantı kendiliğinden yeniden kurulur',
            'Üst çubuk yeşilse → Müşteriler linklere ulaşabilir',
            'Üst çubuk turuncuysa → Bağlantı hazırlanıyor ya da bir hata var; çubuktaki yazıyı okuyun',
            'Klasör adı yanlışsa → Klasör atlanır, kayıt oluşmaz',
            'İletişim bilgisi eksikse → Gönderim yapılamaz, sihirbaz sorar',
            'Doğrulama başarısızsa → Müşteri dosyaları göremez, yeni kod isteyebilir',
          ],
        },
        { type: 'tip', text: `«${l.projects}» ve «${l.project}» sizin alanınızın kendi adlarıdır; alanı Ayarlar'dan değiştirebilirsiniz.` },
        {
          type: 'problem',
          title: 'İlk gün sık görülen durumlar',
          items: [
            { symptom: `${l.projects} listesi boş`, cause: 'Arşiv klasörü eklenmemiş ya da taranmamış.', fix: 'Diskler sayfasından klasörü ekleyin ve «Klasörleri Tara» deyin.' },
            { symptom: 'Bir klasör listede yok', cause: 'Klasör adı tarih ile başlamıyor.', fix: 'Klasörü 2026_08_15 biçiminde yeniden adlandırın.' },
            { symptom: 'Üst çubuk turuncu kalıyor', cause: 'Tünel programı kurulu değil ya da internet yok.', fix: 'Çubuktaki yazıyı okuyun; gerekirse bore veya cloudflared kurup uygulamayı yeniden başlatın.' },
            { symptom: 'E-posta gitmiyor', cause: 'SMTP ayarları eksik.', fix: 'Ayarlar → E-posta sekmesinden bilgileri girip «SMTP Test Et» deyin.' },
            { symptom: 'Müşteri kodu almadı', cause: 'E-posta adresi yanlış ya da istenmeyen klasörde.', fix: 'Adresi kontrol edin, müşteriden spam klasörüne bakmasını isteyin.' },
          ],
        },
      ],
    },
    {
      id: 'gunluk',
      title: 'Günlük iş akışı',
      blocks: [
        { type: 'heading', text: 'Standart günlük rutin' },
        {
          type: 'steps',
          items: [
            'Uygulamayı açın ve üst çubuğun yeşil olduğunu görün.',
            `Diskler sayfasından ya da ${l.projects} listesindeki «Tara» menüsünden yeni klasörleri bulun.`,
            'Eksik iletişim bilgilerini tamamlayın.',
            'Yeni dosyaları kopyaladıysanız yeniden tarayın.',
            `Hazır ${lower} kayıtlarını müşteriye gönderin.`,
            'Mesajlar sayfasında müşteri yazışmalarını kontrol edin.',
          ],
        },
        {
          type: 'if_then',
          title: 'Günlük senaryolar',
          items: [
            'Sabah yeni klasör kopyaladınız → «Yeni klasörleri bul» ile kayıt oluşur',
            'Müşteri linkin çalışmadığını yazdı → Kaydın teslimat sekmesinden linki yenileyin',
            'Müşteri ek dosya istedi → Dosyaları klasöre ekleyin, yeniden tarayın ve gönderin',
          ],
        },
        {
          type: 'example',
          title: 'Örnek: Yoğun bir gün',
          text: `09:00 Uygulama açıldı, çubuk yeşil\n09:10 İki yeni ${lower} klasörü bulundu\n09:20 İletişim bilgileri girildi\n11:00 ${l.readyProject} müşteriye gönderildi\n15:30 Müşteri indirdi, Geçmiş'te görüldü`,
        },
      ],
    },
    {
      id: 'dashboard',
      title: 'Ana ekran',
      blocks: [
        img('guide-dashboard', 'Ana ekran'),
        { type: 'heading', text: 'Kartların anlamı' },
        {
          type: 'if_then',
          items: [
            `Toplam ${l.projects} → Sistemdeki tüm kayıtlar; tıklayınca liste açılır`,
            `${l.readyProject} → Dosyaları taranmış, gönderime hazır kayıtlar`,
            'Bekleyen Mesaj → Cevap bekleyen müşteri yazışmaları; tıklayınca Mesajlar açılır',
            'Teslimat → Gönderilen teslimatlar; tıklayınca Geçmiş açılır',
          ],
        },
        {
          type: 'problem',
          items: [
            { symptom: 'Kartlar sıfır gösteriyor', cause: 'Henüz arşiv klasörü eklenmedi.', fix: 'Diskler sayfasından klasörünüzü ekleyin.' },
            { symptom: 'Bekleyen mesaj azalmıyor', cause: 'Yazışma cevaplanmadı ya da IMAP çalışmıyor.', fix: 'Mesajlar sayfasından cevap verin; Ayarlar\'da «IMAP Test Et» deyin.' },
          ],
        },
      ],
    },
    {
      id: 'kurulum',
      title: 'İlk kurulum',
      blocks: [
        { type: 'heading', text: 'Bilgisayara kurulum' },
        { type: 'text', text: `${P} tek bir klasör olarak gelir. İndirilenler klasöründen ya da bir USB diskten açabilirsiniz; üstteki sarı çubuk programı kalıcı yerine kopyalamayı önerir.` },
        {
          type: 'steps',
          items: [
            `İndirdiğiniz ${P} klasörünü açın (ya da USB diski takın).`,
            `Klasördeki ${P} programını çalıştırın.`,
            'Üstteki çubukta «Uygulamalar’a kopyala» düğmesine basın.',
            `Program kendini ~/.local/opt/Vellano klasörüne kopyalar, uygulama menüsüne ekler ve oradan yeniden açılır.`,
            `Bundan sonra ${P}'yu uygulama menüsünden açın; USB diski çıkarabilirsiniz.`,
          ],
        },
        {
          type: 'problem',
          items: [
            { symptom: 'Program USB disk çıkınca kayboldu', cause: 'Kopyalama yapılmadan disk çıkarıldı.', fix: 'Diski yeniden takın, programı açın ve «Uygulamalar’a kopyala» deyin.' },
            { symptom: 'Kopyalama hata verdi', cause: 'Ev klasöründe yer yok ya da yazma izni yok.', fix: 'Diskte yer açın ve yeniden deneyin; hata metni nedeni söyler.' },
          ],
        },
        img('guide-settings', 'Ayarlar ekranı'),
        { type: 'heading', text: 'Sihirbaz adımları' },
        {
          type: 'steps',
          items: [
            'İş alanınızı seçin.',
            `${l.businessNameLabel} ve e-posta adresinizi girin.`,
            'Arşiv klasörünüzü seçin.',
            'Giden posta (SMTP) hesabınızı girin; isterseniz Groq anahtarı ekleyin.',
            'Müşteri bağlantısı için tünel seçin (Otomatik yeterlidir).',
            'WhatsApp relay bilgilerini girin ya da atlayın.',
            '«Başla» ile kurulumu bitirin.',
          ],
        },
        {
          type: 'if_then',
          items: [
            'E-posta ayarlarını girerseniz → Doğrulama kodları ve teslimat e-postaları gider',
            'Arşiv klasörü seçerseniz → Kurulum bitince klasör taranır',
            `Sihirbazı yeniden çalıştırırsanız → ${l.projects} ve ayarlar korunur`,
            'İş alanını değiştirirseniz → Onaydan sonra tüm kayıtlar sıfırlanır',
          ],
        },
        {
          type: 'example',
          title: 'Gmail kurulumu',
          text: 'SMTP Sunucu: smtp.gmail.com\nPort: 587\nKullanıcı: studyo@example.com\nŞifre: Google hesabınızda oluşturduğunuz 16 haneli uygulama şifresi\nGelen posta: imap.gmail.com, port 993',
        },
        {
          type: 'problem',
          items: [
            { symptom: 'Gmail şifreyi kabul etmiyor', cause: 'Normal hesap şifresi girildi.', fix: 'Google hesabında iki adımlı doğrulamayı açıp bir uygulama şifresi oluşturun.' },
            { symptom: 'Sihirbaz klasörü kabul etmedi', cause: 'Seçilen klasör okunamıyor ya da çok geniş (ör. kök klasör).', fix: `${lower} klasörlerinizi içeren klasörü seçin.` },
          ],
        },
      ],
    },
    {
      id: 'baglanti',
      title: 'Bağlantı durumu',
      blocks: [
        { type: 'heading', text: 'Üstteki renkli çubuk' },
        { type: 'text', text: 'Pencerenin üstündeki ince çubuk, müşterilerin indirme linklerine internetten ulaşıp ulaşamadığını gösterir.' },
        {
          type: 'if_then',
          items: [
            'Çubuk yeşilse → Müşteri bağlantısı aktif; linkler çalışır',
            'Adreste Cloudflare varsa → Büyük dosyalar için en uygun bağlantı kullanılıyor',
            'Adreste ngrok varsa → Veri kotası çabuk dolar; büyük teslimatlar için Cloudflare seçin',
            'Çubuk turuncuysa → Bağlantı hazırlanıyor ya da hata var; çubuktaki yazı ne yapılacağını söyler',
          ],
        },
        {
          type: 'problem',
          items: [
            { symptom: 'Çubuk hep turuncu ve tünel programı bulunamadı diyor', cause: 'bore ya da cloudflared kurulu değil.', fix: 'bore programını ~/.local/bin klasörüne koyun ya da Cloudflare\'in .deb paketini kurun, sonra uygulamayı yeniden başlatın.' },
            { symptom: 'Eski linkler çalışmıyor', cause: 'Bağlantı adresi değişti.', fix: 'Çubuk yeşile dönünce linkler kendiliğinden yenilenir; gerekirse kaydın teslimat sekmesinden yenileyin.' },
          ],
        },
      ],
    },
    {
      id: 'klasor',
      title: 'Klasör adlandırma',
      blocks: [
        { type: 'heading', text: 'Doğru klasör yapısı' },
        { type: 'text', text: `Arşiv klasörünüzde her ${lower} kaydı için bir alt klasör olmalı. Klasör adı tarihle başlar: 2026_08_15 ve ardından bir ad.` },
        {
          type: 'example',
          title: 'İsim örnekleri',
          text: 'Doğru: 2026_08_15 Ayşe Mehmet\nDoğru: 2026_09_02_Bahceli_Daire\nYanlış: Ayşe Mehmet Ağustos\nYanlış: 15.08.2026 çekim',
        },
        {
          type: 'if_then',
          items: [
            'Ad tarihle başlarsa → Klasör bulunur ve kayıt oluşur',
            'İçinde fotoğraf ve video varsa → Tarama dosyaları listeler',
            `${file} varsa → İletişim bilgileri oradan okunur`,
            'Yıl klasörü kullanırsanız (2026/…) → Bir seviye aşağısı da aranır',
            'Ad yanlışsa → Klasör atlanır',
          ],
        },
        { type: 'text', text: `İletişim dosyası ${file} adıyla klasörün içinde durur:` },
        { type: 'code', text: contactFileExample(preset) },
      ],
    },
    {
      id: 'iletisim',
      title: 'İletişim bilgileri',
      blocks: [
        img('guide-contact-wizard', 'İletişim bilgisi formu'),
        { type: 'heading', text: 'Neden zorunlu?' },
        { type: 'text', text: 'Doğrulama kodu müşterinin e-postasına gider. Geçerli bir e-posta ve telefon olmadan gönderim yapılamaz.' },
        {
          type: 'if_then',
          items: [
            'E-posta ve telefonu girerseniz → Kayıt gönderime hazır olur',
            `Klasöre kaydederseniz → Bilgiler ${file} dosyasına yazılır, yeniden taramada kaybolmaz`,
            'Bilgi eksik kalırsa → «Müşteriye Gönder» uyarı verir',
          ],
        },
        {
          type: 'problem',
          items: [
            { symptom: 'Adres «vellano.invalid» ile bitiyor', cause: 'Bu geçici bir yer tutucudur, gerçek adres değildir.', fix: 'Müşterinin gerçek e-posta adresini girin.' },
            { symptom: 'Telefon kabul edilmiyor', cause: 'Numara on haneden kısa.', fix: 'Numarayı alan koduyla birlikte girin (ör. +90 555 010 20 30).' },
            { symptom: 'Sihirbaz her açılışta aynı kaydı soruyor', cause: 'Bilgiler kaydedilmeden pencere kapatıldı.', fix: '«Kaydet» ile bilgileri saklayın.' },
          ],
        },
      ],
    },
    {
      id: 'projeler',
      title: `${l.projects} listesi`,
      blocks: [
        img('guide-weddings', `${l.projects} listesi`),
        { type: 'heading', text: 'Durum rozetleri' },
        {
          type: 'if_then',
          items: [
            'Bekliyor → Kayıt oluştu, dosyalar henüz taranmadı',
            'Tarandı → Dosyalar listelendi',
            'Hazır → Gönderime hazır',
            'Teslim edildi → Link müşteriye gitti',
            'Kaydı silerseniz → Yalnızca kayıt kalkar, dosyalar diskte kalır',
          ],
        },
        { type: 'heading', text: 'Tara menüsü' },
        {
          type: 'if_then',
          items: [
            'Yeni klasörleri bul → Arşivdeki yeni klasörler kayda dönüşür',
            'Tümünü yeniden tara → Tüm kayıtların dosyaları güncellenir',
            'Arama kutusuna yazarsanız → İsim, mekan, tarih ya da e-postaya göre süzülür',
          ],
        },
        {
          type: 'problem',
          items: [
            { symptom: 'Yeni klasör listede yok', cause: 'Tarama yapılmadı ya da ad yanlış.', fix: '«Yeni klasörleri bul» deyin; adın tarihle başladığını kontrol edin.' },
            { symptom: 'Arama sonuç vermiyor', cause: 'Yazım farklı.', fix: 'Daha kısa bir kelime deneyin; Türkçe harfler olmadan da bulunur.' },
          ],
        },
      ],
    },
    {
      id: 'detay',
      title: `${l.project} detayı`,
      blocks: [
        img('guide-detail', `${l.project} detayı`),
        { type: 'heading', text: 'Sekmeler' },
        {
          type: 'if_then',
          items: [
            'Bilgiler sekmesinde düzenlerseniz → Değişiklik kaydedilir',
            'Şimdi Tara derseniz → Dosya listesi yenilenir',
            'Bir dosyayı listeden çıkarırsanız → 6 saniye içinde geri alabilirsiniz; dosya diskte kalır',
            'Teslimat sekmesinde linki yenilerseniz → Müşteriye yeni adres gider',
          ],
        },
        {
          type: 'problem',
          items: [
            { symptom: 'Dosyalar görünmüyor', cause: 'Klasöre ulaşılamıyor (disk takılı değil).', fix: 'Diski takın ve yeniden tarayın.' },
            { symptom: 'Yanlış dosya çıkarıldı', cause: 'Geri alma süresi geçti.', fix: 'Klasörü yeniden tarayın; dosya listeye geri gelir.' },
          ],
        },
      ],
    },
    {
      id: 'teslimat',
      title: 'Müşteriye teslimat',
      blocks: [
        img('guide-delivery', 'Teslimat penceresi'),
        { type: 'heading', text: 'Gönderim adımları' },
        {
          type: 'steps',
          items: [
            `${l.project} sayfasını açın.`,
            '«Müşteriye Gönder» düğmesine basın.',
            'Gönderilecek dosyaları seçin.',
            'Onaylayın; ZIP hazırlanır ve link oluşur.',
            'Müşteriye e-posta gider; link ve QR kodu ekranda görünür.',
          ],
        },
        {
          type: 'if_then',
          items: [
            'Tüm dosyaları seçerseniz → Tek ZIP hazırlanır',
            'Bazı dosyaları seçerseniz → Yalnızca onlar gönderilir',
            'E-posta gitmediyse → «E-postayı Tekrar Gönder»; yeni ZIP hazırlanmaz',
            'Link süresi dolduysa → Linki yenileyip yeniden gönderin',
            'Müşteri indirdiyse → Geçmiş ekranında görünür',
          ],
        },
        {
          type: 'problem',
          items: [
            { symptom: 'Gönder düğmesi uyarı veriyor', cause: 'İletişim bilgisi eksik.', fix: 'E-posta ve telefonu tamamlayın.' },
            { symptom: 'Link açılmıyor', cause: 'Bağlantı çubuğu turuncu ya da uygulama kapalı.', fix: 'Uygulamayı açık tutun, çubuğun yeşile dönmesini bekleyin.' },
            { symptom: 'E-posta gitmedi', cause: 'SMTP ayarları hatalı.', fix: 'Ayarlar\'da «SMTP Test Et» deyin, sonra yeniden gönderin.' },
            { symptom: 'ZIP çok uzun sürüyor', cause: 'Dosyalar çok büyük.', fix: 'Bekleyin; büyük teslimatlar için Cloudflare bağlantısı önerilir.' },
          ],
        },
      ],
    },
    {
      id: 'mesajlar',
      title: 'Müşteri mesajları',
      blocks: [
        img('guide-messages', 'Mesajlar ekranı'),
        {
          type: 'if_then',
          items: [
            'IMAP ayarlıysa → Müşteri e-postaları kendiliğinden burada görünür',
            'Otomatik cevap açıksa → Sistem müşteriyi yönlendirir',
            'Elle yazarsanız → Cevabınız e-posta ile gider',
            'Bir yazışmayı silerseniz → 6 saniye içinde geri alabilirsiniz',
          ],
        },
        {
          type: 'problem',
          items: [
            { symptom: 'Mesaj gelmiyor', cause: 'IMAP ayarları eksik.', fix: 'Ayarlar → E-posta\'da «IMAP Test Et» deyin.' },
            { symptom: 'Cevap gitmedi', cause: 'SMTP hatası.', fix: 'Hata metnini okuyun ve ayarları düzeltin.' },
            { symptom: 'Yanlış yazışma silindi', cause: 'Geri alma süresi geçti.', fix: 'Müşterinin yeni mesajı yeni bir yazışma açar.' },
          ],
        },
      ],
    },
    {
      id: 'diskler',
      title: 'Diskler ve arşiv',
      blocks: [
        img('guide-disks', 'Diskler ekranı'),
        {
          type: 'if_then',
          items: [
            'İzlenen klasör eklerseniz → Alt klasörler taranır ve kayıt olur',
            'Disk takılı değilse → Kayıtlar ulaşılamaz görünür, dosyalar yerinde kalır',
            `İzlenen klasörü kaldırırsanız → Onun ${lower} kayıtları listeden çıkar`,
          ],
        },
        {
          type: 'problem',
          items: [
            { symptom: 'Disk ulaşılamaz görünüyor', cause: 'Harici disk çıkarılmış.', fix: 'Diski takın ve sayfayı yenileyin.' },
            { symptom: 'Doluluk gösterilmiyor', cause: 'Disk bilgisi okunamadı.', fix: 'Diskin bağlı olduğunu kontrol edin.' },
          ],
        },
        { type: 'tip', text: l.archiveFolderHint },
      ],
    },
    {
      id: 'asistan',
      title: 'Stüdyo asistanı',
      blocks: [
        { type: 'heading', text: 'Ne işe yarar?' },
        { type: 'text', text: `Asistan ${l.projects}, teslimatlar ve mesajlar hakkındaki sorularınızı yanıtlar ve rapor hazırlar.` },
        {
          type: 'example',
          title: 'Örnek sorular',
          text: ['Bugün kaç teslimat yaptım?', 'Hangi kayıtlar teslime hazır?', 'İletişim bilgisi eksik olanlar hangileri?', 'Son 3 ay için PDF rapor hazırla', 'Bekleyen müşteri mesajları var mı?'].map((q) => `• ${q}`).join('\n'),
        },
        {
          type: 'if_then',
          items: [
            'Yeni sohbet açarsanız → Önceki sohbetler saklanır',
            'PDF rapor isterseniz → Dosya «Vellano Raporlar» klasörüne kaydedilir',
            'AI anahtarı yoksa → Asistan cevap veremez; Ayarlar → Entegrasyonlar',
            'İş alanını değiştirirseniz → Sohbet geçmişi silinir',
          ],
        },
        {
          type: 'problem',
          items: [
            { symptom: 'Asistan cevap vermiyor', cause: 'AI sağlayıcısı kapalı ya da anahtar hatalı.', fix: '«AI Test Et» ile kontrol edin.' },
            { symptom: 'Rapor dosyası açılmıyor', cause: 'Uygun program yok.', fix: 'Dosyayı dosya yöneticisinden LibreOffice ile açın.' },
          ],
        },
      ],
    },
    {
      id: 'raporlar',
      title: 'Raporlar',
      blocks: [
        {
          type: 'if_then',
          items: [
            'Excel seçerseniz → Tablo programında düzenlenebilir dosya',
            'PDF seçerseniz → Yazdırmaya hazır belge',
            'Raporlar kayıtları içerir → Fotoğraf içermez',
            `${l.reportProjectsTitle} → Tüm ${lower} kayıtlarının listesi`,
          ],
        },
        {
          type: 'problem',
          items: [{ symptom: 'Rapor düğmesi pasif', cause: 'Raporda satır yok.', fix: 'Önce kayıt ya da teslimat oluşturun.' }],
        },
      ],
    },
    {
      id: 'gecmis',
      title: 'Geçmiş',
      blocks: [
        {
          type: 'if_then',
          items: [
            'Teslimat gönderildiğinde → Geçmiş\'e bir satır eklenir',
            'Müşteri indirdiğinde → İndirme sayısı artar',
            'Link yenilendiğinde → Yeni satır görünür',
            'Denetim sekmesi → Kişisel verilerle ilgili her işlem kayıt altındadır',
          ],
        },
      ],
    },
    {
      id: 'ayarlar',
      title: 'Ayarlar',
      blocks: [
        img('guide-settings', 'Ayarlar ekranı'),
        {
          type: 'if_then',
          items: [
            '«Kaydet» demeden çıkarsanız → Değişiklikler kaybolur',
            'E-posta ayarını değiştirirseniz → «SMTP Test Et» ile deneyin',
            'Tünel Otomatik ise → Uygun bağlantı kendiliğinden seçilir',
            'Yedek alırsanız → Tüm kayıtlar bir ZIP dosyasına yazılır',
            'Yedeği geri yüklerseniz → Mevcut veriler yedektekilerle değiştirilir',
          ],
        },
        {
          type: 'problem',
          items: [
            { symptom: 'Ayar kaydedilmedi', cause: '«Kaydet» düğmesine basılmadı.', fix: 'Ayarı yeniden girip «Kaydet» deyin; «Kaydedildi!» yazısını bekleyin.' },
            { symptom: 'İş alanı değişince her şey silindi', cause: 'Alan değişikliği tüm kayıtları sıfırlar.', fix: 'Değiştirmeden önce yedek alın ve onay metnini okuyun.' },
          ],
        },
      ],
    },
    {
      id: 'yedek',
      title: 'Yedekleme',
      blocks: [
        {
          type: 'steps',
          items: [
            'Ayarlar → Genel sekmesinde «Yedek Al» deyin.',
            'ZIP dosyasını güvenli bir yere (harici disk) kaydedin.',
            `Yeni bilgisayarda ${P}'yu kurup «Geri Yükle» ile yedeği seçin.`,
            'Arşiv klasörünüzü Diskler sayfasından yeniden ekleyin.',
          ],
        },
        {
          type: 'if_then',
          items: [
            'Düzenli yedek alırsanız → Bilgisayar arızasında kayıtlar kaybolmaz',
            'Geri yüklerseniz → Mevcut kayıtlar yedektekilerle değişir',
          ],
        },
        { type: 'tip', text: 'Yedek dosyası müşteri verisi içerir — güvenli yerde saklayın.' },
      ],
    },
    {
      id: 'sorunlar',
      title: 'Sorunlar ve çözümler',
      blocks: [
        { type: 'heading', text: 'Tüm sık sorunlar' },
        {
          type: 'problem',
          items: [
            { symptom: 'İletişim eksik rozeti görünüyor', cause: 'E-posta ya da telefon yok.', fix: 'Kaydı açıp bilgileri girin.' },
            { symptom: 'Klasör bulunamıyor', cause: 'Ad tarihle başlamıyor.', fix: '2026_08_15 biçimini kullanın.' },
            { symptom: 'Dosya sayısı sıfır', cause: 'Klasör taranmadı.', fix: '«Şimdi Tara» deyin.' },
            { symptom: 'E-posta gitmiyor', cause: 'SMTP ayarı hatalı.', fix: 'Gmail için uygulama şifresi kullanın.' },
            { symptom: 'Müşteri mesajları gelmiyor', cause: 'IMAP ayarı hatalı.', fix: '«IMAP Test Et» deyin.' },
            { symptom: 'Link açılmıyor', cause: 'Uygulama kapalı ya da bağlantı yok.', fix: 'Uygulamayı açık tutun, çubuğu kontrol edin.' },
            { symptom: 'Üst çubuk turuncu', cause: 'Tünel programı eksik.', fix: 'Çubuktaki yazıdaki programı kurun.' },
            { symptom: 'Disk ulaşılamaz', cause: 'Harici disk takılı değil.', fix: 'Diski takın.' },
            { symptom: 'Asistan cevap vermiyor', cause: 'AI ayarı eksik.', fix: '«AI Test Et» deyin.' },
            { symptom: 'Uygulama açılmıyor', cause: 'Kurulum bozulmuş.', fix: 'İndirdiğiniz klasörden yeniden açıp «Uygulamalar’a kopyala» deyin.' },
          ],
        },
      ],
    },
    {
      id: 'musteri',
      title: 'Müşteri mesaj şablonları',
      blocks: [
        { type: 'heading', text: 'Kopyala-yapıştır metinler' },
        {
          type: 'example',
          title: 'Teslimat bildirimi',
          text: 'Merhaba,\nDosyalarınız hazır. Size gelen e-postadaki linke tıklayıp e-posta adresinize gelen kodu girerek indirebilirsiniz.\nİyi günlerde kullanın.\n[Stüdyo Adınız]',
        },
        {
          type: 'example',
          title: 'Link çalışmıyorsa',
          text: 'Merhaba,\nLinkiniz yenilendi; size yeni bir e-posta gönderdik. Eski link artık çalışmaz. Sorun sürerse bize yazın.',
        },
        {
          type: 'if_then',
          items: [
            'Kısa ve net yazarsanız → Müşteri ne yapacağını hemen anlar',
            'Kodu kimseyle paylaşmamasını söylerseniz → Dosyalar yalnızca ona açılır',
            'İndirme süresini belirtirseniz → Müşteri linki zamanında kullanır',
          ],
        },
      ],
    },
  ];
}
