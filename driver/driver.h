// The conversion driver: the command line, the run order, the progress display, the
// console messages and the exit status.
#pragma once

#include <cstdio>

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

// The whole program: returns the exit status, 0 or 1.
int quarneld_main(int argc, char** argv);

} // namespace quarneld
