// SPDX-License-Identifier: GPL-3.0-or-later
// What the command line asks for: the run's mode, its options and its two file names. Read
// once by the driver and passed whole, read-only, to every room that needs a setting.
#pragma once

namespace quarneld {

// Further images of the source disc that -merge may name.
inline constexpr int max_merge_images = 8;

// The run-wide settings from the command line. A text is the argument itself, or null when
// not given.
struct options {
    const char* itype = nullptr; // null: LibDsk detects the source type
    const char* otype = "dsk";
    const char* ocomp = nullptr; // null: the output is not compressed
    const char* icomp = nullptr; // null: LibDsk detects the compression
    bool cpm = false;            // the source uses the CP/M layout
    bool auto_layout = false;    // take the layout whose directory holds files (not with cpm)
    bool map = false;            // read every sector: a map of the disc (--list), its sectors
                                 // outside files (a conversion), and with json each sector
    bool xlt = false;            // translate short headers into PLUS3DOS headers
    int size = 0;                // 0, 180 or 720: selects the output format
    bool dos = false;            // lay a DOS filesystem over the output
    bool json = false;           // the run's report as one JSON object on standard output
    bool salvage = false;  // copy a file with unreadable sectors whole, the fill in their place
    bool keep_bad = false; // salvage keeping the bytes of sectors that read with a data
                           // error (sets `salvage` too)
    // -merge: further dumps of the same disc, in the order given; a sector that does not read
    // in the source is taken from the first of them that reads it.
    const char* merge[max_merge_images] = {};
    int merge_count = 0;
};

// A conversion, or one of the runs that make no output.
enum class run_mode { convert, list, help, version };

struct command_line {
    options opts;
    const char* infile = nullptr;
    const char* outfile = nullptr;
    run_mode mode = run_mode::convert;
    int argc = 0; // the whole command line as given, program path first
    char** argv = nullptr;
};

} // namespace quarneld
