// SPDX-License-Identifier: GPL-3.0-or-later
// The fuzzer's checks on the seed corpus and on every input that once broke the program,
// and proof that the checks see a broken directory or FAT.
#include "conversion_case.h"
#include "seeds.h"

#include "common/bytes.h"
#include "dosoverlay/dosoverlay.h"
#include "le_bytes.h"
#include "srcfixture.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace {

// An empty list gives an empty string, so a run without problems can be compared with "".
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) {
        out += l + "\n";
    }
    return out;
}

TEST(FuzzReplay, SeedCorpusKeepsEveryInvariant) {
    testutil::temp_dir tmp;
    for (const fuzzconv::seed& s : fuzzconv::make_seeds()) {
        SCOPED_TRACE(s.name);
        // What the conversion prints to stderr is captured and dropped. GoogleTest allows one
        // stderr capture at a time, so each must be ended before the next seed starts one; ending
        // it before the check also keeps the failure text out of it.
        testing::internal::CaptureStderr();
        const auto bad = fuzzconv::run_case(fuzzconv::decode_input(s.input), tmp.path().string());
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(bad.empty()) << joined(bad);
    }
}

TEST(FuzzReplay, RegressionInputsKeepEveryInvariant) {
    // directory_iterator throws on a folder that does not exist, so this case is skipped first. A
    // folder that exists but is empty passes without running anything.
    if (!std::filesystem::is_directory(FUZZ_REGRESSIONS)) {
        GTEST_SKIP() << "no regression inputs";
    }
    testutil::temp_dir tmp;
    for (const auto& f : std::filesystem::directory_iterator(FUZZ_REGRESSIONS)) {
        SCOPED_TRACE(f.path().filename().string());
        const std::vector<uint8_t> input = testutil::read_file(f.path().string());
        testing::internal::CaptureStderr();
        const auto bad = fuzzconv::run_case(fuzzconv::decode_input(input), tmp.path().string());
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(bad.empty()) << joined(bad);
    }
}

// A 720K conversion with -dos -xlt, held open, in which one fault is planted.
struct planted {
    // Declared before run because members are destroyed in reverse order: tmp outlives the
    // conversion made in it.
    testutil::temp_dir tmp;
    fuzzconv::finished_conversion run;
    // Picks the seed by name. If none matches, run stays as default-built, so a test must check
    // run.snap before calling disc() or dos(), which dereference it unchecked.
    planted() {
        for (const fuzzconv::seed& s : fuzzconv::make_seeds()) {
            if (s.name == "mixed-dos-xlt") {
                testing::internal::CaptureStderr();
                run = fuzzconv::convert_in_memory(fuzzconv::decode_input(s.input),
                                                  tmp.path().string());
                testing::internal::GetCapturedStderr();
            }
        }
    }
    quarneld::out_disc& disc() { return run.snap->disc; }
    quarneld::dos_state& dos() { return run.snap->dos; }
    uint8_t* entry(const char* name8, const char* type3, int extent, int user = 0) {
        const auto n = srcfixture::name11(name8, type3);
        return quarneld::cpm_find_entry(disc(), user, n.data(), extent);
    }
    // Compares the whole padded name with the start of each root directory slot. The pointer leads
    // into the live root directory, so writing through it plants a fault; a name that is not there
    // gives null, which first_cluster() does not test for.
    uint8_t* dos_slot(const char* name8, const char* type3) {
        const auto n = srcfixture::name11(name8, type3);
        for (int i = 0; i < 112; ++i) {
            uint8_t* slot = dos().root.data() + quarneld::dos_entry_size * i;
            if (std::equal(n.begin(), n.end(), slot)) {
                return slot;
            }
        }
        return nullptr;
    }
    int first_cluster(const char* name8, const char* type3) {
        return quarneld::get_le16(dos_slot(name8, type3) + quarneld::dos_at::first_cluster);
    }
    // Checks the directory and FAT as they stand in memory now, so a planted change shows without
    // converting again.
    std::string problems() {
        return joined(fuzzconv::check_cpm_directory(disc(), quarneld::spec_720k)) +
               joined(fuzzconv::check_dos(disc(), dos(), 720));
    }
};

// AL slots are 16-bit little-endian block numbers, hence the factor of two: slot 2 lies 4 bytes
// after the start of AL. Block 0 marks a slot as empty.
void set_al(uint8_t* entry, int slot, int block) {
    quarneld::put_le16(entry + quarneld::entry_at::al + 2 * slot, static_cast<uint16_t>(block));
}

