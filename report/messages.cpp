// SPDX-License-Identifier: GPL-3.0-or-later
// The console lines of a run, in the order of the run, drawn from its record.
#include "report/report.h"

#include "common/display.h"
#include "common/errors.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace quarneld {

namespace {

// A code's text. A system error's text is read from errno: give it back its value of the
// moment the step failed.
const char* code_text(const convert_result& r, int code) {
    // Set right before the lookup, since lines printed earlier in the run may have changed errno.
    errno = r.sys_errno;
    return error_text(code);
}

// One line for each run of damaged directory sectors: adjacent sectors with the same
// treatment and the same code share a line, so that a directory track that is unreadable
// throughout gives one line, not sixteen.
void report_directory_damage(const convert_result& r, console& out) {
    // Only the first dir_damage_count elements are records; the end is worked out from the count
    // for that reason.
    const auto first = r.dir_damage.begin();
    const auto end = first + r.dir_damage_count;
    for (auto d = first; d != end;) {
        auto last = d;
        // The end is tested before the next element is read. Sectors holding entries 0-7 and 8-15
        // with the same code, weakness and treatment give one line, "entries 0-15"; a different
        // code in the second gives two lines.
        while (last + 1 != end && (last + 1)->first_entry == last->last_entry + 1 &&
               (last + 1)->kept == d->kept && (last + 1)->code == d->code &&
               (last + 1)->weak == d->weak) {
            ++last;
        }
        say(out, line_kind::message, "Damaged directory: entries %d-%d %s (%s)\n", d->first_entry,
            last->last_entry, d->kept ? "kept as read" : "taken as unused",
            damage_text(d->code, d->weak).c_str());
        // Goes on after the run just printed, so each damaged sector is told exactly once.
        d = last + 1;
    }
}

} // namespace

// Gives 0 when no map was made, whatever the sectors hold. Reserved, directory and free sectors
// count; a sector with the file role does not, even if the walk has no file for it.
int unreadable_outside_files(const convert_result& r) {
    int n = 0;
    for (const src_map_sector& m : r.map.sectors) {
        n += r.mapped && m.role != src_sector_role::file && m.code != DSK_ERR_OK ? 1 : 0;
    }
    return n;
}

// Turns a directory index into the file's number in the listing and the report. Labels are passed
// over without counting: with a label, then files of dir_index 5 and 9, entry 9 gives 1. An entry
// that is no file of the walk gives -1.
int file_index_of(const walk_result& walk, int entry) {
    int files = 0;
    for (int i = 0; i < walk.count; ++i) {
        const walk_entry& e = walk.entries[static_cast<std::size_t>(i)];
        if (e.kind != entry_kind::file) {
            continue;
        }
        if (e.dir_index == entry) {
            return files;
        }
        ++files;
    }
    return -1;
}

// The listing, the JSON report and the console lines all take their damage texts from here, so the
// same damage reads the same everywhere.
std::string damage_text(int code, bool weak) {
    std::string text = error_text(code);
    if (weak) {
        text += ", weak: copies differ";
    }
    return text;
}

// Failed files are not part of these totals; their loss is counted by summary_of as `failing`.
damage_totals damage_of(const walk_result& walk) {
    damage_totals t;
    for (int i = 0; i < walk.count; ++i) {
        const walk_entry& e = walk.entries[static_cast<std::size_t>(i)];
        if (e.kind == entry_kind::file && e.outcome == entry_outcome::damaged) {
            ++t.files;
            t.bytes += unreadable_bytes(e);
        }
    }
    return t;
}

// Each file adds either its length or one failure, never both. Files of 100 and 200 bytes and one
// that fails give 3 files, 300 bytes and 1 failing. Damage is totalled in a separate pass over the
// same entries.
walk_summary summary_of(const walk_result& walk) {
    walk_summary t;
    for (int i = 0; i < walk.count; ++i) {
        const walk_entry& f = walk.entries[static_cast<std::size_t>(i)];
        if (f.kind != entry_kind::file) {
            continue;
        }
        ++t.files;
        if (file_ok(f)) {
            t.bytes += f.length;
        } else {
            ++t.failing;
        }
    }
    t.damaged = damage_of(walk);
    return t;
}

