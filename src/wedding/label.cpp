/*
 * Labels one job by evaluating the shared SQL expression on its row, found by id through alias w.
 */
#include "wedding/label.h"

namespace vellano::wedding {

std::optional<std::string> job_label(db::Connection& conn, const std::string& id) {
  static const std::string sql = std::string("SELECT ") + kJobLabelSql + " FROM weddings w WHERE w.id = ?1";
  auto st = conn.prepare(sql);
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return st.opt_text(0);
}

}  // namespace vellano::wedding
