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

// Notes which LibDsk driver and compression opened the source, for the JSON report.
void note_source_driver(const src_disc& src, source_facts& facts);

// Runs the conversion of `infile` into `outfile`.
void convert(const options& opts, const char* infile, const char* outfile, const stamp_clock& clock,
             convert_result& result, const before_close_fn& before_close = {});

} // namespace quarneld
