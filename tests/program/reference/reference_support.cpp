// SPDX-License-Identifier: GPL-3.0-or-later
#include "reference_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>

namespace reftest {

namespace fs = std::filesystem;
using testutil::lines_of;
using testutil::quote;

namespace {

// mtools with its own checks of the boot record left on, and with its listing in a fixed
// format.
constexpr const char* mtools_env = "LC_ALL=C ";

} // namespace

std::string sample_disc() {
    return std::string(QUARNELD_SOURCE_DIR) + "/fixtures/sample/sample.dsk";
}

std::string reference_dir() {
    return std::string(QUARNELD_SOURCE_DIR) + "/fixtures/reference";
}

std::string sample_file(const std::string& name) {
    return std::string(QUARNELD_SOURCE_DIR) + "/fixtures/sample/" + name;
}

void PrintTo(const out_format& f, std::ostream* os) {
    *os << f.name;
}

testutil::run_result work_dir::convert(const std::string& options, const std::string& src,
                                       const std::string& out) const {
    return testutil::run_quarneld(options + " " + quote(src) + " " + quote(out), "", path());
}

std::string write_source(const work_dir& at, const sf::disc& d, const std::string& name) {
    const std::string path = at.file(name);
    EXPECT_EQ(sf::write_image(d, path, "dsk"), DSK_ERR_OK) << path;
    return path;
}

std::vector<dos_listing> mdir(const std::string& raw, std::string* volume_line) {
    const testutil::run_result r =
        testutil::run(std::string(mtools_env) + "timeout 60 mdir -i " + quote(raw) + " ::");
    EXPECT_EQ(r.status, 0) << r.err;
    // "NAME     EXT     12345 2024-02-29   8:07 "
    const std::regex file_line(R"(^(.{8}) (.{3}) +(\d+) (\d{4}-\d\d-\d\d) +(\d+:\d\d) *$)");
    std::vector<dos_listing> out;
    for (const std::string& l : lines_of(r.out)) {
        std::smatch m;
        if (std::regex_match(l, m, file_line)) {
            auto trim = [](std::string s) { return s.erase(s.find_last_not_of(' ') + 1); };
            out.push_back({trim(m[1]), trim(m[2]), std::stoul(m[3]), m[4], m[5]});
        } else if (volume_line != nullptr && l.rfind(" Volume in drive", 0) == 0) {
            *volume_line = l;
        }
    }
    return out;
}

std::optional<bytes> dos_get(const work_dir& at, const std::string& raw, const std::string& name) {
    const std::string dest = at.file("mcopy.out");
    std::error_code ec;
    fs::remove(dest, ec);
    const auto r = at.run(std::string(mtools_env) + "timeout 60 mcopy -n -i " + quote(raw) + " " +
                          quote("::" + name) + " " + quote(dest));
    if (r.status != 0 || !fs::exists(dest)) {
        return std::nullopt;
    }
    return testutil::read_file(dest);
}

namespace {

constexpr std::size_t line_bytes = 16;

void dump_line(std::string& out, int sector, std::size_t offset, const uint8_t* p) {
    char head[16];
    std::snprintf(head, sizeof head, "%4d/%03zx ", sector, offset);
    out += head;
    for (std::size_t i = 0; i < line_bytes; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02x", p[i]);
        out += hex;
        if (i == line_bytes / 2 - 1) {
            out += ' ';
        }
    }
    out += "  |";
    for (std::size_t i = 0; i < line_bytes; ++i) {
        out += (p[i] >= 0x20 && p[i] < 0x7F) ? static_cast<char>(p[i]) : '.';
    }
    out += "|\n";
}

} // namespace

std::string system_area_dump(const bytes& raw, const out_format& f, const std::string& command) {
    constexpr int entries_per_sector = out_sector_bytes / sf::entry_size;
    std::string out = "# " + command + "\n";
    out += "# Logical sectors of 512 bytes, 16 bytes a line: sector (decimal)/offset (hex),\n"
           "# the bytes, the bytes as text. \"*\": more lines equal to the one above.\n";
    for (const area_part& part : f.area) {
        for (int s = part.first; s <= part.last; ++s) {
            const std::size_t at = static_cast<std::size_t>(s) * out_sector_bytes;
            out += "\n== sector " + std::to_string(s) + ": " + part.what;
            if (part.entries) {
                const int first = (s - part.first) * entries_per_sector;
                out += ", entries " + std::to_string(first) + "-" +
                       std::to_string(first + entries_per_sector - 1);
            }
            out += "\n";
            if (raw.size() < at + out_sector_bytes) {
                out += "(beyond the end of the image)\n";
                continue;
            }
            bool squeezing = false;
            for (std::size_t off = 0; off < out_sector_bytes; off += line_bytes) {
                const uint8_t* p = raw.data() + at + off;
                if (off > 0 && std::equal(p, p + line_bytes, p - line_bytes)) {
                    if (!squeezing) {
                        out += "*\n";
                        squeezing = true;
                    }
                    continue;
                }
                squeezing = false;
                dump_line(out, s, off, p);
            }
        }
    }
    return out;
}

std::string text_diff(const std::string& expected, const std::string& actual,
                      const std::string& expected_name, const std::string& actual_name) {
    testutil::temp_dir dir;
    testutil::write_file(dir.file("expected"), bytes(expected.begin(), expected.end()));
    testutil::write_file(dir.file("actual"), bytes(actual.begin(), actual.end()));
    const auto r = testutil::run("diff -u --label " + quote(expected_name) + " --label " +
                                     quote(actual_name) + " expected actual",
                                 dir.path().string());
    return r.out;
}

} // namespace reftest
