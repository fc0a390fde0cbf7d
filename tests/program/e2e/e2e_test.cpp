// SPDX-License-Identifier: GPL-3.0-or-later
// The real quarneld binary as a user runs it: source discs of both layouts and several
// LibDsk image types, every output size, with and without -xlt, read back by cpmtools (and
// by mtools for the DOS overlay); the bundled sample disc; full output discs; reproducible
// images under SOURCE_DATE_EPOCH.

#include "listing_support.h"
#include "program_support.h"

#include "common/errors.h"
#include "cpmdisc/cpmdisc.h"
#include "test_formats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace program;
using testutil::test_format;
namespace fs = std::filesystem;
namespace q = quarneld;
using testutil::quote;

// The output of a run: the option that asks for it and the format it writes; -dos writes
// the 720K disc with its DOS view.
struct output {
    const char* option;
    const testutil::format_facts* format;
    bool dos() const { return std::string_view(option) == "-dos"; }
};
const output size_default{test_format("default").option, &test_format("default")};
const output size_180{test_format("180").option, &test_format("180")};
const output size_720{test_format("720").option, &test_format("720")};
const output size_dos{"-dos", &test_format("720")};

// Test names show the option rather than an address.
void PrintTo(const output* size, std::ostream* os) {
    *os << (size->option[0] == '\0' ? "default" : size->option);
}

std::span<const uint8_t> as_span(const bytes& b) {
    return {b.data(), b.size()};
}

bytes text_bytes(const std::string& s) {
    return bytes(s.begin(), s.end());
}

struct source_file {
    uint8_t user;
    sf::name_bytes name; // as stored on the source disc
    sf::name_bytes out;  // as the output disc must hold it
    bytes data;
};

struct source_disc {
    sf::disc disc;
    std::vector<source_file> files;
    sf::name_bytes label;
};

sf::name_bytes attr(sf::name_bytes n, std::size_t pos) {
    n[pos] |= 0x80;
    return n;
}

// A source disc with a label, several users, multi-extent files, headed and headerless
// files, odd names, an empty file, and one last file that takes every block still free.
source_disc rich_disc(sf::layout lay) {
    source_disc s{sf::make_disc(lay), {}, sf::name11("TESTDISC", "E2E")};
    auto add = [&](uint8_t user, sf::name_bytes name, sf::name_bytes out, bytes data) {
        EXPECT_GE(sf::add_file(s.disc, user, name, as_span(data)), 0);
        s.files.push_back({user, name, out, std::move(data)});
    };
    auto plain = [&](uint8_t user, const char* n, const char* t, bytes data) {
        add(user, sf::name11(n, t), sf::name11(n, t), std::move(data));
    };
    plain(0, "README", "TXT", text_bytes("This disc was made for the whole-run tests.\r\n\x1a"));
    plain(0, "BIG", "DAT", data_with_type(40 * 1024, 1, 'B')); // 2.5 extents
    EXPECT_GE(sf::set_label(s.disc, s.label), 0);
    plain(0, "EXACT", "BIN", data_with_type(16384, 2, 'E')); // one full extent
    plain(1, "PROG", "BAS", data_with_type(1000, 3, 0));     // 7-byte header
    plain(2, "CODE", "BIN", data_with_type(5000, 4, 3));     // 5-byte header
    plain(15, "ARRAY", "DAT", data_with_type(300, 5, 1));
    plain(3, "CHARS", "DAT", data_with_type(6, 6, 2)); // header and one byte
    plain(3, "ONE", "BIN", bytes{0x00});               // too short for its header
    plain(3, "EMPTY", "TXT", {});
    add(7, sf::name11("ab*c?", "txt"), sf::name11("AB_C_", "TXT"), data_with_type(2500, 7, 'x'));
    plain(7, "$$$", "SUB", data_with_type(130, 8, '$'));
    plain(7, "-X#1!", "T-T", data_with_type(129, 9, '-'));
    add(4, attr(sf::name11("ro", "txt"), 8), attr(sf::name11("RO", "TXT"), 8),
        data_with_type(777, 10, 'r'));
    // Every block still free, less a partly used last record.
    const int free_blocks = sf::facts(lay).block_count - s.disc.next_block;
    plain(5, "FILL", "DAT",
          data_with_type(static_cast<std::size_t>(free_blocks) * 1024 - 100, 11, 'F'));
    EXPECT_EQ(s.disc.next_block, sf::facts(lay).block_count); // the last block is in use
    return s;
}

