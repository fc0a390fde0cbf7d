// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers for the behaviour tests: the real binary run with a fixed clock, source discs from
// the fixture builder, the output read back by tools nobody here wrote (cpmtools, mtools,
// fsck.fat), and a readable hex dump of an output image's system area.
//
// Nothing here looks inside the converter: what these tests know about the output discs
// (sector size, where the directory and the DOS tables lie) is written down below, from the
// published disc formats.
#pragma once

#include "peers.h"
#include "srcfixture.h"
#include "test_formats.h"
#include "testutil.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace reftest {

namespace sf = srcfixture;
using bytes = std::vector<uint8_t>;

// Every conversion here runs at the tests' fixed moment (SOURCE_DATE_EPOCH's text).
inline constexpr const char* fixed_epoch = testutil::fixed_epoch_text;

// fixtures/sample/sample.dsk, fixtures/reference and the sample's host files.
std::string sample_disc();
std::string reference_dir();
std::string sample_file(const std::string& name);

// One stretch of an output disc's system area, in logical sectors of 512 bytes.
struct area_part {
    int first;
    int last;
    const char* what;
    bool entries; // holds 32-byte directory entries, numbered in the headings
};

// Where things lie on each output disc, from the +3DOS and DOS disc formats: the boot sector,
// the reserved track(s), the CP/M directory at the first block after them, and with the DOS
// overlay the FAT copies and the root directory inside the reserved track(s).
inline constexpr area_part area_default[] = {
    {0, 0, "boot sector", false}, {1, 8, "reserved track", false}, {9, 20, "CP/M directory", true}};
inline constexpr area_part area_180[] = {
    {0, 0, "boot sector", false}, {1, 8, "reserved track", false}, {9, 12, "CP/M directory", true}};
inline constexpr area_part area_720[] = {{0, 0, "boot sector", false},
                                         {1, 17, "reserved tracks", false},
                                         {18, 33, "CP/M directory", true}};
inline constexpr area_part area_dos720[] = {{0, 0, "DOS boot record", false},
                                            {1, 3, "FAT copy 1", false},
                                            {4, 6, "FAT copy 2", false},
                                            {7, 13, "DOS root directory", true},
                                            {14, 17, "reserved tracks, DOS clusters 2-3", false},
                                            {18, 33, "CP/M directory", true}};
inline constexpr area_part area_dos180[] = {{0, 0, "DOS boot record", false},
                                            {1, 2, "FAT copy 1", false},
                                            {3, 4, "FAT copy 2", false},
                                            {5, 8, "DOS root directory", true},
                                            {9, 12, "CP/M directory", true}};

inline constexpr int out_sector_bytes = 512;

// One output of a run as a reader of the disc sees it: the format as the tests describe it,
// the options that ask for it, and whether it carries the DOS view.
struct out_format {
    const char* name = "";    // names the reference dump: fixtures/reference/<name>.txt
    const char* options = ""; // what selects it on the command line
    const testutil::format_facts* format = nullptr;
    bool dos = false; // with the DOS overlay (format->dos describes it)
    std::span<const area_part> area;
};

constexpr out_format out_format_of(const char* name, const char* options, std::string_view format,
                                   bool dos, std::span<const area_part> area) {
    return {.name = name,
            .options = options,
            .format = &testutil::test_format(format),
            .dos = dos,
            .area = area};
}
inline constexpr out_format fmt_default =
    out_format_of("default", "", "default", false, area_default);
inline constexpr out_format fmt_180 = out_format_of("180", "-180", "180", false, area_180);
inline constexpr out_format fmt_720 = out_format_of("720", "-720", "720", false, area_720);
inline constexpr out_format fmt_dos720 = out_format_of("dos-720", "-dos", "720", true, area_dos720);
inline constexpr out_format fmt_dos180 =
    out_format_of("dos-180", "-dos -180", "180", true, area_dos180);

// Test names show the format's name.
void PrintTo(const out_format& f, std::ostream* os);

// A folder with our diskdefs in it: the converter and the peers run here. The images it
// hands cpmtools are plain ones, read as cpmtools' own default type.
class work_dir : public testutil::peer_dir {
  public:
    // quarneld with SOURCE_DATE_EPOCH fixed: the options, then the source and the output.
    testutil::run_result convert(const std::string& options, const std::string& src,
                                 const std::string& out) const;
    // fsck.cpm -n on a plain image; empty when it is clean, else what it said.
    std::string fsck_cpm(const std::string& image, const char* diskdef) const {
        return fsck(image, diskdef, nullptr);
    }
    // One file taken out with cpmcp ("U:name.typ"); nullopt when cpmcp fails.
    std::optional<bytes> cpm_get(const std::string& image, const char* diskdef,
                                 const std::string& name) const {
        return peer_dir::cpm_get(image, diskdef, name, nullptr);
    }
};

// A source image written from the fixture builder into the folder; the path.
std::string write_source(const work_dir& at, const sf::disc& d, const std::string& name);

using testutil::fat_check;
using testutil::fsck_fat;

// One file as mdir lists it.
struct dos_listing {
    std::string name;
    std::string ext;
    std::size_t size = 0;
    std::string date; // yyyy-mm-dd
    std::string time; // h:mm
};
std::vector<dos_listing> mdir(const std::string& raw, std::string* volume_line);

// One file taken out of the DOS side with mcopy ("NAME.EXT"); nullopt when mcopy fails.
std::optional<bytes> dos_get(const work_dir& at, const std::string& raw, const std::string& name);

// The system area of a raw output image (every logical sector from the boot sector to the
// end of the CP/M directory) as text: a heading for each sector that says what lies there,
// then 16 bytes a line, "sector/offset  hex  |text|"; a "*" line stands for lines equal to
// the one before it. `command` is the line that made the image, written at the top.
std::string system_area_dump(const bytes& raw, const out_format& f, const std::string& command);

// A unified diff of two texts (diff -u), labelled with the two names.
std::string text_diff(const std::string& expected, const std::string& actual,
                      const std::string& expected_name, const std::string& actual_name);

} // namespace reftest
