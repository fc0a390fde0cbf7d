// SPDX-License-Identifier: GPL-3.0-or-later
// The conversion driver: the command line, the run order, the progress display, the
// console messages and the exit status.
#pragma once

#include "driver/convert.h"

#include <cstdio>

namespace quarneld {

// What the command line asks for: a conversion, or one of the runs that make no output.
enum class run_mode { convert, list, help, version };

struct command_line {
    options opts;
    const char* infile = nullptr;
    const char* outfile = nullptr;
    run_mode mode = run_mode::convert;
    bool output_named = false; // an option that only shapes the output was given
};

// Reads the arguments after the program path. False means the usage message is due.
bool parse_command_line(int argc, char** argv, command_line& cl);

// Writes the syntax line and the options text to standard error.
void usage(const char* name);
// The same text to any stream.
void write_usage(std::FILE* to, const char* name);

// LibDsk's progress callbacks: a progress text on the current console line, and its end.
void report_msg(const char* text);
void report_end();

// Writes the walk's lines to standard error: "Skipped label: ..." and "Failed to convert
// file: ...", in the order the walk met them.
void report_copies(const copy_report& r);

// The whole program: returns the exit status, 0 or 1.
int quarneld_main(int argc, char** argv);

// ---------------------------------------------------------------------------------------
// The runs that make no output (--list, --help, --version) and the layout check's warning.

// Takes --list, --help and --version (option text "list", "help", "version"). False when
// the text names none of them.
bool set_mode(command_line& cl, const char* text);
// Whether an option text names an option that only shapes the output.
bool is_output_option(const char* text);
// Whether the arguments read make a whole command line for the mode asked for: two file
// names for a conversion; for --list one, and no output option; --help and --version alone.
bool command_complete(const command_line& cl, int argc);

// Runs --list, --help or --version; gives the exit status. `name` is the usage text's.
int run_info_mode(const command_line& cl, const char* name);

// The help text on standard output: the usage text, then the lines of the options that
// make no output.
void help(const char* name);
// "quarneld", the version of the build and a line feed, on standard output.
void version();

// Writes the warnings about a source that may be no source disc to standard error: a raw
// image of `odd_raw_size` bytes (when not -1), and a directory of neither layout.
void warn_source(long long odd_raw_size, bool no_directory, const char* name);
// Writes the layout check's warning to standard error: the source's chosen layout holds no
// file, but `other_files` files lie in the other layout.
void warn_layout(bool cpm, int other_files, const char* name);

// The --list run: opens the source as a conversion does and prints its listing.
int list_main(const command_line& cl);

} // namespace quarneld
