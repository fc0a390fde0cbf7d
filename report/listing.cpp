// SPDX-License-Identifier: GPL-3.0-or-later
// The listing of --list: what a conversion would make of a source disc, drawn from the walk's
// records, on standard output.
#include "report/report.h"

#include "common/display.h"
#include "common/errors.h"
#include "common/libdsk.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace quarneld {

namespace {

constexpr std::size_t line_max = 200;
// Prints a line without its trailing blanks.
void put_line(const char* text) {
    std::size_t n = std::strlen(text);
    while (n > 0 && text[n - 1] == ' ') {
        --n;
    }
    std::printf("%.*s\n", static_cast<int>(n), text);
}

void print_layout(const src_layout& layout, const char* path) {
    std::printf("%s: %s (%s%sdirectory on track %d, skew %d)\n", show_path(path).c_str(),
                layout.title, layout.option != nullptr ? layout.option : "",
                layout.option != nullptr ? ": " : "", layout.dir_track, layout.skew);
}

// Names are shown as the output disc will hold them: a zero byte is shown too, as '?'.
void print_label(const walk_entry& l) {
    const shown_name n = show_name(l.raw_name, zero_byte::shown);
    char line[line_max];
    if (l.kind == entry_kind::label) {
        // A label is one text of eleven characters.
        std::snprintf(line, sizeof line, "Label: %s%s", n.name.data(), n.type.data());
    } else {
        std::snprintf(line, sizeof line, "Skipped label: <%d>%s.%s", l.first_block, n.name.data(),
                      n.type.data());
    }
    put_line(line);
}

// Starts the next note of a line: "  " before the first, "; " before the others.
void next_note(int& count) {
    std::fputs(count++ == 0 ? "  " : "; ", stdout);
}

bool from_sectors(const damage_run& d) {
    return d.cause == damage_cause::sector;
}

// "damaged: N of M bytes unreadable (TEXTS)": LibDsk's texts of the file's runs of damaged
// sectors, each once, in the order they first appear; then "damaged: directory entry lost"
// when some of its entries were lost. Each is a note of its own.
void print_damage_notes(const walk_entry& f, int& notes) {
    unsigned long unreadable = 0;
    for (const damage_run& d : f.damage) {
        unreadable += from_sectors(d) ? d.length : 0;
    }
    if (std::any_of(f.damage.begin(), f.damage.end(), from_sectors)) {
        next_note(notes);
        std::printf("damaged: %lu of %lu bytes unreadable (", unreadable,
                    static_cast<unsigned long>(f.length));
        int texts = 0;
        for (std::size_t i = 0; i < f.damage.size(); ++i) {
            const damage_run& d = f.damage[i];
            const auto seen = [&](const damage_run& earlier) {
                return from_sectors(earlier) && earlier.code == d.code && earlier.weak == d.weak;
            };
            if (!from_sectors(d) ||
                std::any_of(f.damage.begin(), f.damage.begin() + static_cast<std::ptrdiff_t>(i),
                            seen)) {
                continue;
            }
            std::printf("%s%s", texts++ == 0 ? "" : "; ", damage_text(d.code, d.weak).c_str());
        }
        std::printf(")");
    }
    if (!std::all_of(f.damage.begin(), f.damage.end(), from_sectors)) {
        next_note(notes);
        std::printf("damaged: directory entry lost");
    }
}

// A file's line: user, name, output length, then what the copy meets or does with it.
void print_file(const walk_entry& f) {
    const shown_name n = show_name(f.name, zero_byte::shown);
    const bool ok = file_ok(f);
    std::printf("%4d  %s.%s", f.user, n.name.data(), n.type.data());
    if (ok) {
        std::printf("  %7u", static_cast<unsigned>(f.length));
    } else {
        std::printf("  %7s", "-");
    }
    int notes = 0;
    if (!ok && f.code == ERR_EXISTS) {
        next_note(notes);
        std::printf("fails: File exists.");
    } else if (!ok) {
        next_note(notes);
        std::printf("fails: %s (%s)",
                    f.code == DSK_ERR_BADPARM ? "block outside the disc" : "unreadable sector",
                    error_text(f.code));
        if (f.salvageable) {
            next_note(notes);
            std::printf("-salvage keeps %lu of %lu bytes",
                        static_cast<unsigned long>(f.length - unreadable_bytes(f)),
                        static_cast<unsigned long>(f.length));
        }
    } else if (f.outcome == entry_outcome::damaged) {
        print_damage_notes(f, notes);
    }
    if (f.merged_sectors > 0) {
        next_note(notes);
        std::printf("merged: %u %s from other dumps", static_cast<unsigned>(f.merged_sectors),
                    plural(f.merged_sectors, "sector", "sectors"));
    }
    if (f.short_chain) {
        next_note(notes);
        std::printf("extents end before the recorded %u bytes", static_cast<unsigned>(f.recorded));
    }
    if (const header_note h = header_note_of(f); h.kind == header_kind::translated) {
        next_note(notes);
        std::printf("PLUS3DOS header (type %d)", h.type);
    } else if (h.kind != header_kind::none) {
        next_note(notes);
        std::printf("unchanged: %s", h.reason.c_str());
    }
    std::printf("\n");
}

// The map's letter of the listing's file number k: A-Z, a-z, 0-9, then '+'.
char file_letter(int k) {
    constexpr int letters = 26;
    constexpr int digits = 10;
    if (k < letters) {
        return static_cast<char>('A' + k);
    }
    if (k < 2 * letters) {
        return static_cast<char>('a' + k - letters);
    }
    if (k < 2 * letters + digits) {
        return static_cast<char>('0' + k - 2 * letters);
    }
    return '+';
}

// A sector taken from another dump (-merge) that belongs to no file.
constexpr char merged_char = 'm';

char map_char(const src_map_sector& m, const walk_result& walk) {
    if (m.code != DSK_ERR_OK) {
        return m.weak ? 'W' : 'X';
    }
    const int file = m.role == src_sector_role::file ? file_index_of(walk, m.owner) : -1;
    if (file >= 0) {
        return file_letter(file);
    }
    if (m.from > 0) {
        return merged_char;
    }
    switch (m.role) {
    case src_sector_role::reserved:
        return 'r';
    case src_sector_role::directory:
        return 'D';
    case src_sector_role::file: // of no file the walk copies
    case src_sector_role::free:
        break;
    }
    return '.';
}

// One line per track, its sectors in physical order; the key of the files' letters; what
// outside the files did not read.
void print_map(const convert_result& r) {
    bool merged = false;
    for (int cyl = 0; cyl < src_cylinders; ++cyl) {
        std::printf("Track %2d  ", cyl);
        for (int sec = 0; sec < src_sectors; ++sec) {
            const char c =
                map_char(r.map.sectors[static_cast<std::size_t>(cyl * src_sectors + sec)], r.walk);
            merged = merged || c == merged_char;
            std::putchar(c);
        }
        std::printf("\n");
    }
    std::string key = "Key:";
    int files = 0;
    for (int i = 0; i < r.walk.count; ++i) {
        const walk_entry& f = r.walk.entries[static_cast<std::size_t>(i)];
        if (f.kind != entry_kind::file) {
            continue;
        }
        const shown_name n = show_name(f.name, zero_byte::shown);
        char item[line_max];
        std::snprintf(item, sizeof item, "%s %c <%d>%s.%s", files == 0 ? "" : ",",
                      file_letter(files), f.user, n.name.data(), n.type.data());
        key += item;
        ++files;
    }
    if (merged) {
        key += files == 0 ? " " : ", ";
        key += "m taken from another dump";
    }
    put_line(key.c_str());
    if (const int outside = unreadable_outside_files(r); outside > 0) {
        std::printf("Outside files: %d sectors unreadable.\n", outside);
    }
}

} // namespace