// The lines of `cpmls -F` for each user: "User N" -> the lines of its section.
std::vector<std::pair<int, std::vector<std::string>>> cpmls_sections(const std::string& out) {
    std::vector<std::pair<int, std::vector<std::string>>> sections;
    std::istringstream in(out);
    std::string line;
    const std::string head = "Directory For Drive A:  User ";
    while (std::getline(in, line)) {
        if (line.rfind(head, 0) == 0) {
            sections.emplace_back(std::stoi(line.substr(head.size())), std::vector<std::string>{});
        } else if (!sections.empty()) {
            sections.back().second.push_back(line);
        }
    }
    return sections;
}

// How cpmls -F starts a file's line: the name without attribute bits or blanks, padded to
// eight, a blank, the type without its blanks.
std::string listing_name(const sf::name_bytes& n) {
    std::string name;
    std::string type;
    for (std::size_t i = 0; i < n.size(); ++i) {
        const char c = static_cast<char>(n[i] & 0x7F);
        if (c != ' ') {
            (i < 8 ? name : type) += c;
        }
    }
    name.resize(8, ' ');
    return name + " " + type;
}

// The DOS name of a CP/M file: its name and type bytes without their blanks.
std::string dos_name(const sf::name_bytes& n) {
    std::string name(n.begin(), n.begin() + 8);
    std::string type(n.begin() + 8, n.end());
    name.erase(name.find_last_not_of(' ') + 1);
    type.erase(type.find_last_not_of(' ') + 1);
    return type.empty() ? name : name + "." + type;
}

// The entries of a raw directory whose first byte is the label's.
std::vector<sf::name_bytes> labels_in(const bytes& dir) {
    std::vector<sf::name_bytes> found;
    for (std::size_t e = 0; e + q::entry_size <= dir.size(); e += q::entry_size) {
        if (dir[e + q::entry_at::user] == q::user_label) {
            found.push_back(entry_name(dir.data() + e));
            EXPECT_EQ(dir[e + q::label_at::flags], q::label_flags);
        }
    }
    return found;
}

// Runs the binary in the folder with SOURCE_DATE_EPOCH (and whatever else `env` sets).
std::string run_quarneld(const peer_dir& at, const std::string& env, const std::string& options,
                         const std::string& src, const std::string& out, int* status) {
    const auto r = testutil::run_quarneld(options + " " + quote(src) + " " + quote(out), env,
                                          at.path(), testutil::epoch::inherited);
    *status = r.status;
    return r.err;
}

const std::string fixed_env = std::string("SOURCE_DATE_EPOCH=") + fixed_epoch_text;

// Everything a reader of the output disc can check, for files that should all be there.
void check_output(const peer_dir& at, const std::string& image, const output& size, bool xlt,
                  const std::vector<source_file>& files, const sf::name_bytes& label) {
    EXPECT_EQ(at.fsck(image, size.format->diskdef), "");

    const auto ls =
        at.run(std::string("cpmls -F -f ") + size.format->diskdef + " -T dsk " + quote(image));
    EXPECT_EQ(ls.status, 0) << ls.err;
    const auto sections = cpmls_sections(ls.out);
    char found[32];
    std::snprintf(found, sizeof found, "Files Found = %4zu", files.size());
    EXPECT_NE(ls.out.find(found), std::string::npos) << ls.out;

    for (const source_file& f : files) {
        const std::string cpm = cpm_name(f.user, f.out);
        SCOPED_TRACE(cpm);
        // Listed under its user with its stamps, or with none on a disc without them.
        bool listed = false;
        for (const auto& [user, lines] : sections) {
            for (const std::string& line : lines) {
                if (user != f.user || line.rfind(listing_name(f.out), 0) != 0) {
                    continue;
                }
                listed = true;
                const std::size_t tail = line.find("None");
                ASSERT_NE(tail, std::string::npos) << line;
                std::string stamps = line.substr(tail + 4);
                stamps.erase(0, stamps.find_first_not_of(' '));
                stamps.erase(stamps.find_last_not_of(' ') + 1);
                EXPECT_EQ(stamps, size.format->stamps ? fixed_epoch_listing : "") << line;
            }
        }
        EXPECT_TRUE(listed) << ls.out;

        const auto got = at.cpm_get(image, size.format->diskdef, cpm);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, xlt ? expected_xlt(f.data) : f.data);
    }

    const bytes dir = raw_directory(image, *size.format, at.dir());
    ASSERT_FALSE(dir.empty());
    const std::vector<sf::name_bytes> labels = labels_in(dir);
    if (size.format->stamps) {
        EXPECT_EQ(labels, std::vector<sf::name_bytes>{label});
    } else {
        EXPECT_TRUE(labels.empty());
    }
}

