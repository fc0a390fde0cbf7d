// SPDX-License-Identifier: GPL-3.0-or-later
// Writing files onto an output disc in tests, through the program's own writer.
#pragma once

#include "cpmdisc/cpmdisc.h"
#include "test_formats.h"

#include <array>
#include <cstdint>
#include <ctime>
#include <span>

namespace testutil {

using name11 = std::array<uint8_t, quarneld::name_type_len>;

// One byte appended to an open output file through the program's writer: the byte-at-a-time
// writing that tests compare runs of bytes with.
inline int cpm_putc(quarneld::out_file& file, int byte) {
    const auto b = static_cast<uint8_t>(byte);
    return quarneld::cpm_write(file, {&b, 1});
}

// Writes one file with cpm_open_write, cpm_putc and cpm_close_file; the first failure's code.
int put_file(quarneld::out_disc& disc, int user, const name11& name, std::span<const uint8_t> data);

// The program's disc specification of that format's size, the one the writer is given.
constexpr const quarneld::disc_spec* spec_of(const format_facts& f) {
    for (const quarneld::output_format& row : quarneld::output_formats) {
        if (row.size == f.size) {
            return row.spec;
        }
    }
    return nullptr;
}

// A fixed clock at that moment, as SOURCE_DATE_EPOCH gives.
quarneld::stamp_clock clock_at(std::time_t epoch);

} // namespace testutil
