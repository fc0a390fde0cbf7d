// SPDX-License-Identifier: GPL-3.0-or-later
// Image types and compressions, run through the real binary: every LibDsk type that can hold
// the output is written and read back with dsktrans into a raw image, compared byte for byte
// with the converter's own raw output; every type that can hold a source disc is made with
// dsktrans from a raw copy of the sample disc and converted; the compressions LibDsk cannot
// write are refused with a "Can't create" line and status 1.

#include "test_formats.h"
#include "testutil.h"

#include <libdsk.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using testutil::quote;
using testutil::read_file;
using testutil::run;
using testutil::temp_dir;

// A fixed moment for the datestamps, so that every conversion of the sample is identical.
const std::string fixed_epoch =
    std::string("SOURCE_DATE_EPOCH=") + testutil::fixed_epoch_text + " ";

std::string sample_disc() {
    return std::string(QUARNELD_SOURCE_DIR) + "/fixtures/sample/sample.dsk";
}
std::string sample_file(const std::string& name) {
    return std::string(QUARNELD_SOURCE_DIR) + "/fixtures/sample/" + name;
}

// The three output discs, each with the option that asks for it.
struct output_size {
    const char* name;
    const char* args;
    const testutil::format_facts& format;
};
const output_size sizes[] = {
    {"default", "", testutil::test_format("default")},
    {"180K", "-180", testutil::test_format("180")},
    {"720K_dos", "-dos", testutil::test_format("720")},
};

// Where the first file block begins in a raw image of that format: the first block after the
// directory (the sample's first file, README.TXT, goes there unchanged without -xlt).
std::size_t first_file_offset(const testutil::format_facts& f) {
    return f.dir_offset() + static_cast<std::size_t>(f.dir_blocks * f.block_size);
}

// LibDsk's format of the source disc (fixtures/source-libdskrc), so that dsktrans reads and
// writes it with the right geometry.
constexpr const char* source_format = "quarneld-source";

// Everything the tests share: the converter's raw output of the sample at each size, and a
// raw copy of the sample source disc.
class ImageTypes : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<temp_dir>();
        // dsktrans reads user formats from $HOME/.libdskrc.
        std::filesystem::copy_file(testutil::source_libdskrc_path(), dir_->file(".libdskrc"));
        // LibDsk's qrst driver leaks the tracks it loads when the image is closed; in a
        // sanitized build LeakSanitizer would fail the run for a leak that is not ours.
        std::ofstream(dir_->file("lsan.supp")) << "leak:ldbs_load_track\n";
        for (const output_size& s : sizes) {
            const std::string out = dir_->file(std::string("ref-") + s.name + ".raw");
            const auto r = convert(std::string(s.args) + " -otype raw", sample_disc(), out);
            ASSERT_EQ(r.status, 0) << r.err;
            refs_[s.name] = read_file(out);
        }
        source_raw_ = dir_->file("source.raw");
        const auto r = dsktrans("-format " + std::string(source_format) + " " +
                                quote(sample_disc()) + " -otype raw " + quote(source_raw_));
        ASSERT_EQ(r.status, 0) << r.err;
    }
    static void TearDownTestSuite() {
        refs_.clear();
        dir_.reset();
    }

    static testutil::run_result convert(const std::string& args, const std::string& in,
                                        const std::string& out) {
        return run(fixed_epoch + "LSAN_OPTIONS=" +
                   quote("print_suppressions=0:suppressions=" + dir_->file("lsan.supp")) + " " +
                   quote(testutil::quarneld_bin()) + " " + args + " " + quote(in) + " " +
                   quote(out));
    }
    static testutil::run_result dsktrans(const std::string& args) {
        return run("HOME=" + quote(dir_->path().string()) + " dsktrans " + args);
    }
    // Reads an image back through dsktrans into a raw image and gives its bytes.
    static std::vector<uint8_t> read_back(const std::string& image, const std::string& opts,
                                          const temp_dir& work) {
        const std::string raw = work.file("back.raw");
        const auto r = dsktrans(opts + " " + quote(image) + " -otype raw " + quote(raw));
        EXPECT_EQ(r.status, 0) << r.err;
        return read_file(raw);
    }

    static std::unique_ptr<temp_dir> dir_;
    static std::map<std::string, std::vector<uint8_t>> refs_;
    static std::string source_raw_;
};
std::unique_ptr<temp_dir> ImageTypes::dir_;
std::map<std::string, std::vector<uint8_t>> ImageTypes::refs_;
std::string ImageTypes::source_raw_;

