// SPDX-License-Identifier: GPL-3.0-or-later
// One run of the whole program made from arbitrary bytes: a source image file of any
// container type and the command line to convert it. Shared by the container fuzzer, its
// seed generator and the tests that replay its inputs through the real binary.
//
// Input layout:
//   byte 0      option bits (see opt_bit)
//   byte 1      with opt_bit::named_itype: the source type, an index into source_types
//               (taken modulo its size)
//   bytes 2...  the source image file, byte for byte
// An input shorter than two bytes has no options and an empty image.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzcont {

namespace opt_bit {
inline constexpr uint8_t cpm = 0x01;         // -cpm: the source in the CP/M layout
inline constexpr uint8_t xlt = 0x02;         // -xlt
inline constexpr uint8_t size180 = 0x04;     // -180
inline constexpr uint8_t size720 = 0x08;     // -720 (given after -180, so it wins)
inline constexpr uint8_t dos = 0x10;         // -dos (given last: a 720K disc)
inline constexpr uint8_t icomp_sq = 0x20;    // -icomp sq
inline constexpr uint8_t otype_dsk = 0x40;   // -otype dsk; otherwise -otype raw
inline constexpr uint8_t named_itype = 0x80; // -itype, from byte 1; otherwise detected
} // namespace opt_bit

inline constexpr std::size_t input_options_at = 0;
inline constexpr std::size_t input_itype_at = 1;
inline constexpr std::size_t input_image_at = 2;

// The LibDsk types that read image files (not the folder, floppy and remote drivers).
inline constexpr std::array<std::string_view, 19> source_types{
    "dsk",  "edsk", "raw", "rawoo", "rawob", "logical", "ldbs",     "imd",  "tele",    "copyqm",
    "ydsk", "sap",  "jv3", "myz80", "qrst",  "cfi",     "apridisk", "simh", "nanowasp"};

// The run that an input asks for.
struct container_case {
    uint8_t options = 0;
    std::string_view itype;         // empty: detected
    std::span<const uint8_t> image; // the source file's bytes
    int size = 0;                   // 0, 180 or 720, as the command line sets it
    bool raw_output = true;
};

container_case decode_input(std::span<const uint8_t> data);

// The arguments after the program name that convert `source` into `output` as asked.
std::vector<std::string> command_args(const container_case& c, const std::string& source,
                                      const std::string& output);

// Builds an input: the option bits, the source type (ignored without named_itype) and the
// image file.
std::vector<uint8_t> encode_input(uint8_t options, std::string_view itype,
                                  std::span<const uint8_t> image);

// The size in bytes of a raw output image of that size setting.
std::size_t raw_output_bytes(int size);

} // namespace fuzzcont
