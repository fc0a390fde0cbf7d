// SPDX-License-Identifier: GPL-3.0-or-later
// The damaged-image fixtures: an EDSK or IMD file written with no damage holds every sector of
// the disc, for LibDsk and for dsktrans alike; each kind of damage gives the LibDsk error and
// buffer a real damaged disc's image gives, and only at the damaged sector.

#include "damaged_image.h"
#include "source_test_util.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace srctest;
using testutil::quote;
using testutil::run;
using testutil::temp_dir;

constexpr uint8_t unwritten = 0x55; // what a read buffer holds before LibDsk writes into it

// A disc with a file, a label and distinct bytes in every sector of the system tracks, so
// that a sector read from the wrong place shows.
sf::disc busy_disc(sf::layout lay) {
    sf::disc d = sf::make_disc(lay);
    EXPECT_GE(sf::add_file(d, 0, "DATA", "BIN", sf::pattern(40000, 11)), 0);
    EXPECT_GE(sf::set_label(d, "DAMAGED"), 0);
    for (int s = 0; s < sf::sectors_per_track; ++s) {
        EXPECT_EQ(sf::set_sector(d, 0, s, sf::pattern(sf::sector_size, 100 + s)), 0);
    }
    return d;
}

struct read_result {
    dsk_err_t err = DSK_ERR_OK;
    std::array<uint8_t, sf::sector_size> bytes{};
};

read_result pread(DSK_PDRIVER drv, sf::place p) {
    const DSK_GEOMETRY g = sf::geometry();
    read_result r;
    r.bytes.fill(unwritten);
    r.err = dsk_pread(drv, &g, r.bytes.data(), static_cast<dsk_pcyl_t>(p.cylinder), 0,
                      static_cast<dsk_psect_t>(p.sector));
    return r;
}

// The image opened as LibDsk detects it; the handle closes it again.
dsk_handle open_detected(const std::string& path, std::string& driver) {
    DSK_PDRIVER drv = nullptr;
    EXPECT_EQ(dsk_open(&drv, path.c_str(), nullptr, nullptr), DSK_ERR_OK);
    driver = drv != nullptr ? dsk_drvname(drv) : "";
    return dsk_handle(drv);
}

// dsktrans with a LibDsk format for the source disc (sixteen 256-byte sectors from 0).
class dsktrans_peer {
  public:
    explicit dsktrans_peer(const temp_dir& dir) : dir_(dir) {
        std::ofstream(dir.file(".libdskrc")) << "[quarneld-source]\n"
                                                "description = quarneld source disc\n"
                                                "cylinders = 40\n"
                                                "heads = 1\n"
                                                "sectors = 16\n"
                                                "secbase = 0\n"
                                                "secsize = 256\n"
                                                "datarate = SD\n"
                                                "rwgap = 12\n"
                                                "fmtgap = 23\n"
                                                "recmode = MFM\n";
    }
    // dsktrans's result and everything it printed, one message a line.
    testutil::run_result to_raw(const std::string& image, const std::string& raw,
                                const std::string& extra = "") const {
        testutil::run_result r = run("HOME=" + quote(dir_.path().string()) +
                                     " timeout 60 dsktrans -format quarneld-source " + extra + " " +
                                     quote(image) + " -otype raw " + quote(raw));
        r.out += r.err;
        std::replace(r.out.begin(), r.out.end(), '\r', '\n');
        return r;
    }

  private:
    const temp_dir& dir_;
};

