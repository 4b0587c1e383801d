// A process-wide generation counter of the folder scope: the watched roots and the job
// folders. Every function that writes `watched_roots` or `wedding_folders` rows calls
// folder_scope_changed() after its change is committed; readers that cache what those
// rows decide (the photo scheme's canonical folders) compare the generation they cached
// against folder_scope_generation() and rebuild when it moved. Lock-free; any thread.
#pragma once

#include <cstdint>

namespace vellano::db {

void folder_scope_changed() noexcept;
std::uint64_t folder_scope_generation() noexcept;

}  // namespace vellano::db