int al(const uint8_t* entry, int slot) {
    return quarneld::get_le16(entry + quarneld::entry_at::al + 2 * slot);
}

struct plant_case {
    const char* fault;
    // A plain function pointer, so the lambdas in the table cannot capture anything and must reach
    // the disc through their argument.
    void (*plant)(planted&);
    const char* reported; // a part of the text the checks must give
};

// Each case makes one small change and names a text specific to it. In FAT12, 0xFFF ends a chain,
// and clusters 0 and 1 are reserved, so a link to 1 leaves the data area.
const plant_case plant_cases[] = {
    {"a block in two entries",
     [](planted& p) { set_al(p.entry("BIG", "DAT", 1), 0, al(p.entry("LOADER", "BIN", 0), 0)); },
     "also in entry"},
    {"more records than blocks",
     [](planted& p) { p.entry("LOADER", "BIN", 0)[quarneld::entry_at::rc] += 16; },
     "blocks for RC"},
    {"a block past the disc",
     [](planted& p) { set_al(p.entry("BIG", "DAT", 2), 0, p.disc().layout.dsm + 1); }, "outside"},
    {"a gap in the extent numbers",
     [](planted& p) { p.entry("BIG", "DAT", 1)[quarneld::entry_at::ex] = 5; },
     "extent numbers not"},
    {"a short entry before the last",
     [](planted& p) { p.entry("BIG", "DAT", 0)[quarneld::entry_at::rc] = 100; }, "not full"},
    {"an empty slot before a used one", [](planted& p) { set_al(p.entry("BIG", "DAT", 0), 2, 0); },
     "after an empty AL slot"},
    {"a missing SFCB",
     [](planted& p) { p.disc().dir[3 * quarneld::entry_size] = quarneld::user_free; },
     "SFCB missing"},
    {"a FAT loop",
     [](planted& p) {
         const int c = p.first_cluster("BIG", "DAT");
         // Links the cluster after the first back to the first: with c = 10 the chain runs 10, 11,
         // 10. This needs the file's second cluster to be c + 1.
         quarneld::fat12_set(p.dos().fat, c + 1, c);
     },
     "met twice"},
    {"a chain that ends early",
     [](planted& p) { quarneld::fat12_set(p.dos().fat, p.first_cluster("BIG", "DAT"), 0xFFF); },
     "chain ends after"},
    {"a chain into the reserved clusters",
     [](planted& p) { quarneld::fat12_set(p.dos().fat, p.first_cluster("BIG", "DAT"), 1); },
     "leaves the data area"},
    {"a chain over clusters that are not the file's",
     [](planted& p) { quarneld::fat12_set(p.dos().fat, p.first_cluster("BIG", "DAT"), 600); },
     "the file's block gives"},
    {"a FAT entry outside every chain",
     [](planted& p) { quarneld::fat12_set(p.dos().fat, 700, 0xFFF); }, "used outside"},
    {"a DOS size that is not the CP/M length",
     [](planted& p) {
         uint8_t* size = p.dos_slot("BIG", "DAT") + quarneld::dos_at::size;
         // One byte too many is enough, as the size must match the CP/M length exactly.
         quarneld::put_le32(size, testutil::get_le32(size) + 1);
     },
     "CP/M length"},
};

TEST(InvariantChecks, ReportEveryPlantedFault) {
    {
        // The unchanged conversion must report nothing, or a text found below could come from
        // something other than the planted fault.
        planted clean;
        ASSERT_TRUE(clean.run.snap && clean.run.snap->overlaid);
        // The cases write to extents 0 to 2 of this file without a null check.
        ASSERT_NE(clean.entry("BIG", "DAT", 2), nullptr); // three extents
        EXPECT_EQ(clean.problems(), "");
    }
    for (const plant_case& c : plant_cases) {
        SCOPED_TRACE(c.fault);
        // A new conversion for each case, so that faults do not add up.
        planted p;
        ASSERT_TRUE(p.run.snap && p.run.snap->overlaid);
        c.plant(p);
        // Only the expected text has to appear; one fault may set off other reports as well.
        EXPECT_NE(p.problems().find(c.reported), std::string::npos) << p.problems();
    }
}

} // namespace