// With the DOS overlay, mtools reads the same bytes as cpmtools for every file.
void check_dos_side(const peer_dir& at, const std::string& image, const output& size,
                    const std::vector<source_file>& files, const sf::name_bytes& label) {
    const std::string raw = testutil::to_raw(image, at.dir());
    const auto dir = at.run("mdir -i " + quote(raw) + " ::");
    EXPECT_EQ(dir.status, 0) << dir.err;
    const std::string label_text(label.begin(), label.end());
    EXPECT_NE(dir.out.find(" Volume in drive : is " + label_text), std::string::npos) << dir.out;
    const std::string folder = at.file("dos-files");
    fs::create_directory(folder);
    const auto all = at.run("mcopy -n -i " + quote(raw) + " '::*' " + quote(folder));
    EXPECT_EQ(all.status, 0) << all.err;
    std::vector<bytes> dos_contents;
    for (const auto& entry : fs::directory_iterator(folder)) {
        dos_contents.push_back(testutil::read_file(entry.path().string()));
    }
    std::vector<bytes> cpm_contents;
    for (const source_file& f : files) {
        const auto cpm = at.cpm_get(image, size.format->diskdef, cpm_name(f.user, f.out));
        ASSERT_TRUE(cpm.has_value());
        cpm_contents.push_back(*cpm);
        // By name, where the name is plain ASCII; mtools shows attribute bits as other
        // characters.
        if (std::all_of(f.out.begin(), f.out.end(), [](uint8_t b) { return b < 0x80; })) {
            const std::string name = dos_name(f.out);
            const std::string dest = at.file("mcopy.out");
            std::error_code ec;
            fs::remove(dest, ec);
            const auto one =
                at.run("mcopy -n -i " + quote(raw) + " " + quote("::" + name) + " " + quote(dest));
            EXPECT_EQ(one.status, 0) << name << " " << one.err;
            EXPECT_EQ(testutil::read_file(dest), *cpm) << name;
        }
    }
    // Every file, attribute names included, has its DOS twin.
    std::sort(dos_contents.begin(), dos_contents.end());
    std::sort(cpm_contents.begin(), cpm_contents.end());
    EXPECT_EQ(dos_contents, cpm_contents);
}

// ---------------------------------------------------------------------------------------
// Every layout, image type, output size, with and without -xlt

struct run_case {
    sf::layout lay;
    const char* type; // LibDsk type of the source image
    const output* size;
    bool xlt;
};

std::string run_name(const run_case& c) {
    std::string n = c.lay == sf::layout::cpm ? "cpm_" : "standard_";
    n += c.type;
    n += std::string("_") + (c.size->option[0] == '\0' ? "default" : c.size->option + 1);
    return n + (c.xlt ? "_xlt" : "");
}

void PrintTo(const run_case& c, std::ostream* os) {
    *os << run_name(c);
}

std::vector<run_case> all_run_cases() {
    std::vector<run_case> cases;
    for (sf::layout lay : {sf::layout::standard, sf::layout::cpm}) {
        for (const char* type : {"raw", "dsk", "edsk"}) {
            for (const output* size : {&size_default, &size_180, &size_720, &size_dos}) {
                for (bool xlt : {false, true}) {
                    cases.push_back({lay, type, size, xlt});
                }
            }
        }
    }
    return cases;
}

