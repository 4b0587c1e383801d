// A layer over SQLite's default file system that counts the database's own writes,
// flushes, truncations and deletions as crash points too, so that a kill can also land
// inside a transaction. Installed as the default before the first database is opened.
#pragma once

namespace vellano::testing::crash {

void install_counting_vfs();

}  // namespace vellano::testing::crash
