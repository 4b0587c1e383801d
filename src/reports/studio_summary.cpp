#include "reports/studio_summary.h"

#include "support/error.h"

namespace vellano::reports {

StudioSummaryResult generate_studio_summary_xlsx(app::AppState&, std::uint32_t) {
  throw support::Error(kSummaryUnavailableText);
}

namespace pdf {
StudioSummaryResult generate_studio_summary_pdf(app::AppState&, std::uint32_t) {
  throw support::Error(kSummaryUnavailableText);
}
}  // namespace pdf

}  // namespace vellano::reports
