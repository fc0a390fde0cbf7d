// SPDX-License-Identifier: GPL-3.0-or-later
// The JSON report of -json: the run's record as one object on one line, made with nlohmann's
// JSON library. Field names are the report's format (quarneld_json 1); the manual page lists them.
#include "report/report.h"

#include "common/display.h"
#include "common/errors.h"
#include "common/program.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

namespace quarneld {

namespace {

using json = nlohmann::ordered_json;

// Goes out under "quarneld_json" as the first key of the report, because the ordered JSON type
// keeps keys in the order they are added.
constexpr int format_version = 1;
// Three bytes stand in for each rejected byte, so a text can grow to three times its length.
constexpr const char* replacement = "\xEF\xBF\xBD"; // U+FFFD in UTF-8

// The length of the valid UTF-8 sequence at the start of `s` (at most `n` bytes), or 0 when
// it does not start one: no overlong form, no surrogate, nothing above U+10FFFF.
std::size_t utf8_sequence(const unsigned char* s, std::size_t n) {
    // Reads the first byte before looking at `n`, so the caller must pass at least one byte; the
    // loop of as_utf8 sees to that.
    const unsigned char b = s[0];
    if (b < 0x80) {
        return 1;
    }
    std::size_t len = 0;
    // Only the second byte ever has a narrower range than 80-BF. Narrowing it is enough to shut
    // out overlong forms, surrogates and values past the end of Unicode.
    unsigned char low = 0x80; // the range of the second byte
    unsigned char high = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms. They end in the last
    // branch, together with stray continuation bytes and F5-FF.
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        // E0 A0 80 is U+0800, the first value that needs three bytes; E0 9F BF would be an
        // overlong U+07FF. ED 9F BF is U+D7FF, and ED A0 80 would already be the surrogate U+D800.
        low = b == 0xE0 ? 0xA0 : 0x80;
        high = b == 0xED ? 0x9F : 0xBF;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        // F0 90 80 80 is U+10000, the first value that needs four bytes, and F4 8F BF BF is
        // U+10FFFF, the last one there is.
        low = b == 0xF0 ? 0x90 : 0x80;
        high = b == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The length is tested first, so a sequence cut off by the end of the text is refused without
    // reading past it: a lone C3 at the end gives 0.
    if (n < len || s[1] < low || s[1] > high) {
        return 0;
    }
    for (std::size_t i = 2; i < len; ++i) {
        if (s[i] < 0x80 || s[i] > 0xBF) {
            return 0;
        }
    }
    return len;
}

// A text from outside (a path, an argument) as a JSON string holds it: valid UTF-8 as it
// stands, each byte that is not part of a valid sequence as U+FFFD.
std::string as_utf8(const char* text) {
    std::string out;
    // Read as unsigned bytes: where char is signed, bytes from 80 up would be negative and every
    // range test would go wrong.
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    std::size_t n = std::char_traits<char>::length(text);
    while (n > 0) {
        const std::size_t len = utf8_sequence(s, n);
        // Only one byte is given up, so decoding finds its place again at the next valid start. E2
        // 82 41 gives two replacement characters and then "A": E2 fails for its third byte, 82
        // cannot start a sequence, and 41 stands.
        if (len == 0) {
            out += replacement;
            ++s;
            --n;
            continue;
        }
        out.append(reinterpret_cast<const char*>(s), len);
        s += len;
        n -= len;
    }
    return out;
}

// The null test has to come first, since as_utf8 measures the text. An empty text stays "" and so
// differs from null.
json text_or_null(const char* text) {
    return text != nullptr ? json(as_utf8(text)) : json(nullptr);
}

// Two digits for each byte, high half first and leading zeros kept: 0A gives "0a". No bytes give
// an empty text.
std::string hex(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

std::string crc_hex(uint32_t crc) {
    // Eight digits and the ending zero. A 32-bit value never needs more, and a small one is
    // padded: 1F becomes "0000001f".
    char text[9];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(crc));
    return text;
}

// A file's name as the listing shows it: "NAME    .TYP", a zero byte shown as '?'.
std::string shown_file_name(const name_bytes& name) {
    const shown_name n = show_name(name, zero_byte::shown);
    return std::string(n.name.data()) + "." + n.type.data();
}

// A label as the messages show its bytes: one text of eleven characters, ended at a zero byte.
std::string shown_label(const name_bytes& name) {
    const shown_name n = show_name(name, zero_byte::ends_field);
    return std::string(n.name.data()) + n.type.data();
}

// The three kinds that leave a file unchanged share the last return and differ only in the reason
// text. A kind added to the enum but not to this switch would be reported as unchanged too.
json header_of(const walk_entry& f) {
    const header_note h = header_note_of(f);
    switch (h.kind) {
    case header_kind::none:
        return nullptr;
    case header_kind::translated:
        return {{"kind", "plus3dos"}, {"type", h.type}};
    case header_kind::no_type:
    case header_kind::too_short:
    case header_kind::unreadable:
        break;
    }
    return {{"kind", "unchanged"}, {"reason", h.reason}};
}

json sector_of(const phys_sector& s) {
    return {{"cylinder", s.cyl}, {"head", s.head}, {"sector", s.sector}};
}

// A file's damage runs: null for a file that fails, else one object per run, in file order.
// With -merge each sector says how many inputs were tried there (`inputs`, every one failed).
json damage_runs_of(const walk_entry& f, int inputs) {
    // Null and an empty array mean different things to a reader: null for a file that fails, an
    // empty array for one without damage.
    if (!file_ok(f)) {
        return nullptr;
    }
    json runs = json::array();
    for (const damage_run& d : f.damage) {
        json sectors = json::array();
        for (const phys_sector& s : d.sectors) {
            json one = sector_of(s);
            // `inputs` counts the source as well, so one merge image makes it 2. Without merging
            // the key is left out altogether.
            if (inputs > 1) {
                one["tried"] = inputs;
            }
            sectors.push_back(std::move(one));
        }
        // A lost directory entry has no sector code to report, so `code` is null. With entry_lost
        // the gap has a known length and was filled; with may_go_on nobody knows how much is
        // missing, so the length is null.
        if (d.cause != damage_cause::sector) {
            const bool filled = d.cause == damage_cause::entry_lost;
            runs.push_back({{"offset", d.offset},
                            {"length", filled ? json(d.length) : json(nullptr)},
                            {"data", filled ? "filled" : "missing"},
                            {"error", "directory entry lost"},
                            {"code", nullptr},
                            {"weak", false},
                            {"sectors", std::move(sectors)}});
            continue;
        }
        runs.push_back({{"offset", d.offset},
                        {"length", d.length},
                        {"data", d.filled ? "filled" : "kept"},
                        {"error", damage_text(d.code, d.weak)},
                        {"code", d.code},
                        {"weak", d.weak},
                        {"sectors", std::move(sectors)}});
    }
    return runs;
}

// One object per damaged directory sector, in track order.
json directory_damage_of(const convert_result& r) {
    json sectors = json::array();
    // Goes by dir_damage_count, not by the container's size: only that many elements at its start
    // are records of this run.
    for (int i = 0; i < r.dir_damage_count; ++i) {
        const src_dir_damage& d = r.dir_damage[static_cast<std::size_t>(i)];
        sectors.push_back({{"first_entry", d.first_entry},
                           {"last_entry", d.last_entry},
                           {"data", d.kept ? "kept" : "unused"},
                           {"error", damage_text(d.code, d.weak)},
                           {"code", d.code},
                           {"weak", d.weak},
                           {"cylinder", d.where.cyl},
                           {"sector", d.where.sector}});
    }
    return sectors;
}

// Failed and skipped files both read "fails"; the difference is not visible in this key.
const char* result_of(entry_outcome outcome) {
    switch (outcome) {
    case entry_outcome::copied:
        return "ok";
    case entry_outcome::damaged:
        return "damaged";
    case entry_outcome::failed:
    case entry_outcome::skipped:
        break;
    }
    return "fails";
}

// file_ok decides which keys carry values: a file that fails has an error text but null for its
// length and checksums. Damage to a file that passes appears under `result` and `damage`, while
// `error` stays null.
json file_of(const walk_entry& f, int inputs) {
    const bool ok = file_ok(f);
    json j;
    j["user"] = f.user;
    j["name"] = shown_file_name(f.name);
    // Taken from the raw name, so that no byte is lost: the shown name turns a zero byte into '?',
    // which a reader could not tell from a real one.
    j["name_hex"] = hex(f.raw_name);
    j["attributes"] = {{"read_only", attribute_set(f, attribute_at::read_only)},
                       {"system", attribute_set(f, attribute_at::system)},
                       {"archive", attribute_set(f, attribute_at::archive)}};
    j["bytes"] = ok ? json(f.length) : json(nullptr);
    j["header"] = header_of(f);
    j["result"] = result_of(f.outcome);
    j["error"] = ok ? json(nullptr) : json(error_text(f.code));
    j["damage"] = damage_runs_of(f, inputs);
    // Passing file_ok is not enough: a file that was never hashed has no digest to show, and null
    // says so.
    j["sha1"] = ok && f.hashed ? json(hex(f.digest.sha1)) : json(nullptr);
    j["crc32"] = ok && f.hashed ? json(crc_hex(f.digest.crc32)) : json(nullptr);
    return j;
}

json source_of(const convert_result& r, const command_line& cl) {
    const source_facts& s = r.source;
    json j;
    j["path"] = text_or_null(cl.infile);
    j["type"] = s.type[0] != '\0' ? json(as_utf8(s.type.data())) : json(nullptr);
    j["compression"] =
        s.compression[0] != '\0' ? json(as_utf8(s.compression.data())) : json(nullptr);
    // Uses the same run_layout as the listing and the layout warning, so that all three name one
    // layout.
    j["layout"] = run_layout(r, cl.opts).name;
    // The explicit layout option wins when both are set. "auto" only says that automatic choice
    // was on, not that it changed the layout.
    j["layout_by"] = cl.opts.cpm ? "option" : cl.opts.auto_layout ? "auto" : "default";
    // The image's size and checksums depend on `digested`, the disc's own hash and completeness on
    // `disc_hashed`. Either group can be null while the other has values.
    j["bytes"] = s.digested ? json(s.bytes) : json(nullptr);
    j["sha1"] = s.digested ? json(hex(s.digest.sha1)) : json(nullptr);
    j["crc32"] = s.digested ? json(crc_hex(s.digest.crc32)) : json(nullptr);
    j["disc_sha1"] = s.disc_hashed ? json(hex(s.disc_sha1)) : json(nullptr);
    j["disc_complete"] = s.disc_hashed ? json(s.disc_complete) : json(nullptr);
    json merged = json::array();
    // The path comes from the command line and the facts from the record, so index k must stand
    // for the same image in both.
    for (int k = 0; k < r.merged_count; ++k) {
        const merged_facts& m = r.merged[static_cast<std::size_t>(k)];
        const source_facts& f = m.file;
        merged.push_back(
            {{"path", text_or_null(cl.opts.merge[k])},
             {"type", f.type[0] != '\0' ? json(as_utf8(f.type.data())) : json(nullptr)},
             {"compression",
              f.compression[0] != '\0' ? json(as_utf8(f.compression.data())) : json(nullptr)},
             {"bytes", f.digested ? json(f.bytes) : json(nullptr)},
             {"sha1", f.digested ? json(hex(f.digest.sha1)) : json(nullptr)},
             {"sectors_used", m.sectors_used}});
    }
    j["merged"] = std::move(merged);
    return j;
}

json output_of(const convert_result& r, const command_line& cl, int status) {
    // A listing writes no disc, so its output is null instead of an object of empty keys.
    if (cl.mode != run_mode::convert) {
        return nullptr;
    }
    // A size of 0 from the format table is reported as "default"; other sizes are written as
    // decimal text, so the key is always a string.
    const int size = format_for_size(cl.opts.size).size;
    json j;
    j["path"] = text_or_null(cl.outfile);
    j["type"] = text_or_null(cl.opts.otype);
    j["compression"] = text_or_null(cl.opts.ocomp);
    j["format"] = size == 0 ? std::string("default") : std::to_string(size);
    j["dos"] = r.overlaid && r.dos_err == ERR_OK;
    // Follows the run's status: exit_damaged still counts as written, and only exit_failed does
    // not.
    j["written"] = status != exit_failed;
    const output_facts& o = r.output;
    j["bytes"] = o.digested ? json(o.bytes) : json(nullptr);
    j["sha1"] = o.digested ? json(hex(o.digest.sha1)) : json(nullptr);
    j["crc32"] = o.digested ? json(crc_hex(o.digest.crc32)) : json(nullptr);
    return j;
}

const char* role_of(src_sector_role role) {
    switch (role) {
    case src_sector_role::reserved:
        return "reserved";
    case src_sector_role::directory:
        return "directory";
    case src_sector_role::file:
        return "file";
    case src_sector_role::free:
        break;
    }
    return "free";
}

// -map: each of the disc's 640 sectors, by cylinder and physical sector.
json sectors_of(const convert_result& r, const command_line& cl) {
    json sectors = json::array();
    for (int cyl = 0; cyl < src_cylinders; ++cyl) {
        for (int sec = 0; sec < src_sectors; ++sec) {
            // The map is one flat array, cylinder after cylinder: sector 3 of cylinder 2 is at 2 *
            // src_sectors + 3.
            const src_map_sector& m =
                r.map.sectors[static_cast<std::size_t>(cyl * src_sectors + sec)];
            // The number is a position in the report's `files` array. That holds because
            // file_index_of and report_of both count the file entries in walk order; -1, for a
            // sector of no such file, becomes null.
            const int file = m.role == src_sector_role::file ? file_index_of(r.walk, m.owner) : -1;
            const bool ok = m.code == DSK_ERR_OK;
            sectors.push_back({{"cylinder", cyl},
                               {"sector", sec},
                               {"role", role_of(m.role)},
                               {"file", file >= 0 ? json(file) : json(nullptr)},
                               {"status", ok       ? "ok"
                                          : m.weak ? "weak"
                                                   : "damaged"},
                               {"error", ok ? json(nullptr) : json(damage_text(m.code, m.weak))},
                               {"code", m.code}});
            // Adds to the object pushed just above. 0 is the source and 1 upwards the merge
            // images, in the order of the command line.
            if (cl.opts.merge_count > 0) {
                sectors.back()["from"] = m.from >= 0 ? json(m.from) : json(nullptr);
            }
        }
    }
    return sectors;
}

json report_of(const convert_result& r, const command_line& cl, const console& out, int status) {
    json j;
    j["quarneld_json"] = format_version;
    j["program"] = {{"name", program_name}, {"version", QUARNELD_VERSION}};
    json argv = json::array();
    for (int i = 0; i < cl.argc; ++i) {
        argv.push_back(as_utf8(cl.argv[i]));
    }
    j["argv"] = std::move(argv);
    j["mode"] = cl.mode == run_mode::list ? "list" : "convert";
    j["source"] = source_of(r, cl);
    j["output"] = output_of(r, cl, status);
    j["directory_damage"] = directory_damage_of(r);

    // One pass over the walk fills both arrays, each in walk order. Skipping or sorting files here
    // would break the file numbers in `sectors`.
    json labels = json::array();
    json files = json::array();
    for (int i = 0; i < r.walk.count; ++i) {
        const walk_entry& e = r.walk.entries[static_cast<std::size_t>(i)];
        if (e.kind != entry_kind::file) {
            labels.push_back({{"name", shown_label(e.raw_name)},
                              {"name_hex", hex(e.raw_name)},
                              {"result", label_result(r.walk, e)}});
        } else {
            files.push_back(file_of(e, 1 + cl.opts.merge_count));
        }
    }
    // `files` in the summary counts failing and damaged files too, so the other counts are parts
    // of it and not additions to it.
    const walk_summary t = summary_of(r.walk);
    j["labels"] = std::move(labels);
    j["files"] = std::move(files);
    j["summary"] = {{"files", t.files},
                    {"bytes", t.bytes},
                    {"failing", t.failing},
                    {"damaged", t.damaged.files},
                    {"unreadable_bytes", t.damaged.bytes}};
    j["ignored"] = {{"high_user_entries", r.walk.high_user_entries},
                    {"orphan_extents", r.walk.orphan_extents}};
    // Three outcomes: no key without -map, null when a map was asked for but not made, and the
    // sectors otherwise.
    if (cl.opts.map) {
        j["sectors"] = r.mapped ? sectors_of(r, cl) : json(nullptr);
    }
    json warnings = json::array();
    json messages = json::array();
    // say() stores lines only in a console with `keep` or `silent` set; with neither, both arrays
    // come out empty. Any kind other than a warning goes to `messages`.
    for (const console_line& line : out.lines) {
        (line.kind == line_kind::warning ? warnings : messages)
            .push_back(as_utf8(line.text.c_str()));
    }
    j["warnings"] = std::move(warnings);
    j["messages"] = std::move(messages);
    j["status"] = status;
    return j;
}

} // namespace

// Running out of memory comes back as a code, not as an exception. `text` is meant for use only
// when the result is ERR_OK.
int json_text(const convert_result& r, const command_line& cl, const console& out, int status,
              std::string& text) {
    try {
        // Every string was made valid UTF-8 above; the replacing handler is a second guard.
        text = report_of(r, cl, out, status).dump(-1, ' ', false, json::error_handler_t::replace);
        // An indent of -1 puts the whole object on one line without an end of line, so it is added
        // here.
        text += '\n';
    } catch (const std::bad_alloc&) {
        return DSK_ERR_NOMEM;
    }
    return ERR_OK;
}

// The whole text is built before the first byte is written, so a lack of memory leaves standard
// output untouched.
int write_json(const convert_result& r, const command_line& cl, const console& out, int status) {
    std::string text;
    if (int err = json_text(r, cl, out, status, text); err != ERR_OK) {
        return err;
    }
    // Whole or not at all: a short write, a full device or a closed output is a failure.
    errno = 0;
    // The result is held until after the flush, because buffered bytes may meet a full device only
    // then.
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    if (std::fflush(stdout) != 0 || !written || std::ferror(stdout) != 0) {
        // The code returned below has its text read from errno, so errno must not be left at zero
        // when the library set nothing.
        if (errno == 0) {
            errno = EIO;
        }
        return DSK_ERR_SYSERR;
    }
    return ERR_OK;
}

} // namespace quarneld
