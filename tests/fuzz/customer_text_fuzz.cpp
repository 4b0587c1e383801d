// What a customer writes, as the engine reads it: the code finder, the date grammar and the
// job scoring. Run with a per-input time limit (scripts/fuzz.sh, the fuzz tests): the
// search must stay linear in the message, so a slow input is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail/decision.h"
#include "wedding/records.h"
#include "wedding/search.h"

namespace search = vellano::wedding::search;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto code = vellano::mail::decision::find_code(text)) {
    if (code->size() != 6) std::abort();
    for (char c : *code)
      if (c < '0' || c > '9') std::abort();
  }

  const auto parsed = search::parse_customer_message(text);
  if (parsed.date.has_value() != parsed.date_raw.has_value()) std::abort();
  (void)search::normalize_date(text);
  (void)search::is_date_like(text);
  (void)search::remove_date_tokens(text);

  vellano::wedding::Wedding job;
  job.id = "11111111-1111-4111-8111-111111111111";
  job.date = "2025-06-15";
  job.venue = "Çırağan Sarayı";
  job.hall = "Büyük Salon";
  job.bride_name = "Ayşe";
  job.groom_name = "Mehmet";
  const double score = search::score_wedding(job, parsed.date, parsed.venue, parsed.names);
  if (!(score >= 0.0)) std::abort();
  (void)search::score_wedding(job, std::string(text), std::string(text), std::string(text));
  return 0;
}