// A file that fails keeps the note's initial values, because nothing of its header reaches an
// output.
header_note header_note_of(const walk_entry& f) {
    header_note note;
    if (!file_ok(f)) {
        return note;
    }
    note.kind = f.header;
    switch (f.header) {
    case header_kind::none:
        break;
    case header_kind::translated:
        // For a translated header the file's first byte is itself the type that gets reported.
        note.type = f.first_byte;
        break;
    case header_kind::no_type:
        note.reason = "first byte " + std::to_string(f.first_byte) + " is no header type";
        break;
    case header_kind::too_short:
        note.reason = "shorter than its header";
        break;
    case header_kind::unreadable:
        note.reason = "header unreadable";
        break;
    }
    return note;
}

// A dry run changes only the wording for a label that counts as copied; a skipped one reads the
// same either way.
const char* label_result(const walk_result& walk, const walk_entry& label) {
    if (label.outcome != entry_outcome::copied) {
        return "skipped";
    }
    return walk.dry_run ? "would be copied" : "copied";
}

// The order of the tests matters: first what stops any run, then the listing, then what only a
// conversion can meet, and last the stricter demands of -salvage.
int run_status(const convert_result& r, const command_line& cl) {
    if (r.epoch != epoch_text::moment || r.open_err != 0 || r.report_err != 0) {
        return exit_failed;
    }
    // A listing that got this far has done its work, whatever damage it shows, so damaged files do
    // not change its status.
    if (cl.mode == run_mode::list) {
        return exit_done;
    }
    if (r.create_err != 0 || r.close_err != 0) {
        return exit_failed;
    }
    // Without -salvage, files that failed do not alter the status; they are told only in the
    // messages.
    if (!cl.opts.salvage) {
        return exit_done;
    }
    // Every file whole: none damaged or failed, none left out for a label that found no
    // room (the walk stops there), the directory read whole, and no files left in the other
    // layout (the layout check's warning; -auto would have taken that layout).
    bool whole = r.dir_damage_count == 0 && r.label_err == ERR_OK && r.other_layout_files == 0;
    // Only files are looked at here. A label that was passed over does not by itself make the disc
    // less than whole.
    for (int i = 0; i < r.walk.count; ++i) {
        const walk_entry& e = r.walk.entries[static_cast<std::size_t>(i)];
        if (e.kind == entry_kind::file && e.outcome != entry_outcome::copied) {
            whole = false;
        }
    }
    return whole ? exit_done : exit_damaged;
}

// Depending on the flags a line is printed, stored or both: neither flag prints only, `keep` does
// both, and `silent` stores only. Storing is what lets the JSON report and the crash texts use the
// lines later.
void say(console& out, line_kind kind, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    if (!out.keep && !out.silent) {
        std::vfprintf(stderr, format, args);
        va_end(args);
        return;
    }
    // Formatting uses up an argument list, and the text is formatted twice, once to measure and
    // once to write, so the second pass needs its own copy.
    std::va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // The measured length leaves out the ending zero, hence the + 1 below, which fits because a
    // string keeps room for it. A formatting error gives a negative length and so an empty text.
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    if (!out.silent) {
        std::fputs(text.c_str(), stderr);
    }
    // Stored lines carry no end of line: the JSON report wants the bare text, and crash_texts puts
    // the newline back.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    out.lines.push_back({kind, std::move(text)});
}

// `chosen` is the layout in use, and `other_files` counts what was found in the one not in use.
// Zero means there is nothing to warn about.
void warn_layout(const src_layout& chosen, int other_files, const char* path, console& out) {
    if (other_files == 0) {
        return;
    }
    const src_layout& other = src_other_layout(chosen);
    say(out, line_kind::warning, "Warning: %s holds no files in the %s, but %d in the %s (%s).\n",
        show_path(path).c_str(), chosen.title, other_files, other.title, other.chosen_by);
}

