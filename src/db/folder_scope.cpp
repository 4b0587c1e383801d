/*
 * One atomic count whose release and acquire ordering lets a reader that sees a bump see the
 * writes before it.
 */
#include "db/folder_scope.h"

#include <atomic>

namespace vellano::db {
namespace {
std::atomic<std::uint64_t> generation{1};
}

void folder_scope_changed() noexcept { generation.fetch_add(1, std::memory_order_acq_rel); }

std::uint64_t folder_scope_generation() noexcept { return generation.load(std::memory_order_acquire); }

}  // namespace vellano::db
