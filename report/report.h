// SPDX-License-Identifier: GPL-3.0-or-later
// The record of a run and its three renderings: the console's messages on standard error,
// the listing of --list on standard output, and the JSON report of -json. Each draws only on
// the record (and the command line that asked for the run); none of them decides anything.
#pragma once

#include "common/digest.h"
#include "common/options.h"
#include "copy/copy.h"

#include <array>
#include <climits>
#include <cstdint>

#include <string>
#include <vector>

namespace quarneld {

// What the source file is, as the JSON report tells it.
struct source_facts {
    bool digested = false; // a regular file, read whole: bytes and digest hold
    uint64_t bytes = 0;
    file_digest digest;
    std::array<char, 32> type{};        // the LibDsk driver that opened it; empty: not opened
    std::array<char, 32> compression{}; // LibDsk's compression; empty: none
    bool disc_hashed = false;           // with -json: disc_sha1 and disc_complete hold
    std::array<uint8_t, sha1_len> disc_sha1{}; // of the disc's sector data, as a raw image
    bool disc_complete = false;                // every sector read clean
};

// The image file a conversion placed at the output path, for the JSON report.
struct output_facts {
    bool digested = false; // a regular file was written and read back whole
    uint64_t bytes = 0;
    file_digest digest;
};

// A merge image (-merge), as the messages and the JSON report tell it.
struct merged_facts {
    source_facts file;
    long long odd_raw_size = -1; // as convert_result::odd_raw_size, for this image
    bool no_directory = false;   // as convert_result::no_directory, in this image's own sectors
    int sectors_used = 0;        // sectors of the directory and the files taken from it
};

// What a run met. A step that did not run leaves its code 0. A listing fills the source's
// part and the walk only.
struct convert_result {
    source_facts source; // filled for the JSON report only
    output_facts output; // filled for the JSON report only
    bool mapped = false; // -map: every sector read, `map` holds
    src_disc_map map;
    int open_err = 0; // the source did not open or its directory did not read
    // -merge: the merge images opened, in the order given; the one that did not open (its
    // code in open_err), or -1; the sectors that read clean but differently in two inputs.
    std::array<merged_facts, max_merge_images> merged{};
    int merged_count = 0;
    int merge_failed = -1;
    std::vector<src_merge_conflict> conflicts;
    // With ERR_SRC_NO_COPY: the folder where the source's private copy could not be made.
    std::array<char, PATH_MAX> copy_folder{};
    // The directory sectors that could not be read (salvage modes), in track order.
    std::array<src_dir_damage, src_sectors> dir_damage{};
    int dir_damage_count = 0;
    long long odd_raw_size = -1; // a raw source's byte count, when not a source disc's
    bool no_directory = false;   // neither layout holds a CP/M directory
    int other_layout_files = 0;  // files of the other layout, when the chosen one has none
    bool auto_cpm = false;       // -auto took the CP/M layout: its files lie there
    int create_err = 0;          // the output disc could not be created
    walk_result walk;            // every label and file the walk met, in directory order
    int label_err = 0;     // no directory entry was left for the label; the overlay was skipped
    bool overlaid = false; // the DOS overlay ran
    int dos_err = 0;       // the DOS overlay failed
    int dos_left_off = 0;  // files and labels with no room in the DOS root (overlay written)
    int dos_nul_named = 0; // files and labels kept off the DOS side: their name begins with 0
    int close_err = 0;     // the output disc did not close, or did not replace the output
    int sys_errno = 0;     // errno when the step that ended the run failed, for its text
    // errno when an output written in place could not be put back as it was after a
    // failure (0: it was, or nothing was written over).
    int restore_errno = 0;
    // SOURCE_DATE_EPOCH did not name a moment a datestamp holds: the run stopped before it
    // began.
    epoch_text epoch = epoch_text::moment;
    int report_err = 0; // the JSON report could not be written whole
};

// The exit statuses of a conversion.
inline constexpr int exit_done = 0;    // the output is written (without -salvage: also when
                                       // files failed, which are reported)
inline constexpr int exit_failed = 1;  // no output: the source did not open, or the output was
                                       // not created or did not close
inline constexpr int exit_damaged = 2; // -salvage: the output is written, but not every file
                                       // came across whole, or the directory was damaged

// The exit status of the run, as above; a listing's is exit_failed when the source did not
// open or the report could not be written, else exit_done. The one place that decides it.
int run_status(const convert_result& r, const command_line& cl);

// The layout the source was read in: -cpm, or what -auto took.
inline const src_layout& run_layout(const convert_result& r, const options& opts) {
    return src_layout_of(opts.cpm || r.auto_cpm);
}

// "file" or "files", "byte" or "bytes" and so on, as a count asks.
template <typename Count> constexpr const char* plural(Count n, const char* one, const char* many) {
    return n == 1 ? one : many;
}

// The text of a damaged sector's read: LibDsk's, and for a weak sector "Data error., weak:
// copies differ".
std::string damage_text(int code, bool weak);

// The files of a walk that came across damaged, and their unreadable bytes in all.
struct damage_totals {
    int files = 0;
    unsigned long bytes = 0;
};
damage_totals damage_of(const walk_result& walk);

// Whether a file comes across (whole, or damaged under -salvage): its length, header and
// digest are told. A file that is not ok fails, and its error is told instead.
inline bool file_ok(const walk_entry& f) {
    return f.outcome != entry_outcome::failed;
}

// The totals of a walk's files, as the listing's summary line and the JSON report tell them.
struct walk_summary {
    int files = 0;
    uint64_t bytes = 0; // the output bytes of the files that are ok
    int failing = 0;    // the files that are not
    damage_totals damaged;
};
walk_summary summary_of(const walk_result& walk);

// What -xlt found at the start of a file that is ok, as its note: none (no note), the
// header type of a translated file, or why the file is copied unchanged.
struct header_note {
    header_kind kind = header_kind::none;
    int type = 0;       // translated: the header type byte
    std::string reason; // unchanged: "shorter than its header" and the like
};
header_note header_note_of(const walk_entry& f);

// A label's result: "copied" when the output carries it as its directory label, "skipped"
// when not; in a dry run, which copies nothing, "would be copied" for the first.
const char* label_result(const walk_result& walk, const walk_entry& label);

// -map: the sectors outside files (reserved tracks, directory, free blocks) that did not read.
int unreadable_outside_files(const convert_result& r);
// -map: the index in the listing's (and the report's) files of the file whose first entry is
// directory entry `entry`; -1 for none.
int file_index_of(const walk_result& walk, int entry);

// ---------------------------------------------------------------------------------------
// The console: every standard error line of a run goes through say(), which writes it and,
// for the JSON report, keeps it.

enum class line_kind { message, warning };

struct console_line {
    line_kind kind = line_kind::message;
    std::string text; // as printed, without its line feed
};

struct console {
    bool keep = false;   // keep every line (for -json)
    bool silent = false; // keep the lines without writing them (a text prepared ahead)
    std::vector<console_line> lines;
};

// Writes one line (the format ends with its line feed) to standard error.
[[gnu::format(printf, 3, 4)]] void say(console& out, line_kind kind, const char* format, ...);

// ---------------------------------------------------------------------------------------
// The messages.

// The lines of opening the source: "Can't open ..." when it did not open (false), else the
// warnings about what was opened (true): a raw image of another size than a source disc's, a
// directory track that is no directory of either layout, then the layout check's warning.
bool report_source(const convert_result& r, const command_line& cl, console& out);
// The layout check's warning: the source's chosen layout holds no file, but `other_files`
// files lie in the other layout.
void warn_layout(const src_layout& chosen, int other_files, const char* path, console& out);
// The walk's lines, in the order the walk met them: "Skipped label: ..." and "Failed to
// convert file: ...".
void report_copies(const walk_result& walk, console& out);
// After the walk: later extents without a first one that it passed over (they are not copied).
void warn_orphans(const walk_result& walk, const char* path, console& out);
// Why SOURCE_DATE_EPOCH (its text as the environment gives it) stopped the run before it began,
// when r.epoch says it did.
void report_epoch(const convert_result& r, const char* epoch, console& out);
// Every line of a conversion, in the order of the run. Paths from the command line are shown
// as show_path shows them.
void report_run(const convert_result& r, const command_line& cl, console& out);

// ---------------------------------------------------------------------------------------
// The listing of --list, on standard output.
void print_listing(const convert_result& r, const command_line& cl);

// ---------------------------------------------------------------------------------------
// The JSON report of -json: one object on one line on standard output, with every line `out`
// kept and the exit status. Gives 0; DSK_ERR_NOMEM when it could not be made; DSK_ERR_SYSERR
// with errno when standard output did not take it whole.
int write_json(const convert_result& r, const command_line& cl, const console& out, int status);

// The same object as a text, with its line feed (for a report prepared ahead).
int json_text(const convert_result& r, const command_line& cl, const console& out, int status,
              std::string& text);

// ---------------------------------------------------------------------------------------
// What a crash of LibDsk on the source leaves, made before the source is opened, since a
// signal handler can only write what is ready: the "Can't open" line for standard error
// and, with -json, the report of a run that ended there (status 1, the line among its
// messages after those of `so_far`) for standard output.
struct crash_report {
    std::string console;
    std::string json; // empty without -json
    // The same for a crash while each -merge image is opened or read, naming that image.
    std::vector<std::string> merge_console;
    std::vector<std::string> merge_json;
};
int prepare_crash_report(const convert_result& r, const command_line& cl, const console& so_far,
                         crash_report& report);

} // namespace quarneld