class E2eWholeRun : public testing::TestWithParam<run_case> {};

TEST_P(E2eWholeRun, EveryFileReadsBackThroughThePeers) {
    const auto& [lay, type, size, xlt] = GetParam();
    const source_disc s = rich_disc(lay);
    ASSERT_FALSE(HasFailure());
    peer_dir at;
    const std::string src = at.file(std::string("src.") + type);
    ASSERT_EQ(sf::write_image(s.disc, src, type), DSK_ERR_OK);
    const bytes before = testutil::read_file(src);

    std::string options = size->option;
    if (lay == sf::layout::cpm) {
        options += " -cpm";
    }
    if (xlt) {
        options += " -xlt";
    }
    int status = -1;
    const std::string err = run_quarneld(at, fixed_env, options, src, "out.dsk", &status);
    ASSERT_EQ(status, 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(testutil::read_file(src), before); // the source is only read

    check_output(at, at.file("out.dsk"), *size, xlt, s.files, s.label);
    if (size->dos()) {
        check_dos_side(at, at.file("out.dsk"), *size, s.files, s.label);
    }
}

INSTANTIATE_TEST_SUITE_P(Matrix, E2eWholeRun, testing::ValuesIn(all_run_cases()),
                         [](const testing::TestParamInfo<run_case>& p) {
                             return run_name(p.param);
                         });

// The wrong layout option reads another track as the directory: nothing of the disc's
// files comes across, so the layouts really differ.
TEST(E2eWholeRunLayout, LayoutOptionSelectsTheDirectoryTrack) {
    const source_disc s = rich_disc(sf::layout::cpm);
    peer_dir at;
    ASSERT_EQ(sf::write_image(s.disc, at.file("src.dsk"), "dsk"), DSK_ERR_OK);
    int status = -1;
    run_quarneld(at, fixed_env, "", "src.dsk", "out.dsk", &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(at.cpm_get("out.dsk", size_default.format->diskdef, "0:readme.txt"), std::nullopt);
}

// ---------------------------------------------------------------------------------------
// The bundled sample disc

struct sample_entry {
    int user;
    std::string cpm; // NAME.TYP
    std::string host;
};

std::vector<sample_entry> sample_files(std::string& label) {
    std::vector<sample_entry> files;
    std::ifstream in(std::string(QUARNELD_SOURCE_DIR) + "/fixtures/sample/sample.desc");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string what;
        words >> what;
        if (what == "file") {
            sample_entry e;
            words >> e.user >> e.cpm >> e.host;
            files.push_back(e);
        } else if (what == "label") {
            words >> label;
        }
    }
    return files;
}

class E2eSampleDisc : public testing::TestWithParam<const output*> {};

TEST_P(E2eSampleDisc, ConvertsAndReadsBack) {
    const output& size = *GetParam();
    std::string label;
    const std::vector<sample_entry> files = sample_files(label);
    ASSERT_FALSE(files.empty());
    peer_dir at;
    int status = -1;
    const std::string err = run_quarneld(
        at, fixed_env, size.option,
        std::string(QUARNELD_SOURCE_DIR) + "/fixtures/sample/sample.dsk", "out.dsk", &status);
    ASSERT_EQ(status, 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(at.fsck("out.dsk", size.format->diskdef), "");
    for (const sample_entry& f : files) {
        SCOPED_TRACE(f.cpm);
        std::string lower = f.cpm;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](char c) { return static_cast<char>(std::tolower(c)); });
        const auto got =
            at.cpm_get("out.dsk", size.format->diskdef, std::to_string(f.user) + ":" + lower);
        EXPECT_EQ(got, testutil::read_file(std::string(QUARNELD_SOURCE_DIR) + "/fixtures/sample/" +
                                           f.host));
    }
    const std::vector<sf::name_bytes> labels =
        labels_in(raw_directory(at.file("out.dsk"), *size.format, at.dir()));
    if (size.format->stamps) {
        ASSERT_EQ(labels.size(), 1u);
        EXPECT_EQ(std::string(labels[0].begin(), labels[0].end()).substr(0, label.size()), label);
    } else {
        EXPECT_TRUE(labels.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, E2eSampleDisc,
                         testing::Values(&size_default, &size_180, &size_720, &size_dos),
                         [](const testing::TestParamInfo<const output*>& p) {
                             return std::string(p.param->option[0] == '\0' ? "default"
                                                                           : p.param->option + 1);
                         });

// ---------------------------------------------------------------------------------------
// A source disc that cpmtools wrote

// The source format takes a file's last-record byte count from S1 of its first entry;
// cpmtools keeps it in the last. So a file of one extent comes across exactly, and a file of
// more than one is rounded up to whole 128-byte records (what the manual page says).
TEST(E2eCpmtoolsSource, OneExtentExactLongerRoundedToWholeRecords) {
    struct length_case {
        const char* name;
        std::size_t length;
        std::size_t expected;
    };
    const length_case cases[] = {
        {"one.dat", 1, 1},           {"small.dat", 300, 300},   {"full.dat", 16384, 16384},
        {"over.dat", 16385, 16512},  {"mid.dat", 20000, 20096}, {"even.dat", 32768, 32768},
        {"three.dat", 40000, 40064},
    };
    peer_dir at;
    listing::add_source_diskdefs(at);
    std::vector<listing::host_file> files;
    uint32_t seed = 1;
    for (const length_case& c : cases) {
        files.push_back({0, c.name, data_with_type(c.length, seed++, 'Q')});
    }
    ASSERT_EQ(listing::cpmtools_disc(at, false, files, "src.img"), at.file("src.img"));

    // cpmtools writes a plain image: named as raw, so that LibDsk's type detection (whose IMD
    // probe leaks on some raw images, which a sanitized build reports) is not asked.
    int status = -1;
    const std::string err =
        run_quarneld(at, fixed_env, "-itype raw", "src.img", "out.dsk", &status);
    ASSERT_EQ(status, 0) << err;
    EXPECT_EQ(err, "");
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto got = at.cpm_get("out.dsk", size_default.format->diskdef, "0:" + files[i].name);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->size(), cases[i].expected);
        const bytes& original = files[i].data;
        ASSERT_GE(got->size(), original.size());
        EXPECT_TRUE(std::equal(original.begin(), original.end(), got->begin()));
    }
}

