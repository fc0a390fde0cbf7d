// SPDX-License-Identifier: GPL-3.0-or-later
// The conversion driver: the command line, the run order, the progress display, the
// console messages and the exit status.
#pragma once

#include "common/options.h"
#include "driver/convert.h"
#include "report/report.h"

#include <cstdio>

namespace quarneld {

// Reads the arguments after the program path, through the table of options. False means the
// usage message is due.
bool parse_command_line(int argc, char** argv, command_line& cl);

// Writes the syntax line and the options text to standard error.
void usage(const char* name);
// The same text to any stream.
void write_usage(std::FILE* to, const char* name);

// A bash completion of the options in the table (and of file names), for the package: made
// at build time, so that it names the options the program takes.
void write_bash_completion(std::FILE* to);

// LibDsk's progress callbacks: a progress text on the current console line, and its end.
void report_msg(const char* text);
void report_end();

// The whole program: returns the exit status (report/report.h, run_status).
int quarneld_main(int argc, char** argv);

// ---------------------------------------------------------------------------------------
// The runs that make no output (--list, --help, --version).

// Runs --help or --version; gives the exit status. `name` is the usage text's.
int run_info_mode(const command_line& cl, const char* name);

// The help text on standard output: the usage text, then the lines of the options that
// make no output.
void help(const char* name);
// "quarneld", the version of the build and a line feed, on standard output.
void version();

// The --list run: opens the source as a conversion does and walks it into the dry run,
// filling the run's record (which may already hold the source file's facts), and prints the
// listing unless -json asks for the report instead, or the lines of a source that did not
// open.
void list_main(const command_line& cl, convert_result& result, console& out);

} // namespace quarneld