namespace {

// The checks of one image that was opened: a raw image of another size than a source disc's,
// a directory track that is no directory of either layout.
void report_image_checks(const std::string& name, long long odd_raw_size, bool no_directory,
                         console& out) {
    // A negative size means there is nothing odd to report, so 0 is a real value and an empty
    // image gets its warning.
    if (odd_raw_size >= 0) {
        say(out, line_kind::warning,
            "Warning: %s holds %lld bytes; a source disc image holds 163840.\n", name.c_str(),
            odd_raw_size);
    }
    if (no_directory) {
        say(out, line_kind::warning,
            "Warning: %s holds no CP/M directory in either layout; it may not be a source "
            "disc.\n",
            name.c_str());
    }
}

// The name of input k of a merging run: 0 the source, 1.. the merge images.
std::string input_name(const command_line& cl, int k) {
    // Inputs are numbered from the source, merge images from 0 in their own array: input 2 is
    // opts.merge[1].
    return show_path(k == 0 ? cl.infile : cl.opts.merge[k - 1]);
}

// The merge images' own checks, then each sector that two inputs read clean but differently.
void report_merge_inputs(const convert_result& r, const command_line& cl, console& out) {
    // merged[k] belongs to input k + 1, since the source takes number 0.
    for (int k = 0; k < r.merged_count; ++k) {
        const merged_facts& f = r.merged[static_cast<std::size_t>(k)];
        report_image_checks(input_name(cl, k + 1), f.odd_raw_size, f.no_directory, out);
    }
    // A listing writes no output: its lines name the source.
    const std::string run_name = show_path(cl.mode == run_mode::list ? cl.infile : cl.outfile);
    // Such a conflict is only a warning: the run goes on with the data of the first input named.
    for (const src_merge_conflict& c : r.conflicts) {
        say(out, line_kind::warning,
            "Warning: %s: sector %d/%d reads clean but differently in %s and %s; the first is "
            "used.\n",
            run_name.c_str(), static_cast<int>(c.where.cyl), static_cast<int>(c.where.sector),
            input_name(cl, c.first).c_str(), input_name(cl, c.second).c_str());
    }
}

} // namespace

// Returns false when an image did not open; report_run then stops, as nothing later in the record
// has a meaning. The two errors with wording of their own must be tested before the general one,
// which would catch them as well.
bool report_source(const convert_result& r, const command_line& cl, console& out) {
    // The image that did not open: the source, or the merge image named.
    const char* image = r.merge_failed >= 0 ? cl.opts.merge[r.merge_failed] : cl.infile;
    if (r.open_err == ERR_SRC_NO_COPY) {
        errno = r.sys_errno;
        say(out, line_kind::message, "Can't open %s: Cannot make a private copy in %s: %s\n",
            show_path(image).c_str(), show_path(r.copy_folder.data()).c_str(),
            std::strerror(r.sys_errno));
        return false;
    }
    if (r.open_err == ERR_MERGE_OTHER_DISC) {
        say(out, line_kind::message,
            "Can't open %s: Its directory differs from %s's; it is not a dump of the same "
            "disc.\n",
            show_path(image).c_str(), show_path(cl.infile).c_str());
        return false;
    }
    // Every other opening error ends here, including the crash code that crash_texts puts into its
    // copy of the record.
    if (r.open_err != 0) {
        say(out, line_kind::message, "Can't open %s: %s\n", show_path(image).c_str(),
            code_text(r, r.open_err));
        return false;
    }
    const std::string name = show_path(cl.infile);
    // From here on the source is open. Its own checks come first, then the layout, the merge
    // images and the damaged directory.
    report_image_checks(name, r.odd_raw_size, r.no_directory, out);
    if (r.auto_cpm) {
        say(out, line_kind::message,
            "Layout: %s holds files in the CP/M layout; converting it as such (-auto).\n",
            name.c_str());
    }
    warn_layout(run_layout(r, cl.opts), r.other_layout_files, cl.infile, out);
    report_merge_inputs(r, cl, out);
    report_directory_damage(r, out);
    return true;
}

