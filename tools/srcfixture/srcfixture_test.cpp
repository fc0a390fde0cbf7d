// SPDX-License-Identifier: GPL-3.0-or-later
// Tests for the source-disc fixture builder. Placement is checked against offsets worked out
// here from the layout facts, and against cpmtools and the LibDsk utilities reading what the
// builder wrote, never against the builder's own placement code.

#include "srcfixture.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace sf = srcfixture;

// ---------------------------------------------------------------------------------------------
// LibDsk failure injection: the test binary links with --wrap for these calls, and the
// wrappers pass through to the real library unless a test asks for a failure.

namespace {
// One global instance steers the three wrappers below. Assigning a new value to it sets the
// failure wanted and returns both counters to 0, so a test arms and disarms injection with plain
// assignments.
struct injection {
    int fail_pwrite_at = -1; // fail the Nth dsk_pwrite (0-based), -1 = never
    // This is matched against the cylinder number, not a call count. The builder formats cylinders
    // 0 to 39, so -1 matches none of them.
    int fail_apform_cyl = -1;
    bool fail_close = false;
    // Returned by whichever wrapper is told to fail. Tests pick a code they can then look for in
    // write_image's result.
    dsk_err_t code = DSK_ERR_DATAERR;
    int pwrites = 0;
    // Counts the dsk_close calls that reach the wrapper since the last reset, from test helpers as
    // well as from the builder, so reset it right before the call being measured.
    int closes = 0;
};
injection inject;
} // namespace

extern "C" {
// The linker's --wrap option sends undefined references to a wrapped function to its __wrap_ name
// and resolves the __real_ name to the library's own function. C linkage is required, because the
// linker matches these names exactly and C++ mangling would change them.
dsk_err_t __real_dsk_pwrite(DSK_PDRIVER, const DSK_GEOMETRY*, const void*, dsk_pcyl_t, dsk_phead_t,
                            dsk_psect_t);
dsk_err_t __real_dsk_apform(DSK_PDRIVER, DSK_GEOMETRY*, dsk_pcyl_t, dsk_phead_t, unsigned char);
dsk_err_t __real_dsk_close(DSK_PDRIVER*);

dsk_err_t __wrap_dsk_pwrite(DSK_PDRIVER self, const DSK_GEOMETRY* g, const void* buf, dsk_pcyl_t c,
                            dsk_phead_t h, dsk_psect_t s) {
    // The post-increment compares the number of earlier calls, which makes the setting 0-based,
    // and it counts the failing call too. With 300 the call for cylinder 18, sector 12 fails,
    // since 18 * 16 + 12 = 300.
    if (inject.pwrites++ == inject.fail_pwrite_at) {
        return inject.code;
    }
    return __real_dsk_pwrite(self, g, buf, c, h, s);
}

dsk_err_t __wrap_dsk_apform(DSK_PDRIVER self, DSK_GEOMETRY* g, dsk_pcyl_t c, dsk_phead_t h,
                            unsigned char filler) {
    // The cast makes this a signed comparison, so that the -1 default is compared as a plain
    // negative number.
    if (static_cast<int>(c) == inject.fail_apform_cyl) {
        return inject.code;
    }
    return __real_dsk_apform(self, g, c, h, filler);
}

dsk_err_t __wrap_dsk_close(DSK_PDRIVER* self) {
    ++inject.closes;
    // The real close runs even when a failure is wanted, so the driver is still released. Just the
    // reported result is replaced.
    const dsk_err_t real = __real_dsk_close(self);
    return inject.fail_close ? inject.code : real;
}
}

