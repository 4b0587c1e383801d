// The studio summary report over the last months, as a PDF and as a workbook, written into
// the reports folder under the user's Downloads folder.
//
// Both functions read the dashboard figures and the tunnel status first, then take the
// database mutex themselves until the file is written: the caller must not hold it.
// They fail with support::Error and a Turkish sentence.
#pragma once

#include <cstdint>
#include <string>

#include "app/state.h"

namespace vellano::reports {

struct StudioSummaryResult {
  std::string path;  // absolute path of the written file
  std::int64_t wedding_count = 0;
  std::int64_t delivery_count = 0;
};

// The report is not part of this build yet: both fail with kSummaryUnavailableText.
inline constexpr const char* kSummaryUnavailableText = "Stüdyo özet raporu bu sürümde oluşturulamıyor.";

StudioSummaryResult generate_studio_summary_xlsx(app::AppState& state, std::uint32_t months);

namespace pdf {
StudioSummaryResult generate_studio_summary_pdf(app::AppState& state, std::uint32_t months);
}  // namespace pdf

}  // namespace vellano::reports
