// SPDX-License-Identifier: GPL-3.0-or-later
#include "e2e_support.h"

#include "common/errors.h"
#include "driver/driver.h"

#include "common/bytes.h"

#include <cstdio>
#include <filesystem>
#include <string_view>

namespace e2e {

namespace fs = std::filesystem;

namespace {

// LibDsk's progress texts, kept off the test output.
void quiet_report(const char*) {}
void quiet_end() {}

} // namespace

void PrintTo(const out_size* size, std::ostream* os) {
    *os << (size->option[0] == '\0' ? "default" : size->option);
}

// Takes the disc through both halves of a round trip: it is written as an image of the given type,
// then opened with the program's own reader. Each half reports in its own error vocabulary,
// LibDsk's text for the write and the program's text for the open, so a failing test shows which
// half broke.
testing::AssertionResult open_source(const sf::disc& d, const std::string& path,
                                     quarneld::src_disc& src, const char* type) {
    // Set before the image is written, since writing can already produce progress texts.
    dsk_reportfunc_set(quiet_report, quiet_end);
    if (dsk_err_t err = sf::write_image(d, path, type); err != DSK_ERR_OK) {
        return testing::AssertionFailure() << "write_image: " << dsk_strerror(err);
    }
    // The layout flag is taken from the fixture itself, so the reader looks for the directory
    // where this disc really put it.
    if (int err = quarneld::src_open_disc(src, path.c_str(), nullptr, nullptr,
                                          quarneld::src_layout_of(d.lay == sf::layout::cpm));
        err != DSK_ERR_OK) {
        return testing::AssertionFailure() << "src_open_disc: " << quarneld::error_text(err);
    }
    return testing::AssertionSuccess();
}

// The clock is fixed, so two runs write identical stamps and a test can compare them with a
// constant. On failure only the numeric code is shown.
testing::AssertionResult create_output(const out_size& size, const std::string& path,
                                       std::unique_ptr<quarneld::out_disc>& out) {
    quarneld::stamp_clock clock;
    clock.fixed = true;
    clock.epoch = fixed_epoch;
    const int err = quarneld::cpm_create_disc(
        &out, {.path = path.c_str(), .spec = size.spec, .stamps = size.stamps, .clock = clock});
    if (err != 0) {
        return testing::AssertionFailure() << "cpm_create_disc: " << err;
    }
    return testing::AssertionSuccess();
}

// The capture starts before the copy and ends after the report, so err holds whatever either of
// them prints. Googletest allows one stderr capture at a time: a caller must not hold one of its
// own around this call.
copy_result run_copy_all(const quarneld::src_disc& src, quarneld::out_disc& out, bool xlt) {
    copy_result r;
    testing::internal::CaptureStderr();
    quarneld::options opts;
    opts.xlt = xlt;
    quarneld::walk_sink sink = quarneld::disc_sink(out);
    quarneld::walk_result walk;
    r.code = quarneld::copy_all(src, sink, opts, walk);
    quarneld::console console;
    // The copy leaves its outcome in walk, and the messages come from this call. It has to run
    // before the captured text is fetched, or they would be missing from err.
    quarneld::report_copies(walk, console);
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

namespace {

// Keeps attribute bits visible: 'R' (0x52) with bit 7 set is 0xD2 and comes out as \xD2, while a
// plain 'R' stays as it is. Blanks are kept too.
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

// Drops every blank, not just trailing ones, and clears bit 7 first, so an attribute bit neither
// changes a letter nor hides a blank.
std::string trimmed_lower(const uint8_t* p, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = static_cast<char>(p[i] & 0x7F);
        if (c != ' ') {
            s += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
    }
    return s;
}

} // namespace

std::vector<std::string> describe_dir(const quarneld::out_disc& out) {
    using namespace quarneld;
    std::vector<std::string> lines;
    // The index printed is the position in the directory, so skipped entries leave gaps in the
    // numbers and a test can tell where each entry lies.
    for (int i = 0; i < out.layout.dir_entries; ++i) {
        const uint8_t* e = out.dir + entry_size * static_cast<std::size_t>(i);
        const uint8_t user = e[entry_at::user];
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

sf::name_bytes entry_name(const uint8_t* entry) {
    sf::name_bytes n;
    std::copy_n(entry + quarneld::entry_at::name, n.size(), n.begin());
    return n;
}

// Extents are compared as well as names, so a later extent of a long file needs its own call. If
// entries repeat, the lowest index is returned.
int find_output_entry(const quarneld::out_disc& out, int user, const sf::name_bytes& name,
                      int extent) {
    using namespace quarneld;
    for (int i = 0; i < out.layout.dir_entries; ++i) {
        const uint8_t* e = out.dir + entry_size * static_cast<std::size_t>(i);
        if (e[entry_at::user] == user && entry_name(e) == name && entry_extent(e) == extent) {
            return i;
        }
    }
    return -1;
}

// "README  TXT" of user 0 becomes "0:readme.txt". The dot is written even if the type is blank.
std::string cpm_name(int user, const sf::name_bytes& name) {
    return std::to_string(user) + ":" + trimmed_lower(name.data(), 8) + "." +
           trimmed_lower(name.data() + 8, 3);
}

bytes plus3_header(uint32_t total_length, uint8_t type, const std::array<uint8_t, 6>& basic) {
    // Starting from zeros matters: the bytes between the BASIC fields and the checksum are never
    // written, yet they belong to the header and to the sum.
    bytes h(p3::header_len, 0);
    const std::string_view sig = "PLUS3DOS";
    std::copy(sig.begin(), sig.end(), h.begin() + p3::signature);
    h[p3::soft_eof] = 0x1A;
    h[p3::issue] = 0x01;
    h[p3::version] = 0x00;
    quarneld::put_le32(h.data() + p3::total_length, total_length);
    h[p3::basic_type] = type;
    std::copy(basic.begin(), basic.end(), h.begin() + p3::basic_length);
    // The checksum is the sum of bytes 0 to 126 modulo 256, so it must be computed after every
    // other field is in place.
    unsigned sum = 0;
    for (std::size_t i = 0; i < p3::checksum; ++i) {
        sum += h[i];
    }
    h[p3::checksum] = static_cast<uint8_t>(sum);
    return h;
}

// Works out the result independently of the program's translation code, so a test can compare the
// two. A first byte of 4 or more means there is no short header, and the data passes through
// unchanged.
bytes expected_xlt(const bytes& src) {
    if (src.empty() || src[0] >= 4) {
        return src;
    }
    const uint8_t type = src[0];
    const std::size_t header = type == 0 ? src_header_program : src_header_other;
    if (src.size() < header) {
        return src;
    }
    // Type 0: length (source bytes 3-4), parameter 1 (1-2), parameter 2 (5-6).
    // Types 1-3: length (1-2), parameter 1 (3-4), no parameter 2.
    const std::array<uint8_t, 6> basic =
        type == 0 ? std::array<uint8_t, 6>{src[3], src[4], src[1], src[2], src[5], src[6]}
                  : std::array<uint8_t, 6>{src[1], src[2], src[3], src[4], 0, 0};
    // The total counts the new header in place of the old one: a 107-byte type 0 source gives 107
    // - 7 + 128 = 228.
    bytes out =
        plus3_header(static_cast<uint32_t>(src.size() - header + p3::header_len), type, basic);
    out.insert(out.end(), src.begin() + static_cast<std::ptrdiff_t>(header), src.end());
    return out;
}

bytes data_with_type(std::size_t n, uint32_t seed, uint8_t first) {
    bytes d = sf::pattern(n, seed);
    if (!d.empty()) {
        d[0] = first;
    }
    return d;
}

// Returns an empty vector if the raw copy ends before the directory does, so a comparison fails
// cleanly instead of reading past the end.
bytes raw_directory(const std::string& image, const out_size& size, const testutil::temp_dir& dir) {
    const bytes raw = testutil::read_file(testutil::to_raw(image, dir));
    const std::size_t len = size.dir_entries * quarneld::entry_size;
    if (raw.size() < size.dir_offset + len) {
        return {};
    }
    return bytes(raw.begin() + static_cast<std::ptrdiff_t>(size.dir_offset),
                 raw.begin() + static_cast<std::ptrdiff_t>(size.dir_offset + len));
}

} // namespace e2e