// Messages of a dsktrans run that begin with `prefix`, in order.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : testutil::lines_of(text)) {
        if (l.rfind(prefix, 0) == 0) {
            out.push_back(l);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// No damage: every sector where the disc has it.

class UndamagedImage : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(UndamagedImage, EverySectorReadsBackForLibDskAndDsktrans) {
    const auto [imd, cpm] = GetParam();
    const sf::disc d = busy_disc(layout_of(cpm));
    temp_dir dir;
    const std::string path = dir.file(imd ? "src.imd" : "src.edsk");
    ASSERT_TRUE(imd ? damaged::write_imd(d, path, {}) : damaged::write_edsk(d, path, {}));
    const std::vector<uint8_t> img = sf::physical_image(d);

    std::string driver;
    dsk_handle drv = open_detected(path, driver);
    ASSERT_TRUE(drv);
    EXPECT_EQ(driver, imd ? "imd" : "edsk");
    for (int c = 0; c < sf::cylinders; ++c) {
        for (int s = 0; s < sf::sectors_per_track; ++s) {
            const read_result r = pread(drv.get(), {c, s});
            ASSERT_EQ(r.err, DSK_ERR_OK) << "cylinder " << c << " sector " << s;
            ASSERT_TRUE(same_bytes(r.bytes, sf::image_sector(img, {c, s})))
                << "cylinder " << c << " sector " << s;
        }
    }

    const dsktrans_peer peer(dir);
    const std::string raw = dir.file("back.raw");
    const testutil::run_result r = peer.to_raw(path, raw);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(testutil::read_file(raw), img);
}

INSTANTIATE_TEST_SUITE_P(Formats, UndamagedImage,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<bool, bool>>& pi) {
                             return std::string(std::get<0>(pi.param) ? "imd_" : "edsk_") +
                                    layout_name(std::get<1>(pi.param));
                         });

// ---------------------------------------------------------------------------------------
// Each kind of damage.

enum class buffer_is { stored, untouched, filler, any };

struct damage_kind {
    std::string name;
    bool imd;
    damaged::edsk_fault edsk = damaged::edsk_fault::crc_error;
    damaged::imd_fault imd_kind = damaged::imd_fault::unreadable;
    dsk_err_t code;
    buffer_is buffer;
};

std::ostream& operator<<(std::ostream& os, const damage_kind& k) {
    return os << k.name;
}

const std::vector<damage_kind>& damage_kinds() {
    using damaged::edsk_fault;
    using damaged::imd_fault;
    static const std::vector<damage_kind> kinds{
        {"edsk_crc_error", false, edsk_fault::crc_error, {}, DSK_ERR_DATAERR, buffer_is::stored},
        // The data field is flagged absent: what the buffer holds means nothing.
        {"edsk_no_address_mark",
         false,
         edsk_fault::no_address_mark,
         {},
         DSK_ERR_NOADDR,
         buffer_is::any},
        {"edsk_missing_id",
         false,
         edsk_fault::missing_id,
         {},
         DSK_ERR_NOADDR,
         buffer_is::untouched},
        {"imd_unreadable", true, {}, imd_fault::unreadable, DSK_ERR_NODATA, buffer_is::filler},
        {"imd_data_error", true, {}, imd_fault::data_error, DSK_ERR_DATAERR, buffer_is::stored},
    };
    return kinds;
}

class DamagedImage : public ::testing::TestWithParam<damage_kind> {};