// ---------------------------------------------------------------------------------------
// Output discs that fill up

// The default output has 175 blocks of 1K, 6 of them the directory: 169 for data. With -xlt
// a 1024-byte type-0 file becomes 1145 bytes, two blocks: 84 such files fit, the 85th gets
// the last block and finds none for its rest, and every later one fails at its first block.
TEST(E2eFullOutput, DiskFullWithXltReportsEachFileAndKeepsTheRest) {
    constexpr int files = 127;
    constexpr int fitting = 84;
    sf::disc d = sf::make_disc(sf::layout::standard);
    std::vector<source_file> sources;
    for (int i = 1; i <= files; ++i) {
        char name[9];
        std::snprintf(name, sizeof name, "F%03d", i);
        bytes data = data_with_type(1024, static_cast<uint32_t>(100 + i), 0);
        ASSERT_GE(sf::add_file(d, 0, name, "BIN", as_span(data)), 0) << name;
        sources.push_back({0, sf::name11(name, "BIN"), sf::name11(name, "BIN"), data});
    }
    peer_dir at;
    ASSERT_EQ(sf::write_image(d, at.file("src.dsk")), DSK_ERR_OK);
    int status = -1;
    const std::string err = run_quarneld(at, fixed_env, "-xlt", "src.dsk", "out.dsk", &status);
    EXPECT_EQ(status, 0);
    std::string expected_err;
    for (int i = fitting + 1; i <= files; ++i) {
        char line[80];
        std::snprintf(line, sizeof line, "Failed to convert file: <0>F%03d    .BIN (Disk full.)\n",
                      i);
        expected_err += line;
    }
    EXPECT_EQ(err, expected_err);
    EXPECT_EQ(at.fsck("out.dsk", size_default.format->diskdef), "");
    for (int i = 0; i < fitting; ++i) {
        EXPECT_EQ(at.cpm_get("out.dsk", size_default.format->diskdef, cpm_name(0, sources[i].name)),
                  expected_xlt(sources[i].data))
            << i + 1;
    }
    // The 85th had its first block written before the disc was full, the later ones none:
    // no file that failed is on the disc, not as a part and not as an empty file.
    for (int i = fitting; i < files; ++i) {
        EXPECT_EQ(at.cpm_get("out.dsk", size_default.format->diskdef, cpm_name(0, sources[i].name)),
                  std::nullopt)
            << i + 1;
    }
    const testutil::run_result ls =
        at.run("cpmls -f " + std::string(size_default.format->diskdef) + " -T dsk out.dsk");
    EXPECT_EQ(std::count(ls.out.begin(), ls.out.end(), '\n'), fitting + 1) << ls.out;
}

