// SPDX-License-Identifier: GPL-3.0-or-later
#include "cpcemu_format.h"

#include <algorithm>

namespace cpcemu {

namespace {

// Checks a CPCEMU image by walking it the way a loader would, trusting no size before it is
// compared with the bytes at hand. The disc information block gives the track count and sizes,
// each track block its sector list, and a running offset carries the walk from track to track
// until the first mismatch ends it.
constexpr uint8_t max_size_code = 7;

bool starts_with(std::span<const uint8_t> bytes, std::string_view text) {
    return bytes.size() >= text.size() && std::equal(text.begin(), text.end(), bytes.begin());
}

std::size_t le16(std::span<const uint8_t> bytes, std::size_t at) {
    return static_cast<std::size_t>(bytes[at] | bytes[at + 1] << 8);
}

} // namespace

bool inconsistent(std::span<const uint8_t> file) {
    const bool dsk = starts_with(file, dsk_signature);
    const bool edsk = starts_with(file, edsk_signature);
    if (!dsk && !edsk) {
        return false;
    }
    if (file.size() < info_block) {
        return true;
    }
    const std::size_t sides = file[disc_sides_at];
    const std::size_t tracks = file[disc_tracks_at] * sides;
    // The EDSK size table runs from 0x34 to the end of the 256-byte block, so 204 entries at most;
    // more would index track data as sizes.
    if (sides < 1 || sides > 2 || (edsk && tracks > edsk_max_tracks)) {
        return true;
    }
    std::size_t at = info_block;
    for (std::size_t t = 0; t < tracks; ++t) {
        const std::size_t size =
            edsk ? file[edsk_track_sizes_at + t] * edsk_size_unit : le16(file, dsk_track_size_at);
        if (size == 0 && edsk) {
            continue; // an unformatted track takes no room
        }
        // Must come before the reads of the track block below; it also catches a DSK track size of
        // 0.
        if (size < info_block || at + size > file.size()) {
            return true;
        }
        const std::span<const uint8_t> track = file.subspan(at, size);
        const std::size_t sectors = track[track_sectors_at];
        if (!starts_with(track, track_signature) || sectors > max_sectors ||
            track[track_size_code_at] > max_size_code) {
            return true;
        }
        std::size_t data = 0;
        for (std::size_t s = 0; s < sectors; ++s) {
            const std::size_t info = sector_info_at + s * sector_info_size;
            const uint8_t code = std::max(track[info + sector_info_n], track[track_size_code_at]);
            if (code > max_size_code) {
                return true;
            }
            // Nine DSK sectors of code 2 take 9 * 512 = 4608 bytes, so their track needs at least
            // 4864 with its block.
            data += edsk ? le16(track, info + sector_info_length) : std::size_t{128} << code;
        }
        if (info_block + data > size) {
            return true;
        }
        at += size;
    }
    return false;
}

} // namespace cpcemu
