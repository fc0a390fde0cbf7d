// SPDX-License-Identifier: GPL-3.0-or-later
#include "outdisc.h"

#include "common/errors.h"

namespace testutil {

// Writes a whole file through the program's writer, one byte per call, and stops at the first
// failure. After a failed write the file is still closed, but that close's code is dropped so the
// caller sees the write's.
int put_file(quarneld::out_disc& disc, int user, const name11& name,
             std::span<const uint8_t> data) {
    std::unique_ptr<quarneld::out_file> f;
    if (int err = quarneld::cpm_open_write(disc, &f, user, name.data()); err != quarneld::ERR_OK) {
        return err;
    }
    for (uint8_t b : data) {
        if (int err = cpm_putc(*f, b); err != quarneld::ERR_OK) {
            quarneld::cpm_close_file(std::move(f));
            return err;
        }
    }
    return quarneld::cpm_close_file(std::move(f));
}

quarneld::stamp_clock clock_at(std::time_t epoch) {
    quarneld::stamp_clock c;
    c.fixed = true;
    c.epoch = epoch;
    return c;
}

} // namespace testutil
