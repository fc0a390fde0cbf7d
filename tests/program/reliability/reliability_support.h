// SPDX-License-Identifier: GPL-3.0-or-later
// Shared by the reliability tests: a checksum of an image file, to prove that a run left the
// source exactly as it found it.
#pragma once

#include "testutil.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace reliability {

// FNV-1a over the bytes, with the length, as text for failure messages.
inline std::string checksum(const std::vector<uint8_t>& bytes) {
    uint64_t h = 1469598103934665603ULL;
    for (uint8_t b : bytes) {
        h = (h ^ b) * 1099511628211ULL;
    }
    char text[48];
    std::snprintf(text, sizeof text, "%zu:%016llx", bytes.size(),
                  static_cast<unsigned long long>(h));
    return text;
}

inline std::string file_checksum(const std::string& path) {
    return checksum(testutil::read_file(path));
}

} // namespace reliability