// The per-file lines of the walk. Name and type bytes come from the disc and are shown
// safely; the precision of each format still pads and cuts the field.
void report_copies(const walk_result& walk, console& out) {
    // Files copied whole and ordinary labels get no line, so a clean run prints nothing here.
    for (int i = 0; i < walk.count; ++i) {
        const walk_entry& e = walk.entries[static_cast<std::size_t>(i)];
        const shown_name n = show_name(e.raw_name);
        if (e.kind == entry_kind::odd_label) {
            say(out, line_kind::message, "Skipped label: <%d>%-8.8s.%-3.3s\n", e.first_block,
                n.name.data(), n.type.data());
        } else if (e.kind == entry_kind::file && e.outcome == entry_outcome::failed) {
            say(out, line_kind::message, "Failed to convert file: <%d>%-8.8s.%-3.3s (%s)\n", e.user,
                n.name.data(), n.type.data(), error_text(e.code));
        } else if (e.kind == entry_kind::file && e.outcome == entry_outcome::damaged) {
            for (const damage_run& d : e.damage) {
                // The range is printed with both ends included: offset 256 and length 128 give
                // "bytes 256-383". The may_go_on case uses only the first number, because the
                // length of what is missing is not known.
                const auto first = static_cast<unsigned long>(d.offset);
                const unsigned long last = first + d.length - 1;
                switch (d.cause) {
                case damage_cause::sector:
                    say(out, line_kind::message,
                        "Damaged file: <%d>%-8.8s.%-3.3s: bytes %lu-%lu %s (%s)\n", e.user,
                        n.name.data(), n.type.data(), first, last,
                        d.filled ? "filled" : "kept as read", damage_text(d.code, d.weak).c_str());
                    break;
                case damage_cause::entry_lost:
                    say(out, line_kind::message,
                        "Damaged file: <%d>%-8.8s.%-3.3s: bytes %lu-%lu filled (directory entry "
                        "lost)\n",
                        e.user, n.name.data(), n.type.data(), first, last);
                    break;
                case damage_cause::may_go_on:
                    say(out, line_kind::message,
                        "Damaged file: <%d>%-8.8s.%-3.3s: may go on past byte %lu (directory "
                        "entry lost)\n",
                        e.user, n.name.data(), n.type.data(), first);
                    break;
                }
            }
        }
    }
}

void warn_orphans(const walk_result& walk, const char* path, console& out) {
    if (walk.orphan_extents > 0) {
        say(out, line_kind::warning,
            "Warning: %s: %d later extents without a first one were not copied.\n",
            show_path(path).c_str(), walk.orphan_extents);
    }
}

// A valid moment prints nothing. The other two results also make run_status report a failed run,
// so the line tells the reason for it.
void report_epoch(const convert_result& r, const char* epoch, console& out) {
    switch (r.epoch) {
    case epoch_text::moment:
        break;
    case epoch_text::too_late:
        say(out, line_kind::message,
            "SOURCE_DATE_EPOCH is later than 2099-12-31 23:59:59 UTC, the last moment a "
            "datestamp holds: %s\n",
            show_path(epoch).c_str());
        break;
    case epoch_text::not_a_number:
        say(out, line_kind::message,
            "SOURCE_DATE_EPOCH is not a whole number of seconds since 1970: %s\n",
            show_path(epoch).c_str());
        break;
    }
}

