// Row mappers into records already in place: for a list sized before it is filled, so
// that each record is built where it stays instead of elsewhere and then moved. Column i
// of the current row is field i, as for the mappers of db/models.h, with the same
// conversion errors; on such an error `out` holds the fields mapped before the failing
// column.
#pragma once

#include "db/connection.h"
#include "db/models.h"

namespace vellano::db::models {

void wedding_into(const Statement& row, Wedding& out);

}  // namespace vellano::db::models
