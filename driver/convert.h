// SPDX-License-Identifier: GPL-3.0-or-later
// The conversion itself, apart from the console: open the source, create the output disc,
// copy every file, lay the DOS overlay when asked and close both images, in that order.
// It prints nothing; it returns what happened for the driver to report.
#pragma once

#include "cpmdisc/cpmdisc.h"
#include "dosoverlay/dosoverlay.h"
#include "copy/copy.h"

#include <functional>

namespace quarneld {

// The run-wide settings from the command line. A text is the argument itself, or null
// when not given.
struct options {
    const char* itype = nullptr; // null: LibDsk detects the source type
    const char* otype = "dsk";
    const char* ocomp = nullptr; // null: the output is not compressed
    const char* icomp = nullptr; // null: LibDsk detects the compression
    int cpm = 0;                 // source uses the CP/M layout
    int xlt = 0;                 // translate short headers into PLUS3DOS headers
    int size = 0;                // 0, 180 or 720
    int dos = 0;                 // lay a DOS filesystem over the output
};

// What a conversion met. A step that did not run leaves its code 0.
struct convert_result {
    int open_err = 0;           // the source did not open or its directory did not read
    int other_layout_files = 0; // files of the other layout, when the chosen one has none
    int create_err = 0;         // the output disc could not be created
    copy_report copies;         // skipped labels and failed files, in source directory order
    int label_err = 0;     // no directory entry was left for the label; the overlay was skipped
    bool overlaid = false; // the DOS overlay ran
    int dos_err = 0;       // the DOS overlay failed
    int dos_left_off = 0;  // files and labels that got no DOS entry (overlay written)
    int close_err = 0;     // the output disc did not close, or did not replace the output
    int sys_errno = 0;     // errno when the step that ended the run failed, for its text
};

// The exit status of the run: 1 when the source did not open, or the output was not
// created or did not close; 0 otherwise.
int convert_status(const convert_result& r);

// Lets a test look at the finished disc just before it is closed: the CP/M disc, and the
// DOS state when the overlay ran (else null).
using before_close_fn = std::function<void(const out_disc&, const dos_state*)>;

// Runs the conversion of `infile` into `outfile`.
void convert(const options& opts, const char* infile, const char* outfile, const stamp_clock& clock,
             convert_result& result, const before_close_fn& before_close = {});

} // namespace quarneld