// Follows the steps of the run and stops at the first failure that leaves the later ones without
// meaning: an image not opened, an output not created, an output not closed.
void report_run(const convert_result& r, const command_line& cl, console& out) {
    errno = r.sys_errno;
    if (!report_source(r, cl, out)) {
        return;
    }
    // Told before the output is mentioned, so the line appears even when the output could not be
    // created.
    if (const int outside = unreadable_outside_files(r); outside > 0) {
        say(out, line_kind::message, "Outside files: %d sectors unreadable.\n", outside);
    }
    const std::string outfile_text = show_path(cl.outfile);
    // Points into outfile_text, which must therefore stay alive and unchanged until the last line
    // that uses it.
    const char* outfile = outfile_text.c_str();
    if (r.create_err != 0) {
        say(out, line_kind::message, "Can't create %s: %s\n", outfile, code_text(r, r.create_err));
        return;
    }
    report_copies(r.walk, out);
    // A label that found no room does not end the report: the copies made before it and the DOS
    // step still have lines of their own.
    if (r.label_err != ERR_OK) {
        say(out, line_kind::message, "Cannot make label on %s: %s\n", outfile,
            error_text(r.label_err));
    }
    warn_orphans(r.walk, cl.infile, out);
    // Entries left off for want of room are mentioned only if the DOS step itself succeeded. Names
    // that begin with a zero byte are a separate matter and are reported in either case.
    if (r.dos_err != ERR_OK) {
        say(out, line_kind::message, "Cannot do DOS sync on %s: %s\n", outfile,
            error_text(r.dos_err));
    } else if (r.dos_left_off > 0) {
        say(out, line_kind::warning,
            "Warning: %s: the DOS directory is full; %d entries are on the CP/M side only.\n",
            outfile, r.dos_left_off);
    }
    if (r.dos_nul_named > 0) {
        say(out, line_kind::warning,
            "Warning: %s: %d entries are on the CP/M side only: their names begin with a zero "
            "byte.\n",
            outfile, r.dos_nul_named);
    }
    // The totals below describe a finished output, so they are left out when closing failed. A
    // second line follows if the earlier state of the output could not be brought back.
    if (r.close_err != 0) {
        say(out, line_kind::message, "Cannot close %s: %s\n", outfile, code_text(r, r.close_err));
        if (r.restore_errno != 0) {
            say(out, line_kind::warning, "Warning: %s could not be put back as it was: %s\n",
                outfile, std::strerror(r.restore_errno));
        }
        return;
    }
    for (int k = 0; k < r.merged_count; ++k) {
        if (const int n = r.merged[static_cast<std::size_t>(k)].sectors_used; n > 0) {
            say(out, line_kind::message, "Merged: %d %s from %s.\n", n,
                plural(n, "sector", "sectors"), input_name(cl, k + 1).c_str());
        }
    }
    // Sums up the single damage lines printed by report_copies, so it appears only when at least
    // one file is damaged.
    if (const damage_totals t = damage_of(r.walk); t.files > 0) {
        say(out, line_kind::warning, "Warning: %s: %d %s damaged, %lu %s unreadable.\n", outfile,
            t.files, plural(t.files, "file", "files"), t.bytes, plural(t.bytes, "byte", "bytes"));
    }
}

namespace {

// The texts of a crash while input `merge_failed` (-1: the source) is opened or read.
int crash_texts(const convert_result& r, const command_line& cl, const console& so_far,
                int merge_failed, std::string& console_text, std::string& json) {
    // Works on copies of the record and the console, so playing through a crash leaves the real
    // run as it is.
    convert_result crashed = r;
    crashed.open_err = ERR_SRC_CRASHED;
    crashed.merge_failed = merge_failed;
    console lines = so_far;
    // Remembers where the new lines start: the console text holds only those, while the JSON
    // report gets the earlier lines as well.
    const std::size_t before = lines.lines.size();
    // `silent` keeps this rehearsal off the terminal, and the lines are stored instead.
    lines.keep = true;
    lines.silent = true;
    // With open_err set this adds the "Can't open" line and returns false. The result is not
    // needed, as the outcome is known beforehand.
    report_source(crashed, cl, lines);
    console_text.clear();
    for (std::size_t i = before; i < lines.lines.size(); ++i) {
        console_text += lines.lines[i].text + "\n";
    }
    json.clear();
    // The status is worked out from the changed copy, so the report carries that of a failed
    // opening. Without -json the text stays empty.
    return cl.opts.json ? json_text(crashed, cl, lines, run_status(crashed, cl), json) : ERR_OK;
}

} // namespace

// Makes the texts for a crash in any one input before knowing which it will be: one pair for each
// merge image and one for the source. The first error ends the work, and the report is then
// incomplete.
int prepare_crash_report(const convert_result& r, const command_line& cl, const console& so_far,
                         crash_report& report) {
    try {
        // Both lists get their full size before the loop, which fills them by index in the order
        // of the merge images.
        report.merge_console.assign(static_cast<std::size_t>(cl.opts.merge_count), {});
        report.merge_json.assign(static_cast<std::size_t>(cl.opts.merge_count), {});
        for (int k = 0; k < cl.opts.merge_count; ++k) {
            const auto at = static_cast<std::size_t>(k);
            if (int err =
                    crash_texts(r, cl, so_far, k, report.merge_console[at], report.merge_json[at]);
                err != ERR_OK) {
                return err;
            }
        }
        // The source comes last, under -1, the value that report_source takes to mean the source
        // and not a merge image.
        return crash_texts(r, cl, so_far, -1, report.console, report.json);
    } catch (const std::bad_alloc&) {
        return DSK_ERR_NOMEM;
    }
}

} // namespace quarneld
