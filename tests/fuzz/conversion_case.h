// SPDX-License-Identifier: GPL-3.0-or-later
// One conversion made from arbitrary bytes, and the properties its output must have
// whatever the source disc held. Shared by the libFuzzer target and the replay test.
//
// Input layout:
//   byte 0      option bits (see opt_bit)
//   byte 1      with opt_bit::truncate: the source image keeps byte1 * 640 bytes
//   bytes 2...  the source directory track, 4096 bytes in sector-index order
//   then        data for blocks 4, 5, 6, ... (1024 bytes each) of the source disc
// Whatever the input does not give reads as 0xE5, like a freshly formatted disc.
#pragma once

#include "cpmdisc/cpmdisc.h"
#include "dosoverlay/dosoverlay.h"
#include "driver/convert.h"
#include "source/source.h"

#include <memory>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace fuzzconv {

namespace opt_bit {
inline constexpr uint8_t cpm = 0x01;      // source in the CP/M layout
inline constexpr uint8_t xlt = 0x02;      // translate headers
inline constexpr uint8_t size180 = 0x04;  // -180
inline constexpr uint8_t size720 = 0x08;  // -720 (wins over -180)
inline constexpr uint8_t dos = 0x10;      // -dos: 720K unless size180 is given after it
inline constexpr uint8_t truncate = 0x20; // the source image ends early
} // namespace opt_bit

inline constexpr std::size_t input_options_at = 0;
inline constexpr std::size_t input_truncate_at = 1;
inline constexpr std::size_t input_dir_at = 2;
inline constexpr std::size_t truncate_unit = 640; // 256 units make the whole image

// The run that the input asks for.
struct conversion_case {
    bool cpm = false;
    bool xlt = false;
    bool dos = false;
    int size = 0;                // 0, 180 or 720, as the command line would set it
    std::vector<uint8_t> source; // the raw source image (physical sector order)
};

conversion_case decode_input(std::span<const uint8_t> data);

// Builds fuzz input for a source disc: the option bits, a directory track and the data of
// blocks 4 onwards (as many as `blocks` holds, 1024 bytes each).
std::vector<uint8_t> encode_input(uint8_t options, std::span<const uint8_t> dir,
                                  std::span<const uint8_t> blocks, uint8_t truncate_units = 0);

// Directory consistency of an output disc: blocks unique and within the data area, AL slots
// filled from the front, RC and S1 matching the blocks, extent numbers 0, 1, 2, ... per file,
// SFCBs where datestamps put them; the shape taken from the disc specification it was made
// with. Each broken property is one text.
std::vector<std::string> check_cpm_directory(const quarneld::out_disc& disc,
                                             const quarneld::disc_spec& spec);

// FAT12 consistency after the DOS overlay of a `size` disc: every root-directory file's chain
// ends in 0xFFF, has no loop, shares no cluster, has ceil(size / cluster) clusters that run
// over the file's own CP/M blocks, the clusters over the CP/M directory are marked bad, and no
// other FAT entry is used outside those chains.
std::vector<std::string> check_dos(const quarneld::out_disc& disc, const quarneld::dos_state& dos,
                                   int size);

// The finished disc as the conversion left it just before the close, copied out so that the
// checks (and tests that plant faults in it) can work on it after the run.
struct disc_snapshot {
    disc_snapshot(const quarneld::out_disc& d, const quarneld::dos_state* dos);
    quarneld::out_disc disc; // without an image
    quarneld::dos_state dos; // fat_area null when the overlay did not run
    bool overlaid = false;
};

// The program's own conversion (quarneld::convert) of the case in `workdir`, raw images in and
// out. `snap` is null when the source did not open or its directory did not read, or the
// output was not created; `problems` names steps that failed where they must not.
struct finished_conversion {
    quarneld::convert_result result;
    std::unique_ptr<disc_snapshot> snap;
    std::vector<std::string> problems;
};

finished_conversion convert_in_memory(const conversion_case& c, const std::string& workdir);

// The disc specification that a size setting chooses.
const quarneld::disc_spec& spec_for(int size);

// Runs the whole conversion of the case in `workdir` (source and output image files there)
// and checks the output, in memory before the close and on the image after it.
std::vector<std::string> run_case(const conversion_case& c, const std::string& workdir);

} // namespace fuzzconv
