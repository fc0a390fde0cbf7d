// SPDX-License-Identifier: GPL-3.0-or-later
#include "damaged_image.h"

#include "cpcemu_format.h"
#include "imd_format.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>

namespace damaged {

namespace sf = srcfixture;

namespace {

// Builds damaged images in memory and writes them out in one go. Both formats start from the
// disc's physical image and go cylinder by cylinder on head 0, asking fault_at about each sector.
// EDSK tracks are assembled separately, because the disc block needs their finished sizes, while
// IMD is one stream appended in reading order. A fault changes only what is recorded for its own
// sector.
constexpr uint8_t size_code_256 = 1; // 128 << 1
constexpr uint8_t edsk_gap3 = 23;    // the source geometry's format gap
constexpr std::string_view creator = "quarneld tests";
// The creator field fills 0x22 to 0x2F exactly; one character more would run into the track count
// at 0x30.
static_assert(creator.size() == cpcemu::disc_creator_len);

// The header line of an IMD file (the date is the file's, of no meaning to readers), and a
// comment saying what wrote it.
constexpr std::string_view imd_header = "IMD 1.18: 01/01/2000 00:00:00\r\n";
constexpr std::string_view imd_comment = "quarneld damaged-image fixture";
static_assert(imd_header.starts_with(imd::signature));

// The first entry for a place wins when it is listed twice. With no entry the result is empty, and
// an empty optional equals no fault kind, so callers compare it directly without testing it first.
template <typename Fault>
std::optional<Fault> fault_at(std::span<const sector_fault<Fault>> faults, int cyl, int sec) {
    for (const sector_fault<Fault>& f : faults) {
        if (f.where == sf::place{cyl, sec}) {
            return f.kind;
        }
    }
    return std::nullopt;
}

// Overwrites bytes in place and never grows the vector, so out must already reach past the end of
// the text.
void put(std::vector<uint8_t>& out, std::size_t at, std::string_view text) {
    std::copy(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}

void append(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// One EDSK track: its information block and its sectors' data, padded to whole 256-byte units.
std::vector<uint8_t> edsk_track(const std::vector<uint8_t>& img, int cyl,
                                std::span<const edsk_sector_fault> faults) {
    std::vector<uint8_t> track(cpcemu::info_block, 0);
    put(track, 0, cpcemu::track_full_signature);
    track[cpcemu::track_cylinder_at] = static_cast<uint8_t>(cyl);
    track[cpcemu::track_head_at] = 0;
    track[cpcemu::track_size_code_at] = size_code_256;
    track[cpcemu::track_gap3_at] = edsk_gap3;
    track[cpcemu::track_filler_at] = sf::filler;
    // Counts the entries written, which falls behind sec once an ID is missing: with sector 3 left
    // out, sector 4 goes into entry 3, at 0x18 + 3 * 8 = 0x30. The list thus has no gaps, and the
    // sector count covers just the sectors present.
    std::size_t listed = 0;
    for (int sec = 0; sec < sf::sectors_per_track; ++sec) {
        const std::optional<edsk_fault> fault = fault_at(faults, cyl, sec);
        if (fault == edsk_fault::missing_id) {
            continue;
        }
        const std::span<const uint8_t> data = sf::image_sector(img, {cyl, sec});
        std::array<uint8_t, cpcemu::sector_info_size> info{};
        info[cpcemu::sector_info_c] = static_cast<uint8_t>(cyl);
        info[cpcemu::sector_info_h] = 0;
        info[cpcemu::sector_info_r] = static_cast<uint8_t>(sec);
        info[cpcemu::sector_info_n] = size_code_256;
        std::size_t stored = data.size();
        // Data is appended in the same order as the list entries, since an entry holds a length
        // but no offset: a reader finds a sector by adding up the lengths before it.
        append(track, data);
        if (fault == edsk_fault::crc_error || fault == edsk_fault::weak) {
            info[cpcemu::sector_info_st1] = cpcemu::st1_data_error;
            info[cpcemu::sector_info_st2] = cpcemu::st2_data_error;
        }
        if (fault == edsk_fault::no_address_mark) {
            info[cpcemu::sector_info_st1] = cpcemu::st1_missing_address_mark;
            info[cpcemu::sector_info_st2] = cpcemu::st2_missing_data_mark;
        }
        if (fault == edsk_fault::weak) {
            // The second copy follows the first directly and the size code stays 1, so a stored
            // length of 512 against a sector size of 256 is what shows that there are two copies.
            append(track, weak_copy(data));
            stored += data.size();
        }
        // Low byte first: 512 is stored as 00 02.
        info[cpcemu::sector_info_length] = static_cast<uint8_t>(stored & 0xFF);
        info[cpcemu::sector_info_length + 1] = static_cast<uint8_t>(stored >> 8);
        std::copy(info.begin(), info.end(),
                  track.begin() + static_cast<std::ptrdiff_t>(cpcemu::sector_info_at +
                                                              listed * cpcemu::sector_info_size));
        ++listed;
    }
    track[cpcemu::track_sectors_at] = static_cast<uint8_t>(listed);
    const std::size_t unit = cpcemu::edsk_size_unit;
    // Rounds up to a whole unit, as the size table cannot express less: 2816 bytes stay 2816,
    // while 2817 would become 3072.
    track.resize((track.size() + unit - 1) / unit * unit, 0);
    return track;
}

bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what is still buffered, so the stream is tested only afterwards. A failed
    // open or write leaves its error set as well, and one test covers all three.
    out.close();
    return static_cast<bool>(out);
}

} // namespace

// The span must hold at least a full sector. The cast drops the high bits that ~ sets after
// promotion to int, so 0xE5 becomes 0x1A.
sf::sector_bytes weak_copy(std::span<const uint8_t> first) {
    sf::sector_bytes copy{};
    std::transform(first.begin(), first.begin() + sf::sector_size, copy.begin(),
                   [](uint8_t b) { return static_cast<uint8_t>(~b); });
    return copy;
}

std::vector<uint8_t> edsk_image(const sf::disc& d, std::span<const edsk_sector_fault> faults) {
    const std::vector<uint8_t> img = sf::physical_image(d);
    std::vector<uint8_t> out(cpcemu::info_block, 0);
    put(out, 0, cpcemu::edsk_disc_signature);
    put(out, cpcemu::disc_creator_at, creator);
    out[cpcemu::disc_tracks_at] = sf::cylinders;
    out[cpcemu::disc_sides_at] = 1;
    for (int cyl = 0; cyl < sf::cylinders; ++cyl) {
        const std::vector<uint8_t> track = edsk_track(img, cyl, faults);
        // The table holds the size divided by 256, information block included: a track of 2816
        // bytes is entered as 11.
        out[cpcemu::edsk_track_sizes_at + static_cast<std::size_t>(cyl)] =
            static_cast<uint8_t>(track.size() / cpcemu::edsk_size_unit);
        append(out, track);
    }
    return out;
}

std::vector<uint8_t> imd_image(const sf::disc& d, std::span<const imd_sector_fault> faults) {
    const std::vector<uint8_t> img = sf::physical_image(d);
    std::vector<uint8_t> out(imd_header.begin(), imd_header.end());
    out.insert(out.end(), imd_comment.begin(), imd_comment.end());
    // Ends the text; the first track header has to follow at once.
    out.push_back(imd::comment_end);
    for (int cyl = 0; cyl < sf::cylinders; ++cyl) {
        uint8_t header[imd::track_header_size]{};
        header[imd::track_mode_at] = imd::mode_source;
        header[imd::track_cylinder_at] = static_cast<uint8_t>(cyl);
        header[imd::track_head_at] = 0;
        header[imd::track_sectors_at] = sf::sectors_per_track;
        header[imd::track_size_code_at] = size_code_256;
        append(out, header);
        for (int sec = 0; sec < sf::sectors_per_track; ++sec) {
            out.push_back(static_cast<uint8_t>(sec)); // the sector numbering map
        }
        for (int sec = 0; sec < sf::sectors_per_track; ++sec) {
            const std::optional<imd_fault> fault = fault_at(faults, cyl, sec);
            if (fault == imd_fault::unreadable) {
                // The type byte stands alone here, so the next record starts right after it; any
                // filler would be read as record types.
                out.push_back(imd::record_unavailable);
                continue;
            }
            out.push_back(fault == imd_fault::data_error ? imd::record_data_error
                                                         : imd::record_normal);
            append(out, sf::image_sector(img, {cyl, sec}));
        }
    }
    return out;
}

bool write_edsk(const sf::disc& d, const std::string& path,
                std::span<const edsk_sector_fault> faults) {
    return write_bytes(path, edsk_image(d, faults));
}

bool write_imd(const sf::disc& d, const std::string& path,
               std::span<const imd_sector_fault> faults) {
    return write_bytes(path, imd_image(d, faults));
}

// Repeats the text by index modulo 16, so 20 bytes give one whole copy and then "-=[B". Zero gives
// an empty vector.
std::vector<uint8_t> bad_sector_fill(std::size_t n) {
    constexpr std::string_view fill_text = "-=[BAD SECTOR]=-";
    std::vector<uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>(fill_text[i % fill_text.size()]);
    }
    return out;
}

} // namespace damaged