// The references themselves: a whole raw disc with the sample's first file in its first file
// block, so that a broken conversion cannot pass as the standard every type is held to.
TEST_F(ImageTypes, ReferenceOutputsHoldTheSample) {
    const auto readme = read_file(sample_file("README.TXT"));
    ASSERT_FALSE(readme.empty());
    for (const output_size& s : sizes) {
        const auto& ref = refs_[s.name];
        ASSERT_EQ(ref.size(), s.format.raw_bytes()) << s.name;
        EXPECT_TRUE(
            std::equal(readme.begin(), readme.end(), ref.begin() + first_file_offset(s.format)))
            << s.name;
    }
    // The default and 180K discs differ in their directory, so the table below compares
    // against the right one.
    EXPECT_NE(refs_["default"], refs_["180K"]);
}

// ---------------------------------------------------------------------------------------
// Output types that hold the disc sector for sector.

struct write_case {
    const char* type;
    const output_size* size;
};

std::ostream& operator<<(std::ostream& os, const write_case& c) {
    return os << c.type << " " << c.size->name;
}

const char* const writable_types[] = {"dsk",   "edsk",  "copyqm",  "tele", "ldbs",
                                      "sap",   "qrst",  "imd",     "ydsk", "raw",
                                      "rawoo", "rawob", "logical", "jv3",  "cfi"};

std::vector<write_case> write_cases() {
    std::vector<write_case> cases;
    for (const char* t : writable_types) {
        for (const output_size& s : sizes) {
            cases.push_back({t, &s});
        }
    }
    return cases;
}

class ImageTypesWritten : public ImageTypes, public testing::WithParamInterface<write_case> {};

