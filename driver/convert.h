// SPDX-License-Identifier: GPL-3.0-or-later
// The conversion itself, apart from the console: open the source, create the output disc,
// copy every file, lay the DOS overlay when asked and close both images, in that order.
// It prints nothing; it fills the run's record (report/report.h) for the driver to render.
#pragma once

#include "common/options.h"
#include "copy/copy.h"
#include "cpmdisc/cpmdisc.h"
#include "dosoverlay/dosoverlay.h"
#include "driver/private_store.h"
#include "driver/run_signals.h"
#include "report/report.h"

#include <functional>

namespace quarneld {

// Lets a test look at the finished disc just before it is closed: the CP/M disc, and the
// DOS state when the overlay ran (else null).
using before_close_fn = std::function<void(const out_disc&, const dos_state*)>;

// Notes what the opened source is, for the messages, the listing and the JSON report: which
// LibDsk driver and compression opened it, the source checks' findings and the damaged
// directory sectors; with -map every sector's record, with -json the disc's SHA-1. With -auto
// the layout is taken first; a directory that does not load again in that layout fails the
// opening (open_err), and the source is closed.
void note_source(src_disc& src, const options& opts, convert_result& result);

// The source of a run, from its opening to its closing: the private storage for the copy
// LibDsk opens, the crash guard (armed with the report's prepared texts), which stays armed
// over the open, the checks and every read of the walk, and the open disc. The members go in
// reverse order: the image is closed before the guard is disarmed and the private storage
// removed.
struct run_source {
    explicit run_source(const crash_report& texts)
        : crash(texts), crash_guard(texts.console, texts.json) {}
    const crash_report& crash; // also each -merge image's texts, armed while it is read
    private_store store;
    source_crash_guard crash_guard;
    src_disc src;
};

// The one source step of the conversion and the listing: opens `infile` as the options ask
// (in the salvage modes they ask for), reads its directory and notes what it is in `result`;
// on failure sets `result.open_err` (and what its message needs). With -merge it opens and
// reads each merge image after the source (result.merge_failed names one that fails) and
// merges their sectors before the directory is read. Gives that code.
int open_run_source(const options& opts, const char* infile, run_source& s, convert_result& result);
// After the walk: the sectors of the directory and of the files taken from each merge image.
void note_merge_use(const src_disc& src, convert_result& result);

// Runs the conversion of `infile` into `outfile`. `crash` is what a crash of LibDsk on the
// source leaves (the driver's, with the JSON report under -json); without it, the message
// alone.
void convert(const options& opts, const char* infile, const char* outfile, const stamp_clock& clock,
             convert_result& result, const before_close_fn& before_close = {},
             const crash_report* crash = nullptr);

} // namespace quarneld
