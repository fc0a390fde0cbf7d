// SPDX-License-Identifier: GPL-3.0-or-later
// The --list run and the layout check's warning: what a conversion would make of a source
// disc, printed on standard output without any output image being made.
#include "driver/driver.h"

#include "common/display.h"
#include "common/errors.h"
#include "common/libdsk.h"
#include "driver/run_signals.h"
#include "source/source.h"

#include <cstring>

namespace quarneld {

namespace {

// Gathers what a conversion would do with each file of a source disc and prints it as a table.
// list_main opens the source, warns on standard error when only the other layout holds files,
// fills a src_listing and closes the image. Printing comes last and works from memory: the layout
// line, the labels, one line per file, then the totals.
constexpr std::size_t line_max = 200;
// Prints a line without its trailing blanks.
void put_line(const char* text) {
    std::size_t n = std::strlen(text);
    // The test of n comes first, so an empty or all-blank text stops at zero and prints a bare
    // line feed.
    while (n > 0 && text[n - 1] == ' ') {
        --n;
    }
    std::printf("%.*s\n", static_cast<int>(n), text);
}

// Zero takes the plural, as in "0 files".
const char* plural(int n, const char* one, const char* many) {
    return n == 1 ? one : many;
}

void print_layout(const src_disc& src, const char* name) {
    // Sector index 1 of a track is the skew factor's physical sector.
    const int skew = src.skew_table[1];
    // The chosen text opens the bracket that the format closes, giving for example "a.dsk: default
    // layout (directory on track 1, skew 2)".
    std::printf("%s: %sdirectory on track %d, skew %d)\n", name,
                src.cpm ? "CP/M layout (-cpm: " : "default layout (", src_dir_track(src), skew);
}

void print_label(const listed_label& l) {
    const shown_name n = show_name(l.name);
    char line[line_max];
    if (l.first_block == 0) {
        // A label is one text of eleven characters.
        std::snprintf(line, sizeof line, "Label: %s%s", n.name.data(), n.type.data());
    } else {
        // A nonzero first block marks a label that is listed as skipped, with that block's number
        // in angle brackets.
        std::snprintf(line, sizeof line, "Skipped label: <%d>%s.%s", l.first_block, n.name.data(),
                      n.type.data());
    }
    put_line(line);
}

// Starts the next note of a line: "  " before the first, "; " before the others.
void next_note(int& count) {
    // The caller's count starts at 0 for every file, so two notes come out as "  first; second".
    std::fputs(count++ == 0 ? "  " : "; ", stdout);
}

// A file's line: user, name, output length, then what the copy meets or does with it.
void print_file(const listed_file& f, bool xlt) {
    const shown_name n = show_name(f.name);
    std::printf("%4d  %s.%s", f.user, n.name.data(), n.type.data());
    if (f.fails == ERR_OK) {
        std::printf("  %7u", static_cast<unsigned>(xlt ? f.xlt_length : f.length));
    } else {
        // The dash fills the same seven columns as a length, which keeps the notes aligned.
        std::printf("  %7s", "-");
    }
    int notes = 0;
    if (f.fails == ERR_EXISTS) {
        next_note(notes);
        std::printf("fails: File exists.");
    } else if (f.fails != ERR_OK) {
        next_note(notes);
        std::printf("fails: %s (%s)",
                    f.fails == DSK_ERR_BADPARM ? "block outside the disc" : "unreadable sector",
                    error_text(f.fails));
    }
    // This does not depend on f.fails, so it can follow a failure note on the same line.
    if (f.short_chain) {
        next_note(notes);
        std::printf("extents end before the recorded %u bytes", static_cast<unsigned>(f.recorded));
    }
    // Header notes make sense only for a file that can be read and whose header would be
    // converted; without -xlt the length shown is the plain one too.
    if (xlt && f.fails == ERR_OK) {
        switch (f.header) {
        case header_kind::translated:
            next_note(notes);
            std::printf("PLUS3DOS header (type %d)", f.first_byte);
            break;
        case header_kind::no_type:
            next_note(notes);
            std::printf("unchanged: first byte %d is no header type", f.first_byte);
            break;
        case header_kind::too_short:
            next_note(notes);
            std::printf("unchanged: shorter than its header");
            break;
        }
    }
    std::printf("\n");
}

void print_listing(const src_disc& src, const src_listing& listing, const command_line& cl) {
    const bool xlt = cl.opts.xlt != 0;
    print_layout(src, cl.infile);
    for (int i = 0; i < listing.label_count; ++i) {
        print_label(listing.labels[static_cast<std::size_t>(i)]);
    }
    // The headings follow print_file's widths: with an eight-character name and a three-character
    // type, the lengths end in the same column as "Bytes". Change both together.
    put_line("User  Name            Bytes  Notes");
    unsigned long total = 0;
    int failing = 0;
    for (int i = 0; i < listing.file_count; ++i) {
        const listed_file& f = listing.files[static_cast<std::size_t>(i)];
        print_file(f, xlt);
        // Failing files stay in the file count but add no bytes: files of 100 and 200 bytes and
        // one that fails give "3 files, 300 bytes, 1 will fail".
        if (f.fails == ERR_OK) {
            total += xlt ? f.xlt_length : f.length;
        } else {
            ++failing;
        }
    }
    std::printf("%d %s, %lu %s", listing.file_count, plural(listing.file_count, "file", "files"),
                total, total == 1 ? "byte" : "bytes");
    if (failing > 0) {
        std::printf(", %d will fail", failing);
    }
    std::printf("\n");
    std::printf("Ignored: %d %s of users above 15, %d later %s without a first one\n",
                listing.high_user_entries, plural(listing.high_user_entries, "entry", "entries"),
                listing.orphan_extents, plural(listing.orphan_extents, "extent", "extents"));
}

} // namespace

// `cpm` is the layout the disc was opened in and `other_files` the number of files found in the
// other one; zero means there is nothing to warn of. Standard error keeps the warning out of the
// listing.
void warn_layout(bool cpm, int other_files, const char* name) {
    if (other_files == 0) {
        return;
    }
    if (cpm) {
        std::fprintf(stderr,
                     "Warning: %s holds no files in the CP/M layout, but %d in the default "
                     "layout (without -cpm).\n",
                     name, other_files);
    } else {
        std::fprintf(stderr,
                     "Warning: %s holds no files in the default layout, but %d in the CP/M "
                     "layout (-cpm).\n",
                     name, other_files);
    }
}

int list_main(const command_line& cl) {
    const options& opts = cl.opts;
    src_disc src;
    source_crash_guard crash_guard(cl.infile); // everything below reads the source
    if (int err = src_open_disc(src, cl.infile, opts.itype, opts.icomp, opts.cpm != 0);
        err != DSK_ERR_OK) {
        std::fprintf(stderr, "Can't open %s: %s\n", cl.infile, error_text(err));
        return 1;
    }
    warn_layout(src.cpm, src_other_layout_files(src), cl.infile);

    src_listing listing;
    // The whole listing is collected before its first line is printed, so the image can be closed
    // and the crash guard released before any output of the table.
    src_list(src, listing);
    dsk_close_handle(src.src_drv);
    crash_guard.release();
    print_listing(src, listing, cl);
    // Files that would fail are reported only in the text: the status is 1 just when the source
    // cannot be opened.
    return 0;
}

} // namespace quarneld
