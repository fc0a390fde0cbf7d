// SPDX-License-Identifier: GPL-3.0-or-later
// The headers of a DSK or EDSK container, read from the image's own bytes before LibDsk opens
// it: their sizes are checked against the file, and an EDSK's stored copies of each sector
// are noted.
//
// Both start with a 256-byte disc information block: a signature, the number of tracks (0x30)
// and of sides (0x31), then the size of every track (DSK: one 16-bit size at 0x32) or a table
// of one byte per track, in units of 256 bytes (EDSK, from 0x34; 0 for a track not stored).
// The tracks follow it in order, cylinder by cylinder, the sides of each in turn. Each track
// starts with a 256-byte track information block: the size code of its sectors (0x14), their
// number (0x15), then an 8-byte entry per sector from 0x18 (C, H, R, N, ST1, ST2 and, in an
// EDSK, the stored data length, 16 bits). The sectors' data follow the block: in a DSK each
// 128 << (the track's size code) bytes, in an EDSK each its stored length.
#include "source/source.h"

#include "common/bytes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <unistd.h>

namespace quarneld {

namespace {

constexpr std::size_t info_block = 256; // the disc's and each track's information block
constexpr std::string_view dsk_signature = "MV - CPC";
constexpr std::string_view edsk_signature = "EXTENDED";

namespace disc_at {
constexpr std::size_t tracks = 0x30;
constexpr std::size_t sides = 0x31;
constexpr std::size_t track_size = 0x32; // DSK: 16 bits, every track's size
constexpr std::size_t size_table = 0x34; // EDSK: a byte per track, in units of 256
} // namespace disc_at
constexpr std::size_t size_table_room = info_block - disc_at::size_table;
constexpr std::size_t size_unit = 256;

namespace track_at {
constexpr std::size_t size_code = 0x14; // DSK: the size of every sector's data
constexpr std::size_t sectors = 0x15;
constexpr std::size_t sector_list = 0x18;
} // namespace track_at
constexpr std::size_t sector_entry = 8;
namespace sector_at {
constexpr std::size_t id = 2;          // R: the sector number a read asks for
constexpr std::size_t size_code = 3;   // N: its size is 128 << N
constexpr std::size_t data_length = 6; // EDSK: 16 bits, the bytes stored for it
} // namespace sector_at

// Size codes past this give a sector larger than any track: the size is capped there.
constexpr unsigned max_size_code = 16;
constexpr unsigned long long sector_bytes(unsigned code) {
    return 128ULL << std::min(code, max_size_code);
}

// Reads exactly n bytes at `at`; false when the file ends sooner or the read fails.
bool read_at(int fd, uint8_t* buf, std::size_t n, long long at) {
    while (n > 0) {
        const ssize_t got = pread(fd, buf, n, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        buf += got;
        n -= static_cast<std::size_t>(got);
        at += got;
    }
    return true;
}

// One track's block of `size` bytes at `at`: the sector list must lie within its information
// block, and the sectors' data within the block. An EDSK's sectors of the source disc's shape
// note their stored copies.
int check_track(int fd, long long at, std::size_t size, bool extended, int cylinder, int head,
                src_container& out) {
    std::array<uint8_t, info_block> track{};
    if (size < info_block || !read_at(fd, track.data(), info_block, at)) {
        return DSK_ERR_CORRUPT;
    }
    const std::size_t sectors = track[track_at::sectors];
    if (track_at::sector_list + sectors * sector_entry > info_block) {
        return DSK_ERR_CORRUPT;
    }
    unsigned long long data = 0;
    for (std::size_t i = 0; i < sectors; ++i) {
        const uint8_t* s = track.data() + track_at::sector_list + i * sector_entry;
        if (!extended) {
            data += sector_bytes(track[track_at::size_code]);
            continue;
        }
        const unsigned long long stored = get_le16(s + sector_at::data_length);
        data += stored;
        const unsigned long long one = sector_bytes(s[sector_at::size_code]);
        if (head == 0 && cylinder < src_cylinders && s[sector_at::id] < src_sectors &&
            one == src_sector_size && stored > one && stored % one == 0) {
            out.copies[static_cast<std::size_t>(cylinder * src_sectors + s[sector_at::id])] =
                static_cast<uint8_t>(std::min<unsigned long long>(stored / one, 255));
        }
    }
    return info_block + data > size ? DSK_ERR_CORRUPT : DSK_ERR_OK;
}

} // namespace

int src_check_container(int fd, long long bytes, src_container& out) {
    out = src_container{};
    std::array<uint8_t, info_block> disc{};
    if (bytes < static_cast<long long>(info_block) || !read_at(fd, disc.data(), info_block, 0)) {
        return DSK_ERR_OK; // too short to be either: LibDsk says what it is
    }
    const auto starts_with = [&](std::string_view sig) {
        return std::memcmp(disc.data(), sig.data(), sig.size()) == 0;
    };
    const bool extended = starts_with(edsk_signature);
    if (!extended && !starts_with(dsk_signature)) {
        return DSK_ERR_OK;
    }
    out.extended = extended;
    const int sides = std::max<int>(disc[disc_at::sides], 1);
    const std::size_t tracks =
        static_cast<std::size_t>(disc[disc_at::tracks]) * static_cast<std::size_t>(sides);
    if (extended && tracks > size_table_room) {
        return DSK_ERR_CORRUPT; // the size table would run past the disc information block
    }
    long long at = static_cast<long long>(info_block);
    for (std::size_t i = 0; i < tracks; ++i) {
        const std::size_t size = extended ? disc[disc_at::size_table + i] * size_unit
                                          : get_le16(disc.data() + disc_at::track_size);
        if (size == 0) {
            continue; // a track not stored
        }
        if (at + static_cast<long long>(size) > bytes) {
            return DSK_ERR_CORRUPT;
        }
        const int cylinder = static_cast<int>(i) / sides;
        const int head = static_cast<int>(i) % sides;
        if (int err = check_track(fd, at, size, extended, cylinder, head, out); err != DSK_ERR_OK) {
            return err;
        }
        at += static_cast<long long>(size);
    }
    return DSK_ERR_OK;
}

int src_stored_copies(const src_disc& src, const phys_sector& s) {
    return src_stored_copies(src.container, s);
}

int src_stored_copies(const src_container& container, const phys_sector& s) {
    if (s.head != 0 || s.cyl >= static_cast<dsk_pcyl_t>(src_cylinders) ||
        s.sector >= static_cast<dsk_psect_t>(src_sectors)) {
        return 0;
    }
    return container.copies[s.cyl * src_sectors + s.sector];
}

} // namespace quarneld
