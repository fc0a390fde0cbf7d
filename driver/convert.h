// SPDX-License-Identifier: GPL-3.0-or-later
// The conversion itself, apart from the console: open the source, create the output disc,
// copy every file, lay the DOS overlay when asked and close both images, in that order.
// It prints nothing; it fills the run's record (report/report.h) for the driver to render.
#pragma once

#include "common/options.h"
#include "copy/copy.h"
#include "cpmdisc/cpmdisc.h"
#include "dosoverlay/dosoverlay.h"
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

// Runs the conversion of `infile` into `outfile`.
void convert(const options& opts, const char* infile, const char* outfile, const stamp_clock& clock,
             convert_result& result, const before_close_fn& before_close = {});

} // namespace quarneld
