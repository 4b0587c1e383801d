// The public half of the release signing key: every downloaded update package must carry
// an Ed25519 signature by its private half (scripts/sign-release.sh), checked before the
// package touches the disk. The private key is never part of the source tree.
#pragma once

#include <array>
#include <cstdint>

namespace vellano::updater {

inline constexpr std::array<std::uint8_t, 32> kReleasePublicKey = {
    0x42, 0xcb, 0x08, 0x71, 0x32, 0x2d, 0x6e, 0x08, 0xc7, 0x55, 0x8e, 0x14, 0x02, 0xe1, 0xc0, 0xab,
    0xa4, 0xa1, 0xac, 0x8d, 0xc7, 0x98, 0x27, 0x75, 0xe2, 0x0c, 0x18, 0xc0, 0xc3, 0x3c, 0x1b, 0xbe,
};

}  // namespace vellano::updater
