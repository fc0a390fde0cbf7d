// SPDX-License-Identifier: GPL-3.0-or-later
#include "seeds.h"

#include "conversion_case.h"
#include "srcfixture.h"

#include <algorithm>

namespace fuzzconv {

namespace {

namespace sf = srcfixture;

// Data blocks given in the input; the rest of a bigger file reads as 0xE5, which keeps the
// seeds small while their files still span several extents.
constexpr int blocks_in_input = 8;

std::vector<uint8_t> encode(const sf::disc& d, uint8_t options, uint8_t truncate_units = 0) {
    std::vector<uint8_t> blocks(static_cast<std::size_t>(blocks_in_input) * sf::block_size,
                                sf::filler);
    for (const auto& [number, bytes] : d.blocks) {
        const int k = number - sf::dir_blocks;
        if (k >= 0 && k < blocks_in_input) {
            std::copy(bytes.begin(), bytes.end(),
                      blocks.begin() + static_cast<std::ptrdiff_t>(k) * sf::block_size);
        }
    }
    return encode_input(options, d.dir, blocks, truncate_units);
}

// A short source header: type 0 (program) is 7 bytes, types 1-3 are 5.
std::vector<uint8_t> with_header(uint8_t type, std::size_t n, uint32_t seed) {
    std::vector<uint8_t> data = sf::pattern(n, seed);
    data[0] = type;
    return data;
}

sf::disc mixed_disc(sf::layout lay) {
    sf::disc d = sf::make_disc(lay);
    sf::add_file(d, 0, "LOADER", "BIN", with_header(3, 700, 1));
    sf::add_file(d, 0, "BIG", "DAT", with_header(0, 40000, 2)); // three extents
    sf::add_file(d, 1, "notes", "txt", sf::pattern(17000, 3));  // two extents, lower case
    sf::add_file(d, 0, "EMPTY", "", {});
    sf::set_label(d, "MIXED DISC");
    sf::add_file(d, 2, "A*B?", "X", with_header(9, 130, 4));
    return d;
}

sf::disc awkward_disc() {
    sf::disc d = sf::make_disc(sf::layout::standard);
    const sf::name_bytes gap = sf::name11("GAP", "EXT");
    sf::set_entry(d, 0,
                  sf::make_entry(0, gap, 0, 0, 128,
                                 {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
    sf::set_entry(d, 1, sf::make_entry(0, gap, 2, 5, 3, {20})); // EX 1 missing
    const sf::name_bytes dup = sf::name11("DUP", "EXT");
    sf::set_entry(d, 2,
                  sf::make_entry(0, dup, 0, 0, 128,
                                 {21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36}));
    sf::set_entry(d, 3, sf::make_entry(0, dup, 1, 0, 40, {37, 38, 39}));
    sf::set_entry(d, 4, sf::make_entry(0, dup, 1, 0, 90, {40, 41, 42, 43, 44, 45}));
    sf::set_entry(d, 5, sf::make_entry(3, sf::name11("FAR", "BLK"), 0, 0, 24, {200, 143, 3}));
    sf::set_entry(d, 6, sf::make_entry(0xFF, sf::name11("SKIPPED", "LBL"), 0, 0, 0, {2}));
    sf::set_entry(d, 7, sf::make_entry(16, sf::name11("USER16", ""), 0, 0, 8, {4}));
    sf::set_entry(d, 8, sf::make_entry(0, sf::name11("S1ONLY", ""), 0, 77, 0, {}));
    sf::name_bytes hi = sf::name11("DUP", "EXT");
    hi[0] |= 0x80; // same file once attribute bits are ignored
    sf::set_entry(d, 9, sf::make_entry(0, hi, 0, 0, 8, {46}));
    sf::set_entry(d, 10, sf::make_entry(0, sf::name11("ZERO", "BLK"), 0, 0, 16, {0, 47}));
    return d;
}

sf::disc full_directory() {
    sf::disc d = sf::make_disc(sf::layout::cpm);
    sf::set_label(d, "FULL");
    for (int i = 0; i < sf::dir_entries - 1; ++i) {
        sf::add_file(d, static_cast<uint8_t>(i % 16), "F" + std::to_string(i), "",
                     sf::pattern(static_cast<std::size_t>(i % 3) * 300, static_cast<uint32_t>(i)));
    }
    return d;
}

// One file of 40 chained 16K extents that all reuse the same source blocks: 640K of output,
// so the output extent numbers run past 31 into S2.
sf::disc long_chain() {
    sf::disc d = sf::make_disc(sf::layout::standard);
    const sf::name_bytes name = sf::name11("LONG", "BIN");
    const sf::block_list blocks{4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    for (int ex = 0; ex < 40; ++ex) {
        sf::set_entry(d, ex, sf::make_entry(0, name, static_cast<uint8_t>(ex), 0, 128, blocks));
    }
    sf::set_block(d, 4, with_header(0, 64, 5));
    return d;
}

// Names that begin with a zero byte, which DOS reads as the end of its directory: the
// label's and those of two files, one of them over two extents, among ordinary files.
sf::disc nul_names() {
    sf::disc d = sf::make_disc(sf::layout::standard);
    sf::name_bytes label = sf::name11("ZLABEL", "");
    label[0] = 0;
    sf::set_label(d, label);
    sf::add_file(d, 0, "BEFORE", "TXT", sf::pattern(900, 6));
    sf::name_bytes big = sf::name11("ZBIG", "DAT");
    big[0] = 0;
    sf::add_file(d, 0, big, sf::pattern(20000, 7));
    sf::add_file(d, 1, "AFTER", "TXT", sf::pattern(2100, 8));
    sf::name_bytes small = sf::name11("ZSMALL", "");
    small[0] = 0;
    sf::add_file(d, 2, small, sf::pattern(100, 9));
    sf::add_file(d, 0, "LAST", "BIN", sf::pattern(300, 10));
    return d;
}

} // namespace

std::vector<seed> make_seeds() {
    using namespace opt_bit;
    std::vector<seed> out;
    out.push_back({"empty", encode(sf::make_disc(sf::layout::standard), 0)});
    const sf::disc mixed = mixed_disc(sf::layout::standard);
    out.push_back({"mixed-default", encode(mixed, 0)});
    out.push_back({"mixed-dos-xlt", encode(mixed, dos | xlt)});
    out.push_back({"mixed-180", encode(mixed, size180 | xlt)});
    out.push_back({"mixed-dos-180", encode(mixed, dos | size180)});
    out.push_back({"mixed-720", encode(mixed, size720)});
    out.push_back({"mixed-truncated", encode(mixed, dos | truncate, 40)});
    out.push_back({"mixed-cpm-dos", encode(mixed_disc(sf::layout::cpm), cpm | dos | xlt)});
    const sf::disc awkward = awkward_disc();
    out.push_back({"awkward-default", encode(awkward, xlt)});
    out.push_back({"awkward-dos", encode(awkward, dos)});
    const sf::disc full = full_directory();
    out.push_back({"full-cpm-180", encode(full, cpm | size180)});
    out.push_back({"full-cpm-dos", encode(full, cpm | dos)});
    out.push_back({"long-chain-dos", encode(long_chain(), dos | xlt)});
    const sf::disc nul = nul_names();
    out.push_back({"nul-names-dos", encode(nul, dos)});
    out.push_back({"nul-names-dos-180", encode(nul, dos | size180)});
    return out;
}

} // namespace fuzzconv