// The 180K disc has 64 directory entries: files after the 64th find no entry.
TEST(E2eFullOutput, DirectoryFullOn180kReportsEachLaterFile) {
    constexpr int files = 70;
    sf::disc d = sf::make_disc(sf::layout::cpm);
    std::vector<bytes> data;
    for (int i = 0; i < files; ++i) {
        char name[9];
        std::snprintf(name, sizeof name, "D%02d", i);
        data.push_back(sf::pattern(200 + static_cast<std::size_t>(i), static_cast<uint32_t>(i)));
        ASSERT_GE(sf::add_file(d, static_cast<uint8_t>(i % 3), name, "TXT", as_span(data.back())),
                  0);
    }
    peer_dir at;
    ASSERT_EQ(sf::write_image(d, at.file("src.dsk"), "edsk"), DSK_ERR_OK);
    int status = -1;
    const std::string err = run_quarneld(at, fixed_env, "-180 -cpm", "src.dsk", "out.dsk", &status);
    EXPECT_EQ(status, 0);
    std::string expected_err;
    for (int i = 64; i < files; ++i) {
        char line[80];
        std::snprintf(line, sizeof line,
                      "Failed to convert file: <%d>D%02d     .TXT (Directory full.)\n", i % 3, i);
        expected_err += line;
    }
    EXPECT_EQ(err, expected_err);
    EXPECT_EQ(at.fsck("out.dsk", size_180.format->diskdef), "");
    for (int i = 0; i < 64; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "%d:d%02d.txt", i % 3, i);
        EXPECT_EQ(at.cpm_get("out.dsk", size_180.format->diskdef, name),
                  data[static_cast<std::size_t>(i)])
            << name;
    }
}

// ---------------------------------------------------------------------------------------
// SOURCE_DATE_EPOCH

TEST(E2eReproducible, SameMomentGivesByteIdenticalImages) {
    const source_disc s = rich_disc(sf::layout::standard);
    peer_dir at;
    ASSERT_EQ(sf::write_image(s.disc, at.file("src.dsk"), "dsk"), DSK_ERR_OK);
    struct reproducible_case {
        const char* options;
        bool stamps;
    };
    for (const reproducible_case& c :
         {reproducible_case{"", true}, reproducible_case{"-dos -xlt", true},
          reproducible_case{"-180 -xlt", false}}) {
        SCOPED_TRACE(c.options);
        int status = -1;
        run_quarneld(at, fixed_env, c.options, "src.dsk", "a.dsk", &status);
        ASSERT_EQ(status, 0);
        // In another time zone the stamps stay the same: the moment is broken down in UTC.
        run_quarneld(at, fixed_env + " TZ=XST-11", c.options, "src.dsk", "b.dsk", &status);
        ASSERT_EQ(status, 0);
        const bytes a = testutil::read_file(at.file("a.dsk"));
        EXPECT_FALSE(a.empty());
        EXPECT_EQ(a, testutil::read_file(at.file("b.dsk")));
        // Another moment gives another image where the disc keeps stamps, and the same image
        // where it keeps none.
        run_quarneld(at, "SOURCE_DATE_EPOCH=1000000000", c.options, "src.dsk", "c.dsk", &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(a != testutil::read_file(at.file("c.dsk")), c.stamps);
    }
}

} // namespace
