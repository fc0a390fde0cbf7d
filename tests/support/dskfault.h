// SPDX-License-Identifier: GPL-3.0-or-later
// Failure injection around the real LibDsk, for tests.
//
// Test binaries are linked with -Wl,--wrap for dsk_open, dsk_creat, dsk_pread, dsk_lwrite,
// dsk_alform and dsk_close, so every call that the program makes passes through here on
// its way to the real library. A test can make the n-th call of one kind fail with a
// chosen code, count the calls, and keep a log of what was asked for.
#pragma once

#include <cstddef>

#include <libdsk.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace dskfault {

enum class call { open, creat, pread, lwrite, alform, close };

// One call as it was made: for pread the cylinder, head and physical sector; for lwrite the
// logical sector; for alform the logical track; unused fields are 0.
struct record {
    call kind;
    uint32_t a = 0;
    uint32_t b = 0;
    uint32_t c = 0;
    bool failed = false;
};

// Forgets every armed failure, the counts and the log; starts counting from zero.
void reset();
// Makes the n-th call (1-based, counted from the last reset) of that kind fail with code.
// The real call is not made, except for dsk_close, which still releases the image.
void fail_nth(call kind, int n, dsk_err_t code);
// Runs `action` just before the n-th call of that kind (1-based, counted from the last reset)
// goes ahead, for a test that changes something at an exact moment of a run.
void before_nth(call kind, int n, std::function<void()> action);
// Number of calls of that kind since the last reset.
int count(call kind);
// Every call since the last reset, in order.
const std::vector<record>& log();
// Logical sectors written with dsk_lwrite since the last reset, in order.
std::vector<uint32_t> written_sectors();

} // namespace dskfault
