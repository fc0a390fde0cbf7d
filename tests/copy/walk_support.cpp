// SPDX-License-Identifier: GPL-3.0-or-later
#include "walk_support.h"

#include "common/display.h"
#include "common/errors.h"
#include "outdisc.h"

#include <cstdio>

namespace walktest {

namespace sf = srcfixture;

namespace {

// LibDsk's progress texts, kept off the test output.
void quiet_report(const char*) {}
// LibDsk calls this when an operation ends. It does nothing, as there is no progress text to clear
// away.
void quiet_end() {}

// Bytes 0x20 to 0x7E pass through and each other byte becomes four characters: 0x41 gives "A"
// while 0xC1 gives "\xC1". An attribute bit in a name therefore shows up in a failed comparison
// instead of being lost.
std::string name_text(const uint8_t* p, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] >= 0x20 && p[i] < 0x7F) {
            s += static_cast<char>(p[i]);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", p[i]);
            s += hex;
        }
    }
    return s;
}

} // namespace

testing::AssertionResult open_source(const sf::disc& d, const std::string& path,
                                     quarneld::src_disc& src, const char* type) {
    // The report functions are set before the first LibDsk call below, so both the writing and the
    // opening of the image stay quiet.
    dsk_reportfunc_set(quiet_report, quiet_end);
    if (dsk_err_t err = sf::write_image(d, path, type); err != DSK_ERR_OK) {
        return testing::AssertionFailure() << "write_image: " << dsk_strerror(err);
    }
    if (int err = quarneld::src_open_disc(src, path.c_str(), nullptr, nullptr,
                                          quarneld::src_layout_of(d.lay == sf::layout::cpm));
        err != DSK_ERR_OK) {
        return testing::AssertionFailure() << "src_open_disc: " << quarneld::error_text(err);
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult create_output(const testutil::format_facts& format,
                                       const std::string& path,
                                       std::unique_ptr<quarneld::out_disc>& out) {
    // A fixed clock makes the datestamps the same on each run, and the format decides whether the
    // disc has stamps at all.
    const int err =
        quarneld::cpm_create_disc(&out, {.path = path.c_str(),
                                         .spec = testutil::spec_of(format),
                                         .stamps = format.stamps,
                                         .clock = testutil::clock_at(testutil::fixed_epoch)});
    if (err != 0) {
        return testing::AssertionFailure() << "cpm_create_disc: " << err;
    }
    return testing::AssertionSuccess();
}

// Only odd labels and failed files give a line. An empty result therefore means that nothing was
// skipped with a message and nothing failed.
std::string walk_notes(const quarneld::walk_result& walk) {
    std::string notes;
    char line[128];
    for (int i = 0; i < walk.count; ++i) {
        const quarneld::walk_entry& e = walk.entries[static_cast<std::size_t>(i)];
        const quarneld::shown_name n = quarneld::show_name(e.raw_name);
        if (e.kind == quarneld::entry_kind::odd_label) {
            // The widths both pad and cut, so the name takes 8 columns and the type 3: type "LB"
            // prints as "LB " with a trailing space, which expected texts must include.
            std::snprintf(line, sizeof line, "skipped label <%d>%-8.8s.%-3.3s\n", e.first_block,
                          n.name.data(), n.type.data());
            notes += line;
        } else if (e.kind == quarneld::entry_kind::file &&
                   e.outcome == quarneld::entry_outcome::failed) {
            std::snprintf(line, sizeof line, "failed <%d>%-8.8s.%-3.3s (%s)\n", e.user,
                          n.name.data(), n.type.data(), quarneld::error_text(e.code));
            notes += line;
        }
    }
    return notes;
}

copy_result run_copy_all(const quarneld::src_disc& src, quarneld::out_disc& out, bool xlt) {
    copy_result r;
    // GoogleTest allows one stderr capture at a time, so each start needs its matching
    // GetCapturedStderr below before another copy can be run.
    testing::internal::CaptureStderr();
    quarneld::options opts;
    opts.xlt = xlt;
    quarneld::walk_sink sink = quarneld::disc_sink(out);
    quarneld::walk_result walk;
    r.code = quarneld::copy_all(src, sink, opts, walk);
    // The records are turned into text whatever the return code is, so a walk that stopped early
    // still shows what it recorded up to then.
    r.notes = walk_notes(walk);
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

std::vector<std::string> describe_dir(const quarneld::out_disc& out) {
    using namespace quarneld;
    std::vector<std::string> lines;
    for (int i = 0; i < out.layout.dir_entries; ++i) {
        const uint8_t* e = out.dir + entry_size * static_cast<std::size_t>(i);
        const uint8_t user = e[entry_at::user];
        // Skipped entries still count in i. A jump from 2 to 4 in the result shows that entry 3 is
        // free or an SFCB.
        if (user == user_free || user == user_sfcb) {
            continue;
        }
        const std::string name =
            name_text(e + entry_at::name, 8) + "." + name_text(e + entry_at::type, 3);
        if (user == user_label) {
            lines.push_back(std::to_string(i) + " label:" + name);
        } else {
            lines.push_back(std::to_string(i) + " " + std::to_string(user) + ":" + name + " " +
                            std::to_string(entry_extent(e)));
        }
    }
    return lines;
}

int find_output_entry(const quarneld::out_disc& out, int user, const sf::name_bytes& name,
                      int extent) {
    using namespace quarneld;
    for (int i = 0; i < out.layout.dir_entries; ++i) {
        const uint8_t* e = out.dir + entry_size * static_cast<std::size_t>(i);
        // All three parts must match, as a file of several extents has one entry for each, with
        // the same user and name. The lowest matching index wins.
        if (e[entry_at::user] == user && program::entry_name(e) == name &&
            entry_extent(e) == extent) {
            return i;
        }
    }
    return -1;
}

} // namespace walktest