TEST_P(DamagedImage, GivesItsErrorAtThatSectorOnly) {
    const damage_kind& k = GetParam();
    const sf::disc d = busy_disc(sf::layout::standard);
    // A sector of the file's second block, and one of the directory track.
    const sf::place hit[] = {sf::block_place(d.lay, 5, 2), sf::dir_place(d.lay, 9)};
    temp_dir dir;
    const std::string path = dir.file(k.imd ? "bad.imd" : "bad.edsk");
    if (k.imd) {
        const damaged::imd_sector_fault f[] = {{hit[0], k.imd_kind}, {hit[1], k.imd_kind}};
        ASSERT_TRUE(damaged::write_imd(d, path, f));
    } else {
        const damaged::edsk_sector_fault f[] = {{hit[0], k.edsk}, {hit[1], k.edsk}};
        ASSERT_TRUE(damaged::write_edsk(d, path, f));
    }
    const std::vector<uint8_t> img = sf::physical_image(d);

    std::string driver;
    dsk_handle drv = open_detected(path, driver);
    ASSERT_TRUE(drv);
    for (int c = 0; c < sf::cylinders; ++c) {
        for (int s = 0; s < sf::sectors_per_track; ++s) {
            const sf::place p{c, s};
            const read_result r = pread(drv.get(), p);
            if (p != hit[0] && p != hit[1]) {
                ASSERT_EQ(r.err, DSK_ERR_OK) << "cylinder " << c << " sector " << s;
                ASSERT_TRUE(same_bytes(r.bytes, sf::image_sector(img, p)))
                    << "cylinder " << c << " sector " << s;
                continue;
            }
            SCOPED_TRACE("cylinder " + std::to_string(c) + " sector " + std::to_string(s));
            EXPECT_EQ(r.err, k.code);
            const bool stored = same_bytes(r.bytes, sf::image_sector(img, p));
            switch (k.buffer) {
            case buffer_is::stored:
                EXPECT_TRUE(stored);
                break;
            case buffer_is::untouched:
                EXPECT_TRUE(std::all_of(r.bytes.begin(), r.bytes.end(),
                                        [](uint8_t b) { return b == unwritten; }));
                break;
            case buffer_is::filler:
                EXPECT_FALSE(stored);
                EXPECT_TRUE(std::all_of(r.bytes.begin(), r.bytes.end(),
                                        [](uint8_t b) { return b == 0xF6; }));
                break;
            case buffer_is::any:
                break;
            }
        }
    }

    // dsktrans, a peer, stops at the first damaged sector with the same text; told to go on,
    // it names both.
    const dsktrans_peer peer(dir);
    const std::string text = dsk_strerror(k.code);
    const testutil::run_result strict = peer.to_raw(path, dir.file("strict.raw"));
    EXPECT_NE(strict.status, 0);
    EXPECT_EQ(lines_starting(strict.out, "Reading: "), std::vector<std::string>{"Reading: " + text})
        << strict.out;
    const testutil::run_result stubborn = peer.to_raw(path, dir.file("all.raw"), "-stubborn");
    EXPECT_EQ(stubborn.status, 0) << stubborn.out;
    EXPECT_EQ(lines_starting(stubborn.out, "Ignored read error: "),
              std::vector<std::string>(2, "Ignored read error: " + text))
        << stubborn.out;
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamagedImage, ::testing::ValuesIn(damage_kinds()),
                         [](const ::testing::TestParamInfo<damage_kind>& pi) {
                             return pi.param.name;
                         });

// A weak sector: "Data error." on every read, and each read hands back one of the stored
// copies whole, now one, now the other.
TEST(WeakSector, EachReadGivesOneStoredCopyWhole) {
    const sf::disc d = busy_disc(sf::layout::cpm);
    const sf::place p = sf::block_place(d.lay, 6, 1);
    temp_dir dir;
    const std::string path = dir.file("weak.edsk");
    const damaged::edsk_sector_fault f[] = {{p, damaged::edsk_fault::weak}};
    ASSERT_TRUE(damaged::write_edsk(d, path, f));
    const std::vector<uint8_t> img = sf::physical_image(d);
    const std::span<const uint8_t> first = sf::image_sector(img, p);
    const sf::sector_bytes second = damaged::weak_copy(first);
    ASSERT_FALSE(same_bytes(first, second));

    std::string driver;
    dsk_handle drv = open_detected(path, driver);
    ASSERT_TRUE(drv);
    std::set<int> seen;
    for (int i = 0; i < 32; ++i) {
        const read_result r = pread(drv.get(), p);
        EXPECT_EQ(r.err, DSK_ERR_DATAERR);
        if (same_bytes(r.bytes, first)) {
            seen.insert(1);
        } else if (same_bytes(r.bytes, second)) {
            seen.insert(2);
        } else {
            ADD_FAILURE() << "read " << i << " is neither stored copy";
        }
    }
    EXPECT_EQ(seen, (std::set<int>{1, 2}));
    // Its neighbours on the track are whole.
    for (int s : {p.sector - 1, p.sector + 1}) {
        const sf::place q{p.cylinder, (s + sf::sectors_per_track) % sf::sectors_per_track};
        const read_result r = pread(drv.get(), q);
        EXPECT_EQ(r.err, DSK_ERR_OK);
        EXPECT_TRUE(same_bytes(r.bytes, sf::image_sector(img, q)));
    }
}

} // namespace
