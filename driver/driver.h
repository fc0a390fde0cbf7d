// The conversion driver: the command line, the run order, the progress display, the
// console messages and the exit status.
#pragma once

#include "driver/convert.h"

namespace quarneld {

struct command_line {
    options opts;
    const char* infile = nullptr;
    const char* outfile = nullptr;
};

// Reads the arguments after the program path. False means the usage message is due.
bool parse_command_line(int argc, char** argv, command_line& cl);

// Writes the syntax line and the options text to standard error.
void usage(const char* name);

// LibDsk's progress callbacks: a progress text on the current console line, and its end.
void report_msg(const char* text);
void report_end();

// Writes the walk's lines to standard error: "Skipped label: ..." and "Failed to convert
// file: ...", in the order the walk met them.
void report_copies(const copy_report& r);

// The whole program: returns the exit status, 0 or 1.
int quarneld_main(int argc, char** argv);

} // namespace quarneld
