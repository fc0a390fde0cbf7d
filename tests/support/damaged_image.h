// SPDX-License-Identifier: GPL-3.0-or-later
// Damaged source discs for tests: a disc built with the source-disc fixture builder, written
// as an EDSK or an IMD file with chosen sectors damaged the way a real disc's read records
// them. LibDsk writes no read status into any image, so these files are put together byte by
// byte here, from the disc's sectors in physical order (srcfixture::physical_image).
//
// What LibDsk 1.5.9 hands back for each kind of damage (see damaged_image_test.cpp):
//   crc_error        "Data error." and the stored bytes
//   no_address_mark  "Missing address mark."
//   missing_id       "Missing address mark."; the buffer is not filled
//   weak             "Data error.", the stored copies in turn on successive reads
//   IMD unreadable   "No data."
//   IMD data_error   "Data error." and the stored bytes
#pragma once

#include "srcfixture.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace damaged {

enum class edsk_fault {
    crc_error,       // ST1 and ST2 record a CRC error in the data field
    no_address_mark, // ST1 and ST2 record missing address marks
    missing_id,      // the sector's ID is not on the track at all
    weak,            // two copies stored, the second weak_copy of the first; CRC error set
};

enum class imd_fault {
    unreadable, // record type 00: could not be read, no data stored
    data_error, // record type 05: read with a data error, the bytes stored
};

template <typename Fault> struct sector_fault {
    srcfixture::place where; // cylinder (head 0) and physical sector
    Fault kind;
};
using edsk_sector_fault = sector_fault<edsk_fault>;
using imd_sector_fault = sector_fault<imd_fault>;

// The second copy a weak sector holds: the first with every byte inverted, so that no byte of
// the two copies is the same.
srcfixture::sector_bytes weak_copy(std::span<const uint8_t> first);

// The disc as the bytes of an EDSK or IMD file, every sector stored as the disc holds it
// apart from the faults.
std::vector<uint8_t> edsk_image(const srcfixture::disc& d,
                                std::span<const edsk_sector_fault> faults);
std::vector<uint8_t> imd_image(const srcfixture::disc& d, std::span<const imd_sector_fault> faults);

// What an unreadable sector's bytes become in a salvaged file, written out here on its own,
// apart from the program's constant: `n` bytes of copies of "-=[BAD SECTOR]=-" (16 to each
// 256-byte sector), cut where the file ends.
std::vector<uint8_t> bad_sector_fill(std::size_t n);

// Writes the EDSK or IMD file; false when the file cannot be written.
bool write_edsk(const srcfixture::disc& d, const std::string& path,
                std::span<const edsk_sector_fault> faults);
bool write_imd(const srcfixture::disc& d, const std::string& path,
               std::span<const imd_sector_fault> faults);

} // namespace damaged
