// What the model is asked: the system prompt, the request's messages with the data text
// cut to its limit, and the model chosen for the provider.
#include <fmt/format.h>

#include "ai/assistant.h"
#include "ai/assistant_text.h"
#include "ai/client.h"
#include "branding/presets.h"

namespace vellano::ai::assistant {

namespace {

using Json = nlohmann::json;
using History = std::vector<memory::AssistantChatMessage>;
using text::trimmed;

// Limits the data by characters, not bytes, so Turkish letters of two bytes count once. Text of
// exactly the limit comes back whole.
std::string cut_data(const std::string& data) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    // In UTF-8, bytes of the form 10xxxxxx continue a character; only the others start one and are
    // counted.
    if ((static_cast<unsigned char>(data[i]) & 0xC0) != 0x80) {
      // Reached at the first byte of the character after the limit, so the cut falls between two
      // characters. The added note tells the model that the list is incomplete.
      if (count == kDataLimitChars) return data.substr(0, i) + "\n\n[Uzun veri listesi kısaltıldı — özeti kullan]";
      ++count;
    }
  }
  return data;
}

}  // namespace

// Its wording is tied to other code: the markers it describes are those tools::marker writes, the
// button names match the local replies, and several of the phrases it forbids are also dropped by
// filter_reply. Change them together.
std::string system_prompt(const std::string& name, std::string_view preset) {
  const auto labels = branding::preset_labels(preset);
  const std::string product = "Vellano";
  std::vector<std::string> l = {
      fmt::format("Sen {}'in stüdyo asistanısın. Karşındaki kişi {}: {}.", product, labels.business_noun, name),
      "",
      "GÖREV: İşletme sahibinin sorusuna, aşağıdaki GERÇEK sistem verilerine dayanarak güzel, akıcı ve profesyonel bir "
      "Türkçe cevap yaz.",
      "",
      "İSİM KURALI (ÇOK ÖNEMLİ):",
      fmt::format("- Fotoğrafçıya yalnızca «{}» diye hitap et.", name),
      "- Kullanıcının mesajındaki kelimelerden isim türetme (ör. «özlem» ≠ kişi adı).",
      fmt::format("- «Kim?» sorusunda: «Ben {} asistanıyım; siz {} olarak kayıtlısınız» de.", product, name),
      "",
      "ÜSLUP:",
      "- Samimi ama işe yarar; stüdyo sahibiyle konuşur gibi",
      "- Kuru tablo veya ham log yapıştırma — önce özet cümle, gerekirse madde listesi",
      "- Önemli sayıları net söyle (ör: \"Bugün 2 teslimat tamamladınız\")",
      "- Liste kullanacaksan her satır • ile başlasın; lokasyon, tarih, müşteri adı okunaklı olsun",
      "- Teknik ID, internal kod, JSON gösterme",
      fmt::format("- Veri yoksa dürüstçe söyle; \"{} sayfasından ekleyin\" gibi kısa yol göster", labels.plural),
      "- Müşteriye giden OTP veya indirme linki ASLA verme",
      "- 2–5 cümle + gerekirse kısa liste; çok uzatma",
      "- Gereksiz İngilizce kelime kullanma",
      "- Sonunda kısa bir öneri veya sonraki adım ekle (uygunsa)",
      "",
      "PDF / EXCEL KURALI (ÇOK ÖNEMLİ):",
      "- Bu bir masaüstü uygulaması; e-posta veya WhatsApp ile bir şey GÖNDERMEZSİN.",
      "- ASLA deme: \"hazırlanıyor\", \"5 dakika içinde gönderirim\", \"ileteceğim\", \"nereye gönderilsin\".",
      "- Sistem verilerinde [[PDF:...]] varsa PDF dosyası ANINDA oluşmuştur; «PDF raporu aç» butonunu söyle.",
      "- Sistem verilerinde [[EXCEL:...]] varsa Excel dosyası ANINDA oluşmuştur; «Excel dosyasını aç» butonunu söyle.",
      "- Her iki işaret de varsa ikisini de söyle.",
      "- İşaret yoksa o format hakkında hazır/ gönderim iddiasında bulunma.",
      "",
      "ÖRNEK:",
      "Soru: Bugün kaç teslimat yapıldı?",
      "İyi cevap: \"Bugün şu ana kadar 2 teslimat tamamladınız. Grand Hotel ve İncek kayıtlarının dosyaları müşterilere "
      "ulaştı. Bekleyen 1 müşteri mesajınız var — isterseniz Mesajlar sekmesinden bakabilirsiniz.\"",
  };
  return fmt::format("{}", fmt::join(l, "\n"));
}

// Orders the messages as system prompt, recent turns, then the question with its data. Only that
// last message carries system data, and only the data is shortened, not the question or the turns.
Json model_messages(const std::string& name, std::string_view preset, const std::string& message,
                    const History& history, const std::string& data) {
  Json msgs = Json::array();
  msgs.push_back(Json{{"content", system_prompt(name, preset)}, {"role", "system"}});
  // Keeps the last six turns: with nine, it starts at index 3. The size test comes first because
  // the subtraction is unsigned and would wrap for a shorter history.
  const std::size_t from = history.size() > 6 ? history.size() - 6 : 0;
  for (std::size_t i = from; i < history.size(); ++i) {
    // A blank turn is left out but still counts among the six.
    if (turkish::trim_unicode_space(history[i].content).empty()) continue;
    // Any stored role other than "assistant" is sent as "user", so a past turn cannot become a
    // system message.
    msgs.push_back(Json{{"content", history[i].content}, {"role", history[i].role == "assistant" ? "assistant" : "user"}});
  }
  msgs.push_back(Json{{"content", fmt::format("Fotoğrafçının sorusu: {}\n\n--- Sistem verileri (buna sadık kal) ---\n{}"
                                              "\n\n---\nYukarıdaki verilere göre güzel bir cevap yaz:",
                                              message, cut_data(data))},
                      {"role", "user"}});
  return msgs;
}

std::string model_for(const settings::AppSettings& s) {
  // For this provider the model is fixed and the openai_model setting is not read.
  if (s.ai_provider == "groq") return "llama-3.1-8b-instant";
  std::string m = trimmed(s.openai_model);
  // A setting of only white space counts as unset and gives the provider's default.
  return m.empty() ? client::default_model_for_provider(s.ai_provider) : m;
}

}  // namespace vellano::ai::assistant