namespace {

// ---------------------------------------------------------------------------------------------
// The source disc's layout, written out here on its own.

constexpr int k_sectors = 16;
constexpr int k_secsize = 256;
// 40 cylinders * 16 sectors * 256 bytes.
constexpr std::size_t k_image = 163840;

// Directory entry fields, written out again here.
constexpr int k_user = 0;
constexpr int k_name = 1; // 8 + 3 bytes
// One past the last type byte, so it serves as an end iterator for the name. It also ends the run
// of bytes (user, name, type) by which read_file_back tells files apart.
constexpr int k_name_end = 12;
constexpr int k_ex = 12;
constexpr int k_s1 = 13;
constexpr int k_s2 = 14;
constexpr int k_rc = 15;
constexpr int k_al = 16;

// The expected facts of one layout, as literals and not taken from sf::facts, so that a wrong
// number in the builder shows up as a mismatch. A deliberate layout change has to be made in both
// places.
struct layout_case {
    sf::layout lay;
    const char* name;
    int dir_cyl;
    int skew;
    int block0; // logical sector of block 0
    int blocks;
};
// Both layouts fill the disc to its last sector: 64 + 144 * 4 and 32 + 152 * 4 both come to 640
// logical sectors, which is 40 * 16.
constexpr layout_case k_standard{sf::layout::standard, "standard", 4, 7, 64, 144};
constexpr layout_case k_cpm{sf::layout::cpm, "cpm", 2, 5, 32, 152};

// Cylinder 5, sector 12 is sector 92 of the image, so it begins at byte 92 * 256 = 23552. This
// holds for images without a header.
std::size_t phys_offset(int cyl, int phys) {
    return static_cast<std::size_t>(cyl * k_sectors + phys) * k_secsize;
}

// The quotient picks the cylinder and the remainder is the index that the skew spreads round the
// track. For the cpm layout, logical sector 636 is index 12 of cylinder 39, and 5 * 12 % 16 = 12,
// so it lies in physical sector 12.
std::size_t logical_offset(const layout_case& lc, int logical) {
    return phys_offset(logical / k_sectors, (lc.skew * (logical % k_sectors)) % k_sectors);
}

// Offset of 256-byte piece k (0..3) of block b.
std::size_t block_offset(const layout_case& lc, int b, int k) {
    // Standard block 143, piece 3 is logical sector 64 + 572 + 3 = 639, the last on the disc:
    // cylinder 39, index 15, physical sector 7 * 15 % 16 = 9.
    return logical_offset(lc, lc.block0 + 4 * b + k);
}

// Read-back uses its own geometry instead of calling sf::geometry, so a changed value in the
// builder does not change the reading side along with it. Sector numbers start at 0 (dg_secbase),
// which lets the loops pass their index straight to LibDsk.
DSK_GEOMETRY test_geometry() {
    DSK_GEOMETRY g{};
    g.dg_sidedness = SIDES_ALT;
    g.dg_cylinders = 40;
    g.dg_heads = 1;
    g.dg_sectors = 16;
    g.dg_secbase = 0;
    g.dg_secsize = 256;
    g.dg_datarate = RATE_SD;
    g.dg_rwgap = 12;
    g.dg_fmtgap = 23;
    g.dg_fm = 0;
    g.dg_nomulti = 1;
    g.dg_noskip = 1;
    return g;
}

// ---------------------------------------------------------------------------------------------
// Helpers.

struct temp_dir {
    fs::path path;
    temp_dir() {
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // string. If it fails, path stays empty.
        std::string tmpl = (fs::temp_directory_path() / "srcfixture_test.XXXXXX").string();
        if (mkdtemp(tmpl.data()) != nullptr) {
            path = tmpl;
        }
    }
    ~temp_dir() {
        // The error_code overload reports filesystem errors through ec instead of throwing, which
        // matters because an exception leaving a destructor ends the program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    // Gives a std::string, not an fs::path, so the result can go directly to the builder, to
    // LibDsk and into shell command text. Where a real path is wanted, tests use the path member.
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// A file that cannot be opened gives an empty vector and no error, so a size check is what tells a
// missing image from a wrong one. Binary mode keeps the bytes as they are on every platform.
std::vector<uint8_t> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces an existing file. Empty data still creates the file, with length 0, which the
// description test uses for its empty input.
void spill(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

void spill_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// std::system returns a wait status, not an exit code, so it is decoded here. A command killed by
// a signal, or a shell that could not be started, gives -1, which cannot be mistaken for the exit
// codes 0 and 1 that the tests expect.
int run(const std::string& cmd) {
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The view made from a string literal ends at its first NUL, so contents holding a zero byte need
// a vector instead.
std::vector<uint8_t> bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

// Reads every physical sector of an image through LibDsk, in physical order.
std::vector<uint8_t> read_back(const std::string& path, const char* type, const char* comp) {
    DSK_PDRIVER drv = nullptr;
    if (dsk_open(&drv, path.c_str(), type, comp) != DSK_ERR_OK) {
        // ASSERT_ macros contain a bare return and cannot be used in a function that returns a
        // value. The failure is recorded here and the empty result makes the caller's comparison
        // or size check fail as well.
        ADD_FAILURE() << "dsk_open failed on " << path;
        return {};
    }
    const DSK_GEOMETRY g = test_geometry();
    std::vector<uint8_t> img(k_image);
    for (int c = 0; c < 40; ++c) {
        for (int p = 0; p < k_sectors; ++p) {
            const dsk_err_t err =
                dsk_pread(drv, &g, img.data() + phys_offset(c, p), static_cast<dsk_pcyl_t>(c), 0,
                          static_cast<dsk_psect_t>(p));
            if (err != DSK_ERR_OK) {
                // A bad sector is recorded and reading goes on, so one run names all the sectors
                // that fail and the driver still reaches dsk_close below.
                ADD_FAILURE() << "dsk_pread " << c << "/" << p << ": " << dsk_strerror(err);
            }
        }
    }
    dsk_close(&drv);
    return img;
}

// A file as the converter's stream reads it back from a raw image: all entries with the same
// bytes 0..11 as entry `first`, their blocks in EX order, length from RC and the first S1.
std::vector<uint8_t> read_file_back(const layout_case& lc, const std::vector<uint8_t>& img,
                                    int first) {
    // The directory is scattered by the skew like any other data, so each byte is looked up by
    // itself. For entry 10, offset 12, pos is 332: piece 1 of the directory, byte 76, which the
    // standard layout keeps in cylinder 4, physical sector 7.
    auto dir_byte = [&](int entry, int off) {
        const int pos = entry * 32 + off;
        return img[logical_offset(lc, lc.block0 + pos / k_secsize) + pos % k_secsize];
    };
    // The user number is part of the comparison, so equal names under two users are two files.
    // Attribute bits in the name bytes count too.
    auto same_file = [&](int e) {
        for (int i = k_user; i < k_name_end; ++i) {
            if (dir_byte(e, i) != dir_byte(first, i)) {
                return false;
            }
        }
        return true;
    };
    std::vector<std::pair<int, int>> extents; // (EX, entry)
    for (int e = 0; e < 128; ++e) {
        if (same_file(e)) {
            extents.emplace_back(dir_byte(e, k_ex), e);
        }
    }
    // Pairs sort by EX first, so the data comes out in file order even if the entries stand in
    // another order in the directory.
    std::sort(extents.begin(), extents.end());
    std::vector<uint8_t> out;
    std::size_t records = 0;
    for (const auto& [ex, e] : extents) {
        records += dir_byte(e, k_rc);
        for (int s = 0; s < 16; ++s) {
            const int b = dir_byte(e, k_al + s);
            for (int k = 0; k < 4; ++k) {
                if (b == 0) {
                    // An empty slot adds 1024 zero bytes instead of being skipped, which keeps
                    // later blocks at their right offset in a file with holes. Unused slots after
                    // the end of the file add zeros as well, and the final resize cuts them off.
                    out.insert(out.end(), k_secsize, 0);
                } else {
                    const auto at = img.begin() + static_cast<long>(block_offset(lc, b, k));
                    out.insert(out.end(), at, at + k_secsize);
                }
            }
        }
    }
    // For 40000 bytes the RC values 128, 128 and 57 give 313 records, or 40064 bytes. The first
    // entry's S1 is 64, so the last record counts 64 bytes instead of 128: 40064 - 128 + 64 =
    // 40000.
    std::size_t len = records * 128;
    const int s1 = dir_byte(first, k_s1) & 0x7F;
    if (s1 != 0) {
        len = len - 128 + static_cast<std::size_t>(s1);
    }
    // The minimum lets resize shorten the data but not extend it, so an RC that claims more than
    // the blocks hold shows as a short file and not as invented zeros.
    out.resize(std::min(len, out.size()));
    return out;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// layout_case. Without it a parameter would be printed as raw bytes.
void PrintTo(const layout_case& lc, std::ostream* os) {
    *os << lc.name;
}

class layouts : public ::testing::TestWithParam<layout_case> {};

// The name function makes test names end in the layout's name instead of an index. GoogleTest
// accepts just letters, digits and underscores there, which limits what layout_case::name may
// hold.
INSTANTIATE_TEST_SUITE_P(both, layouts, ::testing::Values(k_standard, k_cpm),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------------
// Placement.

struct placement_case {
    layout_case lc;
    int block; // 0 = the directory's first block
    int cyl;
    // Physical sectors of pieces 0 to 3. Standard block 5 begins at logical sector 64 + 5 * 4 =
    // 84, which is index 4 of cylinder 5. Indexes 4 to 7 times 7, modulo 16, give 12, 3, 10 and 1.
    std::array<int, 4> phys;
};

// Worked by hand from the layout facts.
const placement_case k_placements[] = {
    {k_standard, 0, 4, {0, 7, 14, 5}},  {k_standard, 4, 5, {0, 7, 14, 5}},
    {k_standard, 5, 5, {12, 3, 10, 1}}, {k_standard, 143, 39, {4, 11, 2, 9}},
    {k_cpm, 0, 2, {0, 5, 10, 15}},      {k_cpm, 5, 3, {4, 9, 14, 3}},
    {k_cpm, 151, 39, {12, 1, 6, 11}},
};

TEST(placement, worked_examples_land_at_their_raw_offsets) {
    temp_dir tmp;
    for (const auto& pc : k_placements) {
        SCOPED_TRACE(std::string(pc.lc.name) + " block " + std::to_string(pc.block));
        sf::disc d = sf::make_disc(pc.lc.lay);
        std::vector<uint8_t> data(1024);
        for (int k = 0; k < 4; ++k) {
            // The pieces hold 0x11, 0x22, 0x33 and 0x44. Different values reveal swapped pieces,
            // and none equals the 0xE5 filler, so a piece that was not written is noticed too.
            std::fill_n(data.begin() + k * 256, 256, static_cast<uint8_t>(0x11 * (k + 1)));
        }
        if (pc.block == 0) {
            // set_block refuses blocks 0 to 3, so the directory's first block is filled through
            // the dir array, whose first 1024 bytes are block 0.
            std::copy(data.begin(), data.end(), d.dir.begin());
        } else {
            ASSERT_EQ(sf::set_block(d, pc.block, data), 0);
        }
        const std::string img_path = tmp / "place.img";
        // A raw image has no header, so an offset in the file is the same as an offset in physical
        // sector order.
        ASSERT_EQ(sf::write_image(d, img_path, "raw"), DSK_ERR_OK);
        const std::vector<uint8_t> img = slurp(img_path);
        ASSERT_EQ(img.size(), k_image);
        for (int k = 0; k < 4; ++k) {
            const auto at = img.begin() + static_cast<long>(phys_offset(pc.cyl, pc.phys[k]));
            EXPECT_TRUE(std::all_of(at, at + 256, [&](uint8_t b) { return b == 0x11 * (k + 1); }))
                << "piece " << k << " not at cylinder " << pc.cyl << " sector " << pc.phys[k];
        }
    }
}

TEST(placement, block_and_directory_places_are_the_worked_examples) {
    for (const auto& pc : k_placements) {
        SCOPED_TRACE(std::string(pc.lc.name) + " block " + std::to_string(pc.block));
        for (int k = 0; k < 4; ++k) {
            // Checks the placement functions directly, without an image, so that a failure here
            // separates wrong arithmetic from wrong writing.
            EXPECT_EQ(sf::block_place(pc.lc.lay, pc.block, k), (sf::place{pc.cyl, pc.phys[k]}));
            if (pc.block == 0) {
                EXPECT_EQ(sf::dir_place(pc.lc.lay, k), (sf::place{pc.cyl, pc.phys[k]}));
            }
        }
    }
    // The rest of the directory track: sector index i is physical sector (skew * i) % 16.
    for (const layout_case& lc : {k_standard, k_cpm}) {
        for (int i = 0; i < k_sectors; ++i) {
            EXPECT_EQ(sf::dir_place(lc.lay, i), (sf::place{lc.dir_cyl, (lc.skew * i) % k_sectors}))
                << lc.name << " index " << i;
        }
    }
}

TEST_P(layouts, physical_image_is_what_a_raw_image_holds) {
    const layout_case lc = GetParam();
    sf::disc d = sf::make_disc(lc.lay);
    // These bytes are not meaningful directory entries. That does no harm, because building the
    // image copies the directory without interpreting it, and set_block does not look at it
    // either.
    const std::vector<uint8_t> dir = sf::pattern(4096, 7);
    std::copy(dir.begin(), dir.end(), d.dir.begin());
    ASSERT_EQ(sf::set_block(d, 9, sf::pattern(1024, 9)), 0);
    ASSERT_EQ(sf::set_sector(d, 0, 3, sf::pattern(256, 3)), 0);
    temp_dir tmp;
    ASSERT_EQ(sf::write_image(d, tmp / "p.img", "raw"), DSK_ERR_OK);
    EXPECT_EQ(sf::physical_image(d), slurp(tmp / "p.img"));
}

TEST_P(layouts, every_sector_of_a_full_disc_is_where_the_layout_puts_it) {
    const layout_case lc = GetParam();
    sf::disc d = sf::make_disc(lc.lay);
    const std::vector<uint8_t> dir = sf::pattern(4096, 99);
    std::copy(dir.begin(), dir.end(), d.dir.begin());
    std::vector<std::vector<uint8_t>> blocks(static_cast<std::size_t>(lc.blocks));
    // Blocks 0 to 3 stay empty in this table because they are the directory; the expected image
    // takes them from dir instead.
    for (int b = 4; b < lc.blocks; ++b) {
        blocks[static_cast<std::size_t>(b)] = sf::pattern(1024, static_cast<uint32_t>(b));
        ASSERT_EQ(sf::set_block(d, b, blocks[static_cast<std::size_t>(b)]), 0);
    }
    temp_dir tmp;
    ASSERT_EQ(sf::write_image(d, tmp / "full.img", "raw"), DSK_ERR_OK);
    const std::vector<uint8_t> img = slurp(tmp / "full.img");
    ASSERT_EQ(img.size(), k_image);

    std::vector<uint8_t> expect(k_image, 0xE5); // system tracks stay formatted
    for (int b = 0; b < lc.blocks; ++b) {
        for (int k = 0; k < 4; ++k) {
            // dir is in logical order, so piece k of directory block b starts at byte (b * 4 + k)
            // * 256. Block 2, piece 1 is at byte 2304.
            const uint8_t* src = b < 4 ? dir.data() + (b * 4 + k) * 256
                                       : blocks[static_cast<std::size_t>(b)].data() + k * 256;
            std::copy_n(src, 256, expect.begin() + static_cast<long>(block_offset(lc, b, k)));
        }
    }
    // Comparing one sector at a time lets the message name the cylinder and physical sector of the
    // first difference, which a comparison of the whole image would not.
    for (std::size_t s = 0; s < k_image / 256; ++s) {
        ASSERT_TRUE(std::equal(img.begin() + static_cast<long>(s * 256),
                               img.begin() + static_cast<long>(s * 256 + 256),
                               expect.begin() + static_cast<long>(s * 256)))
            << "cylinder " << s / 16 << " physical sector " << s % 16;
    }
}

TEST(placement, empty_disc_is_all_formatted_filler) {
    temp_dir tmp;
    ASSERT_EQ(sf::write_image(sf::make_disc(sf::layout::standard), tmp / "e.img", "raw"), 0);
    const std::vector<uint8_t> img = slurp(tmp / "e.img");
    ASSERT_EQ(img.size(), k_image);
    EXPECT_TRUE(std::all_of(img.begin(), img.end(), [](uint8_t b) { return b == 0xE5; }));
}

TEST(placement, sector_override_wins_over_directory_and_reaches_system_tracks) {
    sf::disc d = sf::make_disc(sf::layout::standard);
    ASSERT_EQ(sf::add_file(d, 0, "A", "B", sf::pattern(100, 1)), 0);
    ASSERT_EQ(sf::set_sector(d, 0, 3, bytes_of("BOOT")), 0);
    // Index 0 is physical sector 0 whatever the skew, so this override lands on the sector that
    // holds the entry written for file A and has to replace it.
    ASSERT_EQ(sf::set_sector(d, 4, 0, bytes_of("SMASHED")), 0); // first directory sector
    EXPECT_EQ(sf::set_sector(d, 40, 0, bytes_of("x")), sf::err_bad_index);
    EXPECT_EQ(sf::set_sector(d, 0, 16, bytes_of("x")), sf::err_bad_index);
    // Cylinder 0, sector 0 is a valid place, so the length, one byte over a sector, is the one
    // thing that can be refused here.
    EXPECT_EQ(sf::set_sector(d, 0, 0, std::vector<uint8_t>(257)), sf::err_too_long);
    temp_dir tmp;
    ASSERT_EQ(sf::write_image(d, tmp / "s.img", "raw"), 0);
    const std::vector<uint8_t> img = slurp(tmp / "s.img");
    ASSERT_EQ(img.size(), k_image);
    // Five bytes are compared, so the check also covers the first byte of padding after the four
    // that were given.
    EXPECT_EQ(std::string(img.begin() + 3 * 256, img.begin() + 3 * 256 + 5), "BOOT\xE5");
    const std::size_t dir0 = phys_offset(4, 0);
    EXPECT_EQ(std::string(img.begin() + static_cast<long>(dir0),
                          img.begin() + static_cast<long>(dir0) + 7),
              "SMASHED");
}

// ---------------------------------------------------------------------------------------------
// Directory entries written by add_file.

struct length_case {
    // For 40000 bytes: 40 blocks split 16, 16 and 8 over three entries; the last entry covers
    // 40000 - 32768 = 7232 bytes, which is 57 records; and 40000 % 128 leaves S1 at 64.
    std::size_t n;
    std::vector<int> rc;     // RC of each entry, EX order
    int s1;                  // S1 of the first entry
    std::vector<int> blocks; // blocks named in each entry
};

// The lengths sit on both sides of the places where the arithmetic changes: a record (127, 128), a
// block (1024, 1025) and an extent (16384, 16385), plus the empty file, which still gets an entry.
const length_case k_lengths[] = {
    {0, {0}, 0, {0}},
    {1, {1}, 1, {1}},
    {127, {1}, 127, {1}},
    {128, {1}, 0, {1}},
    {200, {2}, 72, {1}},
    {1024, {8}, 0, {1}},
    {1025, {9}, 1, {2}},
    {16384, {128}, 0, {16}},
    {16385, {128, 1}, 1, {16, 1}},
    {40000, {128, 128, 57}, 64, {16, 16, 8}},
};

TEST_P(layouts, add_file_writes_extents_records_and_last_record_bytes) {
    const layout_case lc = GetParam();
    temp_dir tmp;
    for (const auto& c : k_lengths) {
        SCOPED_TRACE("length " + std::to_string(c.n));
        sf::disc d = sf::make_disc(lc.lay);
        const std::vector<uint8_t> data = sf::pattern(c.n, static_cast<uint32_t>(c.n));
        ASSERT_EQ(sf::add_file(d, 5, "FILE", "DAT", data), 0);

        // File data starts at block 4, after the four directory blocks, and a fresh disc hands out
        // blocks in sequence.
        int next_block = 4;
        for (std::size_t k = 0; k < c.rc.size(); ++k) {
            const sf::entry_bytes e = sf::get_entry(d, static_cast<int>(k));
            EXPECT_EQ(e[k_user], 5);
            EXPECT_EQ(std::string(e.begin() + k_name, e.begin() + k_name_end), "FILE    DAT");
            EXPECT_EQ(e[k_ex], k);
            // S1 belongs to the file's last record but is stored in the first entry. At 16385
            // bytes entry 0 carries S1 1, although the odd byte lies in the extent of entry 1.
            EXPECT_EQ(e[k_s1], k == 0 ? c.s1 : 0);
            EXPECT_EQ(e[k_s2], 0);
            EXPECT_EQ(e[k_rc], c.rc[k]);
            for (int s = 0; s < 16; ++s) {
                EXPECT_EQ(e[static_cast<std::size_t>(k_al + s)],
                          s < c.blocks[k] ? next_block + s : 0)
                    << "AL slot " << s << " of entry " << k;
            }
            next_block += c.blocks[k];
        }
        // The slot after the file's last entry must still be free, which shows that no surplus
        // entry was written.
        EXPECT_EQ(sf::get_entry(d, static_cast<int>(c.rc.size()))[0], 0xE5);

        ASSERT_EQ(sf::write_image(d, tmp / "len.img", "raw"), 0);
        const std::vector<uint8_t> img = slurp(tmp / "len.img");
        ASSERT_EQ(img.size(), k_image);
        EXPECT_EQ(read_file_back(lc, img, 0), data);
    }
}

TEST(add_file, files_follow_one_another_in_blocks_and_entries) {
    sf::disc d = sf::make_disc(sf::layout::standard);
    const auto a = sf::pattern(17000, 1); // 17 blocks, two entries
    const auto b = sf::pattern(300, 2);
    ASSERT_EQ(sf::add_file(d, 0, "A", "", a), 0);
    // The result is an entry index: file A took slots 0 and 1, so B starts in slot 2.
    ASSERT_EQ(sf::add_file(d, 3, "B", "X", b), 2);
    const sf::entry_bytes eb = sf::get_entry(d, 2);
    EXPECT_EQ(eb[k_user], 3);
    EXPECT_EQ(eb[k_al], 4 + 17);
    EXPECT_EQ(std::string(eb.begin() + k_name, eb.begin() + k_name_end), "B       X  ");
    temp_dir tmp;
    ASSERT_EQ(sf::write_image(d, tmp / "two.img", "raw"), 0);
    const auto img = slurp(tmp / "two.img");
    EXPECT_EQ(read_file_back(k_standard, img, 0), a);
    EXPECT_EQ(read_file_back(k_standard, img, 2), b);
}

TEST(add_file, goes_round_blocks_and_entries_already_claimed) {
    sf::disc d = sf::make_disc(sf::layout::standard);
    // The block list has a hole: blocks 4 and 5, an empty slot, then 9. The zero must not end the
    // search for claimed blocks, or 9 would be handed out again.
    const sf::entry_bytes hand =
        sf::make_entry(0, sf::name11("HAND", "MADE"), 0, 0, 16, {4, 5, 0, 9});
    ASSERT_EQ(sf::set_entry(d, 0, hand), 0);
    ASSERT_EQ(sf::set_block(d, 6, bytes_of("raw block")), 0);
    // 3000 bytes need three blocks. The hand-made entry claims 4, 5 and 9, and the raw contents
    // claim 6, so 7, 8 and 10 are the first ones left.
    ASSERT_EQ(sf::add_file(d, 0, "NEW", "DAT", sf::pattern(3000, 3)), 1);
    const sf::entry_bytes e = sf::get_entry(d, 1);
    EXPECT_EQ(e[k_al], 7);
    EXPECT_EQ(e[k_al + 1], 8);
    EXPECT_EQ(e[k_al + 2], 10); // 9 is named by the hand-made entry
    EXPECT_EQ(e[k_al + 3], 0);
    EXPECT_EQ(sf::get_entry(d, 0), hand);
    EXPECT_EQ(std::string(hand.begin() + k_name + 8, hand.begin() + k_name_end),
              "MAD"); // type cut to 3
}

TEST(add_file, raw_names_keep_attribute_bits_and_wildcards) {
    sf::disc d = sf::make_disc(sf::layout::cpm);
    // name11 pads the name to 8 bytes, so the type starts at index 8 however short the name is.
    // The wildcards pass through because it copies characters without checking them.
    sf::name_bytes n = sf::name11("A*?", "COM");
    n[8] |= 0x80; // read-only
    n[9] |= 0x80; // system
    ASSERT_EQ(sf::add_file(d, 15, n, bytes_of("x")), 0);
    const sf::entry_bytes e = sf::get_entry(d, 0);
    EXPECT_TRUE(std::equal(n.begin(), n.end(), e.begin() + k_name));
    EXPECT_EQ(e[k_name + 8], 'C' | 0x80);
    EXPECT_EQ(e[k_name + 1], '*');
}

TEST(add_file, rejects_long_names_and_full_directory_or_disc_leaving_it_unchanged) {
    sf::disc d = sf::make_disc(sf::layout::standard);
    EXPECT_EQ(sf::add_file(d, 0, "NINECHARS", "TXT", bytes_of("x")), sf::err_bad_name);
    EXPECT_EQ(sf::add_file(d, 0, "OK", "TEXT", bytes_of("x")), sf::err_bad_name);

    // 140 free blocks on the standard layout (4..143).
    EXPECT_EQ(sf::add_file(d, 0, "BIG", "", std::vector<uint8_t>(140 * 1024 + 1)),
              sf::err_disc_full);
    // The search for slots and blocks is finished before anything is stored, so a refused file
    // leaves neither blocks nor entries behind.
    EXPECT_TRUE(d.blocks.empty());
    EXPECT_EQ(sf::get_entry(d, 0)[0], 0xE5);
    ASSERT_EQ(sf::add_file(d, 0, "BIG", "", std::vector<uint8_t>(140 * 1024)), 0);
    EXPECT_EQ(sf::add_file(d, 0, "MORE", "", bytes_of("x")), sf::err_disc_full);
    // The 140 KiB file needs nine entries of up to 16 KiB, slots 0 to 8, so the empty file goes
    // into slot 9 even though no block is free.
    EXPECT_EQ(sf::add_file(d, 0, "EMPTY", "", {}), 9); // needs no block

    sf::disc c = sf::make_disc(sf::layout::cpm); // 148 free blocks
    EXPECT_EQ(sf::add_file(c, 0, "BIG", "", std::vector<uint8_t>(148 * 1024)), 0);

    sf::disc full = sf::make_disc(sf::layout::standard);
    // Empty files use up entries without using blocks. After 126 of them two slots remain: too few
    // for 40000 bytes, which need three entries, but just enough for 20000 bytes, which need two.
    for (int i = 0; i < 126; ++i) {
        ASSERT_EQ(sf::add_file(full, 0, "F" + std::to_string(i), "", {}), i);
    }
    const auto dir_before = full.dir;
    EXPECT_EQ(sf::add_file(full, 0, "THREE", "", std::vector<uint8_t>(40000)), sf::err_dir_full);
    EXPECT_EQ(full.dir, dir_before);
    EXPECT_TRUE(full.blocks.empty());
    EXPECT_EQ(sf::add_file(full, 0, "TWO", "", std::vector<uint8_t>(20000)), 126);
    EXPECT_EQ(sf::add_file(full, 0, "NONE", "", {}), sf::err_dir_full);
    EXPECT_EQ(sf::set_label(full, "LABEL"), sf::err_dir_full);
}

TEST(set_label, writes_a_user_ff_entry_with_byte_16_zero) {
    sf::disc d = sf::make_disc(sf::layout::standard);
    ASSERT_EQ(sf::add_file(d, 0, "A", "", bytes_of("x")), 0);
    // The ten characters are split into eight for the name and two for the type, then padded, and
    // read as one run in the entry. Slot 0 belongs to the file, hence index 1.
    ASSERT_EQ(sf::set_label(d, "SAMPLEDISC"), 1);
    const sf::entry_bytes e = sf::get_entry(d, 1);
    EXPECT_EQ(e[k_user], 0xFF);
    EXPECT_EQ(std::string(e.begin() + k_name, e.begin() + k_name_end), "SAMPLEDISC ");
    EXPECT_EQ(e[k_al], 0);
    EXPECT_EQ(sf::set_label(d, "TWELVECHARSX"), sf::err_bad_name);
}

TEST(set_block, keeps_to_file_blocks_of_the_layout) {
    sf::disc s = sf::make_disc(sf::layout::standard);
    sf::disc c = sf::make_disc(sf::layout::cpm);
    // Block 3 is the last directory block. The calls below use the first number past the end of
    // each layout, 144 and 152, and the cpm layout's last valid block, 151.
    EXPECT_EQ(sf::set_block(s, 3, bytes_of("x")), sf::err_bad_index);
    EXPECT_EQ(sf::set_block(s, 144, bytes_of("x")), sf::err_bad_index);
    EXPECT_EQ(sf::set_block(c, 151, bytes_of("x")), 0);
    EXPECT_EQ(sf::set_block(c, 152, bytes_of("x")), sf::err_bad_index);
    EXPECT_EQ(sf::set_block(c, 4, std::vector<uint8_t>(1025)), sf::err_too_long);
}

TEST(pattern, is_reproducible_and_seed_dependent) {
    EXPECT_EQ(sf::pattern(5000, 7), sf::pattern(5000, 7));
    EXPECT_NE(sf::pattern(5000, 7), sf::pattern(5000, 8));
    // Seed 0 is worth a check because an xorshift generator whose state is zero stays at zero for
    // good. The builder mixes the seed with a constant first.
    const auto p = sf::pattern(5000, 0);
    EXPECT_GT(std::count(p.begin(), p.end(), p[0]), 0);
    // A given value should turn up about 5000 / 256, or 20, times, so a limit of 200 leaves wide
    // room and still catches a stuck generator.
    EXPECT_LT(std::count(p.begin(), p.end(), p[0]), 200); // not one repeated byte
}

// ---------------------------------------------------------------------------------------------
// Image types: LibDsk and dsktrans read back what the raw image holds.

sf::disc sample_disc(sf::layout lay) {
    sf::disc d = sf::make_disc(lay);
    // The label comes first and takes slot 0, so the file ONE is in slot 1 and TWO, with three
    // entries, in slots 2 to 4. The boot sector set last puts data on a system track as well.
    sf::set_label(d, "TESTDISC");
    sf::add_file(d, 0, "ONE", "TXT", bytes_of("hello\r\n\x1a"));
    sf::add_file(d, 3, "TWO", "BIN", sf::pattern(40000, 5));
    sf::set_sector(d, 0, 0, bytes_of("boot"));
    return d;
}

struct type_case {
    const char* type;
    const char* comp;
    std::string magic; // how the file begins
};

TEST(write_image, raw_dsk_edsk_and_squeezed_images_hold_the_same_sectors) {
    temp_dir tmp;
    // dsktrans cannot work out this geometry from the disc, so it gets a format of its own
    // from a .libdskrc in a scratch HOME.
    fs::copy_file(SOURCE_LIBDSKRC, tmp.path / ".libdskrc");
    const sf::disc d = sample_disc(sf::layout::standard);
    ASSERT_EQ(sf::write_image(d, tmp / "ref.img", "raw"), DSK_ERR_OK);
    // The raw image is the reference: its bytes are the sectors in physical order, so whatever is
    // decoded from the other types can be compared with it directly.
    const std::vector<uint8_t> ref = slurp(tmp / "ref.img");
    ASSERT_EQ(ref.size(), k_image);

    // Debian's LibDsk is built without zlib: "sq" is the compression it can write.
    const type_case cases[] = {
        {"raw", nullptr, std::string(ref.begin(), ref.begin() + 4)},
        {"dsk", nullptr, "MV - CPC"},
        {"edsk", nullptr, "EXTENDED CPC DSK"},
        {"dsk", "sq", "\x76\xff"},
    };
    for (const auto& c : cases) {
        const std::string label = std::string(c.type) + (c.comp ? std::string("-") + c.comp : "");
        SCOPED_TRACE(label);
        const std::string path = tmp / ("img." + label);
        ASSERT_EQ(sf::write_image(d, path, c.type, c.comp), DSK_ERR_OK);
        const std::vector<uint8_t> file = slurp(path);
        ASSERT_GE(file.size(), c.magic.size());
        // The opening bytes show that LibDsk wrote the container that was asked for. Matching
        // sectors alone would not show that.
        EXPECT_EQ(std::string(file.begin(), file.begin() + static_cast<long>(c.magic.size())),
                  c.magic);
        EXPECT_EQ(read_back(path, c.type, c.comp), ref);

        const std::string out = tmp / ("trans." + label);
        // HOME is changed for this one command, so dsktrans finds the copied .libdskrc and not the
        // user's own settings.
        ASSERT_EQ(run("HOME=" + tmp.path.string() + " dsktrans -itype " + c.type +
                      " -format quarneld-source " + path + " -otype raw " + out +
                      " >/dev/null 2>&1"),
                  0);
        EXPECT_EQ(slurp(out), ref);
    }
}

TEST(write_image, reports_libdsk_failures_and_always_closes) {
    temp_dir tmp;
    const sf::disc d = sample_disc(sf::layout::cpm);
    EXPECT_NE(sf::write_image(d, tmp / "no/such/dir/x.dsk", "dsk"), DSK_ERR_OK);
    EXPECT_NE(sf::write_image(d, tmp / "x.img", "no-such-type"), DSK_ERR_OK);

    struct failure {
        const char* what;
        injection setup;
    };
    // Fields left out of the designated initializers keep their defaults, so each case arms one
    // failure. The three codes differ, so the result shows that the injected code itself came
    // back.
    const failure failures[] = {
        {"pwrite", {.fail_pwrite_at = 300, .code = DSK_ERR_DATAERR}},
        {"apform", {.fail_apform_cyl = 7, .code = DSK_ERR_NOTRDY}},
        {"close", {.fail_close = true, .code = DSK_ERR_SYSERR}},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.what);
        // This also clears the counters, so the closes of the earlier calls in this test are not
        // counted.
        inject = f.setup;
        EXPECT_EQ(sf::write_image(d, tmp / "fail.dsk", "dsk"), f.setup.code);
        // An early error closes through the handle's deleter, and the normal path releases the
        // handle and closes explicitly. A count of 0 would be a leaked driver and 2 a double
        // close.
        EXPECT_EQ(inject.closes, 1);
        // The state is global and shared by the whole test program, so it has to be disarmed
        // before another test writes an image. EXPECT_ checks do not return early, so this line is
        // reached after a failed check too.
        inject = injection{};
    }
}

// ---------------------------------------------------------------------------------------------
// cpmtools reads the files back.

TEST_P(layouts, cpmtools_lists_and_copies_the_files) {
    const layout_case lc = GetParam();
    const char* fmt = lc.lay == sf::layout::standard ? "quarneld-src-default" : "quarneld-src-cpm";
    temp_dir tmp;
    // cpmtools can read its disc definitions from a diskdefs file in the working directory, which
    // is why the commands below begin with a cd into this one.
    fs::copy_file(SOURCE_DISKDEFS, tmp.path / "diskdefs");
    sf::disc d = sf::make_disc(lc.lay);
    const auto one = bytes_of("hello\r\n\x1a");
    const auto two = sf::pattern(40000, 5);
    const auto three = sf::pattern(16384, 6);
    ASSERT_EQ(sf::add_file(d, 0, "ONE", "TXT", one), 0);
    ASSERT_EQ(sf::add_file(d, 3, "TWO", "BIN", two), 1);
    // TWO needs three entries, slots 1 to 3, so THREE starts in slot 4.
    ASSERT_EQ(sf::add_file(d, 0, "THREE", "", three), 4);
    ASSERT_EQ(sf::write_image(d, tmp / "disc.img", "raw"), 0);

    const std::string cd = "cd " + tmp.path.string() + " && ";
    // With -n fsck.cpm checks without repairing, so the image used by the later commands stays as
    // the builder wrote it. Its output goes to a file so that a failure can quote it.
    const int fsck = run(cd + "fsck.cpm -n -f " + fmt + " disc.img > fsck.txt 2>&1");
    const auto fsck_out = slurp(tmp / "fsck.txt");
    ASSERT_EQ(fsck, 0) << std::string(fsck_out.begin(), fsck_out.end());
    ASSERT_EQ(run(cd + "cpmls -f " + fmt + " disc.img > ls.txt 2>&1"), 0);
    const auto ls = slurp(tmp / "ls.txt");
    const std::string listing(ls.begin(), ls.end());
    // cpmls prints names in lower case, although the directory holds them in upper case.
    EXPECT_NE(listing.find("one.txt"), std::string::npos) << listing;
    EXPECT_NE(listing.find("two.bin"), std::string::npos) << listing;
    EXPECT_NE(listing.find("3:"), std::string::npos) << listing;

    struct copy_case {
        const char* name;
        const std::vector<uint8_t>* data;
    };
    for (const auto& c : {copy_case{"0:one.txt", &one}, copy_case{"3:two.bin", &two},
                          copy_case{"0:three", &three}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(run(cd + "cpmcp -f " + fmt + " disc.img " + c.name + " out.bin"), 0);
        // cpmtools takes the bytes in the last record from the LAST entry's S1, which is the
        // file's length only for one-entry files; longer ones come out in whole records.
        const auto got = slurp(tmp / "out.bin");
        const std::size_t n = c.data->size();
        // 40000 bytes come back as 313 whole records, 40064 bytes. The two files of one entry come
        // back at their exact length.
        ASSERT_EQ(got.size(), n <= 16384 ? n : (n + 127) / 128 * 128);
        // The comparison runs over the original length, so the padding in the last record is
        // ignored.
        EXPECT_TRUE(std::equal(c.data->begin(), c.data->end(), got.begin()));
        // Removed so that the next round cannot read this round's copy.
        fs::remove(tmp.path / "out.bin");
    }
}

// ---------------------------------------------------------------------------------------------
// The mksrcdisc tool.

TEST(mksrcdisc, description_gives_the_same_image_as_the_library) {
    temp_dir tmp;
    // The inputs lie beside the description, and the tool is started from another directory, so
    // the test passes only if the tool resolves file names relative to the description.
    fs::create_directories(tmp.path / "desc");
    const auto one = sf::pattern(20000, 11);
    const auto blk = sf::pattern(600, 12);
    spill(tmp / "desc/one.bin", one);
    spill(tmp / "desc/blk.bin", blk);
    spill_text(tmp / "desc/disc.desc",
               "# a comment line\n"
               "\n"
               "entry 5 01 484f4c4520202020 545854 00 00 00 02 0900000000000000 "
               "0000000000000000   # hand-made\n"
               "label DISC.LBL\n"
               "file 2 ONE.BIN one.bin\n"
               "block 0x30 @blk.bin\n"
               "block 40 c0ffee\n"
               "sector 0 1 424f4f54\n"
               "file 0 EMPTY empty.bin\n");
    spill(tmp / "desc/empty.bin", {});

    for (const bool cpm : {false, true}) {
        SCOPED_TRACE(cpm ? "cpm" : "standard");
        sf::disc d = sf::make_disc(cpm ? sf::layout::cpm : sf::layout::standard);
        // The same bytes as the entry line. On disc the order is EX, S1, S2, RC, but make_entry
        // takes RC straight after S1 and S2 last. This entry claims block 9, so ONE's 20 blocks
        // are 4 to 8 and 10 to 24.
        sf::set_entry(d, 5, sf::make_entry(1, sf::name11("HOLE", "TXT"), 0, 0, 2, {9}));
        // These calls follow the order of the description's lines. Labels and files take the first
        // free slots, so another order would give another directory and the images would differ.
        sf::set_label(d, sf::name11("DISC", "LBL"));
        sf::add_file(d, 2, "ONE", "BIN", one);
        // The description writes this block as 0x30 and the next one as 40, which covers both
        // hexadecimal and decimal numbers.
        sf::set_block(d, 48, blk);
        sf::set_block(d, 40, std::vector<uint8_t>{0xC0, 0xFF, 0xEE});
        sf::set_sector(d, 0, 1, bytes_of("BOOT"));
        sf::add_file(d, 0, "EMPTY", "", {});
        ASSERT_EQ(sf::write_image(d, tmp / "lib.img", "raw"), 0);

        // Without -cpm the tool is expected to build the standard layout.
        ASSERT_EQ(run(std::string(MKSRCDISC_PATH) + (cpm ? " -cpm" : "") + " -type raw " +
                      (tmp / "tool.img") + " " + (tmp / "desc/disc.desc")),
                  0);
        const auto tool = slurp(tmp / "tool.img");
        EXPECT_EQ(tool.size(), k_image);
        EXPECT_EQ(tool, slurp(tmp / "lib.img"));
    }
}

TEST(mksrcdisc, default_type_is_dsk) {
    temp_dir tmp;
    spill_text(tmp / "d.desc", "label X\n");
    ASSERT_EQ(run(std::string(MKSRCDISC_PATH) + " " + (tmp / "x.dsk") + " " + (tmp / "d.desc")), 0);
    const auto img = slurp(tmp / "x.dsk");
    ASSERT_GE(img.size(), 8u);
    EXPECT_EQ(std::string(img.begin(), img.begin() + 8), "MV - CPC");
}

struct bad_desc {
    const char* text;
    int line;
    // A fragment of the message, so its other wording can change without breaking the test.
    const char* says;
};

TEST(mksrcdisc, bad_lines_are_reported_with_file_and_line) {
    const bad_desc cases[] = {
        {"label A\nfrobnicate\n", 2, "unknown directive"},
        {"file 0 A.TXT missing.bin\n", 1, "cannot read"},
        {"file 0 NINECHARS.TXT a.bin\n", 1, "bad file name"},
        {"file 0 A.TEXT a.bin\n", 1, "bad file name"},
        {"file 256 A.TXT a.bin\n", 1, "bad user"},
        {"file 0 A.TXT\n", 1, "expected"},
        {"#\n\nentry 128 "
         "00000000000000000000000000000000"
         "00000000000000000000000000000000\n",
         3, "bad entry index"},
        {"entry 0 00\n", 1, "64 hex digits"},
        {"entry 0 zz000000000000000000000000000000"
         "00000000000000000000000000000000\n",
         1, "64 hex digits"},
        {"block 3 00\n", 1, "out of range"},
        {"block 4 @missing.bin\n", 1, "bad block contents"},
        {"sector 40 0 00\n", 1, "bad cylinder"},
        {"label TWELVECHARSX\n", 1, "label"},
    };
    temp_dir tmp;
    // This file exists so that the bad name and bad user cases cannot fail merely because their
    // input is missing.
    spill(tmp / "a.bin", {1, 2, 3});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        spill_text(tmp / "bad.desc", c.text);
        fs::remove(tmp.path / "out.img");
        // Exactly 1 is required: a crash comes out of run as -1 and a tool that could not be found
        // as 127, so neither passes for a reported error.
        EXPECT_EQ(run(std::string(MKSRCDISC_PATH) + " " + (tmp / "out.img") + " " +
                      (tmp / "bad.desc") + " 2> " + (tmp / "err.txt")),
                  1);
        const auto err = slurp(tmp / "err.txt");
        const std::string msg(err.begin(), err.end());
        EXPECT_NE(msg.find("bad.desc:" + std::to_string(c.line) + ": "), std::string::npos) << msg;
        EXPECT_NE(msg.find(c.says), std::string::npos) << msg;
        // A bad line must leave no image behind, even when the lines before it were good, as in
        // the first case.
        EXPECT_FALSE(fs::exists(tmp.path / "out.img"));
    }
}

TEST(mksrcdisc, usage_errors_exit_1) {
    temp_dir tmp;
    spill_text(tmp / "d.desc", "label X\n");
    const std::string tool = MKSRCDISC_PATH;
    // In turn: no arguments, no description, an unknown option, a description that does not exist,
    // and an image type LibDsk does not know. Messages are thrown away because just the exit code
    // is checked.
    EXPECT_EQ(run(tool + " 2>/dev/null"), 1);
    EXPECT_EQ(run(tool + " " + (tmp / "x.img") + " 2>/dev/null"), 1);
    EXPECT_EQ(run(tool + " -bogus " + (tmp / "x.img") + " " + (tmp / "d.desc") + " 2>/dev/null"),
              1);
    EXPECT_EQ(run(tool + " " + (tmp / "x.img") + " " + (tmp / "nothere.desc") + " 2>/dev/null"), 1);
    EXPECT_EQ(
        run(tool + " -type nosuch " + (tmp / "x.img") + " " + (tmp / "d.desc") + " 2>/dev/null"),
        1);
}

// ---------------------------------------------------------------------------------------------
// The committed sample disc.

TEST(sample, committed_image_holds_what_the_description_makes) {
    temp_dir tmp;
    const std::string fresh = tmp / "sample.dsk";
    // SAMPLE_DIR is joined to the file name by literal concatenation, so the build has to define
    // it as a quoted string.
    ASSERT_EQ(run(std::string(MKSRCDISC_PATH) + " " + fresh + " " + SAMPLE_DIR "/sample.desc"), 0);
    // Sector by sector: the image header names the LibDsk version that wrote it.
    const auto committed = read_back(SAMPLE_DIR "/sample.dsk", "dsk", nullptr);
    // read_back returns an empty vector if the image cannot be opened. Stopping here keeps that
    // from being reported below as a stale sample.
    ASSERT_EQ(committed.size(), k_image);
    EXPECT_EQ(committed, read_back(fresh, "dsk", nullptr))
        << "fixtures/sample/sample.dsk is stale: rebuild it with mksrcdisc";
}

} // namespace