void print_listing(const convert_result& r, const command_line& cl) {
    const walk_result& walk = r.walk;
    print_layout(run_layout(r, cl.opts), cl.infile);
    for (int i = 0; i < walk.count; ++i) {
        const walk_entry& e = walk.entries[static_cast<std::size_t>(i)];
        if (e.kind != entry_kind::file) {
            print_label(e);
        }
    }
    put_line("User  Name            Bytes  Notes");
    for (int i = 0; i < walk.count; ++i) {
        const walk_entry& f = walk.entries[static_cast<std::size_t>(i)];
        if (f.kind == entry_kind::file) {
            print_file(f);
        }
    }
    const walk_summary t = summary_of(walk);
    std::printf("%d %s, %llu %s", t.files, plural(t.files, "file", "files"),
                static_cast<unsigned long long>(t.bytes), plural(t.bytes, "byte", "bytes"));
    if (t.failing > 0) {
        std::printf(", %d will fail", t.failing);
    }
    if (t.damaged.files > 0) {
        std::printf(", %d damaged (%lu %s unreadable)", t.damaged.files, t.damaged.bytes,
                    plural(t.damaged.bytes, "byte", "bytes"));
    }
    std::printf("\n");
    std::printf("Ignored: %d %s of users above 15, %d later %s without a first one\n",
                walk.high_user_entries, plural(walk.high_user_entries, "entry", "entries"),
                walk.orphan_extents, plural(walk.orphan_extents, "extent", "extents"));
    if (r.mapped) {
        print_map(r);
    }
}

} // namespace quarneld