TEST_P(ImageTypesWritten, ReadsBackAsTheSameDisc) {
    const write_case& c = GetParam();
    temp_dir work;
    const std::string out = work.file(std::string("out.") + c.type);
    const auto r = convert(std::string(c.size->args) + " -otype " + c.type, sample_disc(), out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto back = read_back(out, std::string("-itype ") + c.type, work);
    ASSERT_EQ(back.size(), refs_[c.size->name].size());
    EXPECT_TRUE(back == refs_[c.size->name]);
}

INSTANTIATE_TEST_SUITE_P(All, ImageTypesWritten, testing::ValuesIn(write_cases()),
                         [](const testing::TestParamInfo<write_case>& i) {
                             return std::string(i.param.type) + "_" + i.param.size->name;
                         });

// Names that LibDsk knows but cannot create an image file under.
TEST_F(ImageTypes, TypesThatCannotBeCreatedAreRefused) {
    for (const char* t : {"remote", "floppy"}) {
        temp_dir work;
        const std::string out = work.file("out.img");
        const auto r = convert(std::string("-otype ") + t, sample_disc(), out);
        EXPECT_EQ(r.status, 1) << t;
        EXPECT_EQ(r.err, "Can't create " + out + ": " + dsk_strerror(DSK_ERR_NOTME) + "\n") << t;
    }
}

// ---------------------------------------------------------------------------------------
// Compressions.

TEST_F(ImageTypes, SqueezedOutputIsDetectedWhenReadBack) {
    for (const char* t : {"dsk", "raw"}) {
        temp_dir work;
        const std::string out = work.file(std::string("out.") + t + ".sq");
        const auto r = convert(std::string("-720 -otype ") + t + " -ocomp sq", sample_disc(), out);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto bytes = read_file(out);
        // Really squeezed: an uncompressed 720K image is larger than that by far.
        EXPECT_LT(bytes.size(), 737280u / 4) << t;
        // Read back with no type and no compression named: LibDsk finds both.
        const std::string raw = work.file("back.raw");
        const auto d = dsktrans(quote(out) + " -otype raw " + quote(raw));
        ASSERT_EQ(d.status, 0) << d.err;
        const std::string ref_720 = dir_->file("ref-720.raw");
        const auto ref = convert("-720 -otype raw", sample_disc(), ref_720);
        ASSERT_EQ(ref.status, 0) << ref.err;
        EXPECT_TRUE(read_file(raw) == read_file(ref_720)) << t;
    }
}

TEST_F(ImageTypes, CompressionsThatCannotBeWrittenAreRefused) {
    struct refusal {
        const char* comp;
        dsk_err_t code;
    };
    // tdlzh is read-only in LibDsk; gz is not built into Debian's LibDsk.
    for (const refusal& c : {refusal{"tdlzh", DSK_ERR_RDONLY}, refusal{"gz", DSK_ERR_NODRVR}}) {
        temp_dir work;
        const std::string out = work.file("out.dsk");
        const auto r = convert(std::string("-ocomp ") + c.comp, sample_disc(), out);
        EXPECT_EQ(r.status, 1) << c.comp;
        EXPECT_EQ(r.err, "Can't create " + out + ": " + dsk_strerror(c.code) + "\n") << c.comp;
    }
}

// ---------------------------------------------------------------------------------------
// Source types: the sample disc copied by dsktrans into each type, then converted.

struct read_case {
    const char* type;
    bool detected; // LibDsk recognises the type without -itype
};

std::ostream& operator<<(std::ostream& os, const read_case& c) {
    return os << c.type;
}

const read_case readable_types[] = {
    {"dsk", true},   {"edsk", true},    {"copyqm", true}, {"tele", true}, {"ldbs", true},
    {"sap", true},   {"imd", true},     {"ydsk", true},   {"raw", true},  {"rawoo", true},
    {"rawob", true}, {"logical", true}, {"myz80", false}, {"jv3", false},
};

class ImageTypesAsSource : public ImageTypes, public testing::WithParamInterface<read_case> {};

TEST_P(ImageTypesAsSource, ConvertsLikeTheSample) {
    const read_case& c = GetParam();
    temp_dir work;
    const std::string src = work.file(std::string("source.") + c.type);
    const auto made = dsktrans("-itype raw -format " + std::string(source_format) + " " +
                               quote(source_raw_) + " -otype " + c.type + " " + quote(src));
    ASSERT_EQ(made.status, 0) << made.err;

    std::vector<std::string> ways = {std::string("-itype ") + c.type,
                                     std::string("-itype=") + c.type};
    if (c.detected) {
        ways.push_back("");
    }
    for (const std::string& way : ways) {
        const std::string out = work.file("out.raw");
        std::remove(out.c_str());
        const auto r = convert(way + " -otype raw", src, out);
        ASSERT_EQ(r.status, 0) << "'" << way << "': " << r.err;
        EXPECT_TRUE(read_file(out) == refs_["default"]) << "'" << way << "'";
    }
}

INSTANTIATE_TEST_SUITE_P(All, ImageTypesAsSource, testing::ValuesIn(readable_types),
                         [](const testing::TestParamInfo<read_case>& i) {
                             return std::string(i.param.type);
                         });

// A squeezed source, found with and without -icomp.
TEST_F(ImageTypes, SqueezedSourceConvertsLikeTheSample) {
    temp_dir work;
    const std::string src = work.file("source.dsk.sq");
    const auto made = run(quote(testutil::mksrcdisc_bin()) + " -type dsk -comp sq " + quote(src) +
                          " " + quote(sample_file("sample.desc")));
    ASSERT_EQ(made.status, 0) << made.err;
    for (const char* way : {"", "-icomp sq", "-itype dsk -icomp sq"}) {
        const std::string out = work.file("out.raw");
        std::remove(out.c_str());
        const auto r = convert(std::string(way) + " -otype raw", src, out);
        ASSERT_EQ(r.status, 0) << way << ": " << r.err;
        EXPECT_TRUE(read_file(out) == refs_["default"]) << way;
    }
}

} // namespace
