// SPDX-License-Identifier: GPL-3.0-or-later
// CP/M datestamps: the conversion of a broken-down time, the SOURCE_DATE_EPOCH text and the
// program's messages for the values it refuses, the stamps a fixed clock puts into the SFCB
// slots and the label of a real disc, whatever the time zone, and reproducible images.
#include "cpmtest.h"

#include "common/errors.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace quarneld;
using namespace cpmtest;
using testutil::cpm_putc;

using stamp4 = std::array<uint8_t, 4>;

// Checks four-byte stamps against values worked out by another route: fixed tables, differences of
// days_from_civil, and utc_stamp. A stamp is the day number, low byte first, with 1 January 1978
// as day 1, then hour and minute in packed BCD. The first tests call the conversion and the parser
// directly, the next read fixed and real clocks under a changed time zone. The disc tests move
// disc->clock between calls, since each call stamps with the clock it finds, and then look at the
// directory in memory or in the closed image.
stamp4 as4(const cpm_stamp& s) {
    return {s[0], s[1], s[2], s[3]};
}
// Copies the four bytes at p, which must all be readable, so that EXPECT_EQ compares contents and
// not addresses.
stamp4 at(const uint8_t* p) {
    return {p[0], p[1], p[2], p[3]};
}

// Packed BCD as the decimal digits read in base 16.
uint8_t bcd_by_text(int v) {
    // 45 becomes the text "45", which read in base 16 is 0x45. No shifting or dividing by ten is
    // involved, so an arithmetic slip in the tested code is not repeated here.
    char text[8];
    std::snprintf(text, sizeof text, "%02d", v);
    return static_cast<uint8_t>(std::strtol(text, nullptr, 16));
}

// The distance between the first days of two neighbouring months, so leap years come from
// days_from_civil. December needs January of the next year.
int days_in_month(int y, int m) {
    const int ny = m == 12 ? y + 1 : y;
    const int nm = m == 12 ? 1 : m + 1;
    return static_cast<int>(days_from_civil(ny, nm, 1) - days_from_civil(y, m, 1));
}

// Sets TZ for one test and puts back what was there.
class tz_override {
  public:
    explicit tz_override(const char* tz) {
        // The text is copied at once, because the pointer from getenv may no longer be valid after
        // setenv.
        if (const char* old = std::getenv("TZ"); old != nullptr) {
            old_ = old;
        }
        setenv("TZ", tz, 1);
        // localtime_r is not required to look at TZ by itself; tzset makes the new value take
        // effect.
        tzset();
    }
    ~tz_override() {
        // A TZ that was set to empty text is put back as such, while one that was not set is
        // removed again.
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    // A copy would restore TZ a second time, perhaps in the middle of another override.
    tz_override(const tz_override&) = delete;
    tz_override& operator=(const tz_override&) = delete;

  private:
    // Has no value when TZ was not set.
    std::optional<std::string> old_;
};

TEST(CpmStamp, FromBrokenDownTime) {
    struct row {
        int year; // from 1900
        // Counts from 0 like tm_yday, so 59 in a leap year is 29 February.
        int yday;
        int hour;
        int minute;
        // Low byte of the day first: 16861 is 0x41DD, so DD 41, and 9:05 follows as 09 05.
        stamp4 want;
    };
    const std::vector<row> rows{
        {78, 0, 0, 0, {0x01, 0x00, 0x00, 0x00}},     // 1 January 1978, day 1
        {78, 364, 12, 0, {0x6D, 0x01, 0x12, 0x00}},  // 31 December 1978, day 365
        {100, 0, 13, 45, {0x64, 0x1F, 0x13, 0x45}},  // 1 January 2000, day 8036
        {124, 59, 9, 5, {0xDD, 0x41, 0x09, 0x05}},   // 29 February 2024, day 16861
        {77, 0, 0, 0, {0x00, 0x00, 0x00, 0x00}},     // 1977: no day number
        {77, 200, 14, 30, {0x00, 0x00, 0x14, 0x30}}, // 1977 keeps hour and minute
        {77, 364, 23, 59, {0x00, 0x00, 0x23, 0x59}},  {70, 0, 8, 7, {0x00, 0x00, 0x08, 0x07}},
        {199, 364, 23, 59, {0x10, 0xAE, 0x23, 0x59}}, // 31 December 2099, day 44560
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.year + 1900 << " day " << r.yday);
        EXPECT_EQ(as4(cpm_stamp_from_time(r.year, r.yday, r.hour, r.minute)), r.want);
    }
}

TEST(CpmStamp, EveryDayFrom1978To2099CountsFromTheLastDayOf1977) {
    // The last day of 1977 counts as 0, which makes 1 January 1978 day 1.
    const long base = days_from_civil(1977, 12, 31);
    for (int y = 1978; y <= 2099; ++y) {
        int yday = 0;
        for (int m = 1; m <= 12; ++m) {
            // yday runs on across the months and starts again at 0 with each year.
            for (int d = 1; d <= days_in_month(y, m); ++d, ++yday) {
                const long want = days_from_civil(y, m, d) - base;
                const cpm_stamp s = cpm_stamp_from_time(y - 1900, yday, 0, 0);
                if (s[0] + 256 * s[1] != want) {
                    // Stops at the first wrong day, since one slip would otherwise be reported for
                    // thousands of days.
                    ADD_FAILURE() << y << "-" << m << "-" << d << " gives " << s[0] + 256 * s[1]
                                  << ", want " << want;
                    return;
                }
            }
        }
    }
}

TEST(CpmStamp, HourAndMinuteInPackedBcd) {
    for (int h = 0; h < 24; ++h) {
        for (int m = 0; m < 60; ++m) {
            // The date is arbitrary; only the two time bytes are compared, over all 1440 minutes
            // of a day.
            const cpm_stamp s = cpm_stamp_from_time(90, 10, h, m);
            ASSERT_EQ(s[2], bcd_by_text(h)) << h << ":" << m;
            ASSERT_EQ(s[3], bcd_by_text(m)) << h << ":" << m;
        }
    }
}

TEST(CpmStamp, SourceDateEpochTakesDigitsOnly) {
    struct row {
        const char* text;
        epoch_text kind;
        // Compared only for rows of kind moment.
        std::time_t value;
    };
    const std::vector<row> rows{
        {"0", epoch_text::moment, 0},
        {"1709197500", epoch_text::moment, 1709197500},
        {"007", epoch_text::moment, 7},
        {"4102444799", epoch_text::moment, 4102444799LL}, // 2099-12-31 23:59:59 UTC
        {"", epoch_text::not_a_number, 0},
        {"-1", epoch_text::not_a_number, 0},
        {"+5", epoch_text::not_a_number, 0},
        {" 5", epoch_text::not_a_number, 0},
        {"5 ", epoch_text::not_a_number, 0},
        {"12a", epoch_text::not_a_number, 0},
        {"1e9", epoch_text::not_a_number, 0},
        {"0x10", epoch_text::not_a_number, 0},
        {"1.5", epoch_text::not_a_number, 0},
        {"-4102444800", epoch_text::not_a_number, 0},
        {"4102444800 ", epoch_text::not_a_number, 0},
        // Whole numbers past what a stamp holds, from its first second of 2100 on.
        {"4102444800", epoch_text::too_late, 0},
        {"04102444800", epoch_text::too_late, 0},
        {"253402300799", epoch_text::too_late, 0}, // 9999-12-31 23:59:59 UTC
        {"9223372036854775807", epoch_text::too_late, 0},
        {"9223372036854775808", epoch_text::too_late, 0}, // past long long
        {"99999999999999999999999", epoch_text::too_late, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("[") + r.text + "]");
        // A new clock for each row, so a time accepted earlier cannot make a refused text look
        // fixed.
        stamp_clock c;
        EXPECT_EQ(parse_source_date_epoch(r.text, c), r.kind);
        // Refused text must leave the clock unfixed, whichever of the two reasons applies.
        EXPECT_EQ(c.fixed, r.kind == epoch_text::moment);
        if (r.kind == epoch_text::moment) {
            EXPECT_EQ(c.epoch, r.value);
        }
    }
    stamp_clock c;
    // A null pointer gets the same answer as empty text.
    EXPECT_EQ(parse_source_date_epoch(nullptr, c), epoch_text::not_a_number);
    EXPECT_FALSE(c.fixed);
    // The last second before 2100: 4102444800 - 1, the highest value the table above accepts.
    EXPECT_EQ(latest_epoch, days_from_civil(2100, 1, 1) * 86400 - 1);
}

TEST(CpmStamp, FixedClockIsBrokenDownInUtc) {
    // The sign in a POSIX TZ text is the reverse of the usual one: -9 lies east of UTC.
    tz_override tz("XST-9"); // nine hours east: the local date is a day later at 23:30 UTC
    const std::vector<std::time_t> moments{
        leap_morning,
        days_from_civil(2024, 2, 29) * 86400 + 23 * 3600 + 30 * 60,
        days_from_civil(1978, 1, 1) * 86400,
        days_from_civil(2099, 12, 31) * 86400 + 23 * 3600 + 59 * 60 + 59,
    };
    for (std::time_t t : moments) {
        SCOPED_TRACE(t);
        stamp4 got{};
        cpm_stamp_now(got.data(), clock_at(t));
        EXPECT_EQ(got, utc_stamp(t));
    }
    // Before 1978 the day is 0 and the time stays.
    stamp4 got{0xFF, 0xFF, 0xFF, 0xFF};
    // got starts as all FF, so the zero day bytes must really have been written.
    cpm_stamp_now(got.data(), clock_at(days_from_civil(1977, 6, 15) * 86400 + 12 * 3600 + 34 * 60));
    EXPECT_EQ(got, (stamp4{0x00, 0x00, 0x12, 0x34}));
    // got still holds 12 34 from the call before, so midnight has to overwrite the time bytes too.
    cpm_stamp_now(got.data(), clock_at(0));
    EXPECT_EQ(got, (stamp4{0x00, 0x00, 0x00, 0x00}));
}

TEST(CpmStamp, RealClockGivesTheLocalTime) {
    tz_override tz("XST-9");
    // Works out the expected stamp from localtime_r and the day difference, without the conversion
    // under test.
    auto local_stamp = [](std::time_t t) {
        std::tm parts{};
        localtime_r(&t, &parts);
        const long day = days_from_civil(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday) -
                         days_from_civil(1977, 12, 31);
        return stamp4{static_cast<uint8_t>(day & 0xFF), static_cast<uint8_t>(day >> 8),
                      bcd_by_text(parts.tm_hour), bcd_by_text(parts.tm_min)};
    };
    // The minute can turn during the call, so the stamp may match the time taken before it or the
    // one taken after.
    const stamp4 before = local_stamp(std::time(nullptr));
    stamp4 got{};
    cpm_stamp_now(got.data(), stamp_clock{});
    const stamp4 after = local_stamp(std::time(nullptr));
    EXPECT_TRUE(got == before || got == after);
    // Nine hours east of UTC, not UTC itself (unless the two agree on this minute).
    const stamp4 utc = utc_stamp(std::time(nullptr));
    // The hour byte is enough: a shift of nine hours always changes it, while the minutes stay the
    // same.
    EXPECT_NE(got[2], utc[2]);
}

// The moments of one test, each a minute apart, and their stamps.
std::time_t moment(int n) {
    // Starts at 23:50 UTC, so moments 0 to 8 share one UTC date, while nine hours east it is
    // already the next year.
    return days_from_civil(2031, 12, 31) * 86400 + 23 * 3600 + 50 * 60 + n * 60;
}

TEST(CpmStampDisc, SlotsAndLabelGetTheUtcStampsOfTheirMoments) {
    tz_override tz("XST-9");
    const format_facts& k = k_default;
    testutil::temp_dir tmp;
    const std::string path = tmp.file("d.dsk");
    std::unique_ptr<out_disc> disc;
    ASSERT_EQ(create(k, path, disc, clock_at(moment(0))), ERR_OK);
    // The literal is split because D is a hexadecimal digit: in one piece the escape would run on
    // into the D of DISC.
    const name11 label = cpm_name("MY\xA0"
                                  "DISC",
                                  "");
    ASSERT_EQ(cpm_make_label(*disc, label.data()), ERR_OK); // entry 0, stamped at moment 0

    // Entry 1: opened at 1, first block at 2, last block at 3.
    disc->clock = clock_at(moment(1));
    std::unique_ptr<out_file> f;
    ASSERT_EQ(cpm_open_write(*disc, &f, 0, cpm_name("ONE", "").data()), ERR_OK);
    ASSERT_NE(f->stamp_slot, nullptr);
    // Exactly one block of data. The byte put at moment 2 starts the second block, and the close
    // at moment 3 must replace any update stamp set before it.
    for (int i = 0; i < k.block_size; ++i) {
        ASSERT_EQ(cpm_putc(*f, 'a'), ERR_OK);
    }
    disc->clock = clock_at(moment(2));
    ASSERT_EQ(cpm_putc(*f, 'b'), ERR_OK);
    disc->clock = clock_at(moment(3));
    ASSERT_EQ(cpm_close_file(std::move(f)), ERR_OK);

    // Entry 2: empty, opened at 4, closed at 5: both stamps from the open.
    disc->clock = clock_at(moment(4));
    ASSERT_EQ(cpm_open_write(*disc, &f, 0, cpm_name("EMPTY", "").data()), ERR_OK);
    // The clock moves on before the close to show that closing an empty file leaves the update
    // stamp alone: want3 holds moment 4 twice.
    disc->clock = clock_at(moment(5));
    ASSERT_EQ(cpm_close_file(std::move(f)), ERR_OK);

    // Entry 4 (entry 3 is the SFCB): opened at 6, its only block at close at 7.
    disc->clock = clock_at(moment(6));
    ASSERT_EQ(cpm_open_write(*disc, &f, 0, cpm_name("FOUR", "").data()), ERR_OK);
    ASSERT_EQ(cpm_putc(*f, 'x'), ERR_OK);
    disc->clock = clock_at(moment(7));
    ASSERT_EQ(cpm_close_file(std::move(f)), ERR_OK);

    // Entry 5, stamped at 8.
    disc->clock = clock_at(moment(8));
    // The clock stands still for this file, so its create and update stamps are equal.
    ASSERT_EQ(put_file(*disc, 1, cpm_name("FIVE", ""), pattern(3, 1)), ERR_OK);
    ASSERT_EQ(cpm_close_disc(std::move(disc)), ERR_OK);

    // Writes four bytes from offset on without a range check; the offset may be at most 28 in a
    // 32-byte entry.
    auto put = [](entry_bytes& e, std::size_t offset, std::time_t t) {
        const stamp4 s = utc_stamp(t);
        std::copy(s.begin(), s.end(), e.begin() + static_cast<std::ptrdiff_t>(offset));
    };
    entry_bytes want_label{};
    want_label[0] = 0x20;
    std::copy(label.begin(), label.end(), want_label.begin() + 1);
    want_label[12] = 0x31;
    // One call writes both label stamps, so they are the same.
    put(want_label, 24, moment(0));
    put(want_label, 28, moment(0));
    entry_bytes want3{};
    want3[0] = 0x21; // the label's slot, bytes 1 to 10, stays zero
    // Each SFCB serves the three entries before it with slots of ten bytes from byte 1: entry 1
    // starts at 1 + 10 = 11, entry 2 at 21. The create stamp comes first and the update stamp four
    // bytes later.
    put(want3, 11, moment(1));
    put(want3, 15, moment(3));
    put(want3, 21, moment(4));
    put(want3, 25, moment(4));
    entry_bytes want7{};
    want7[0] = 0x21;
    // Slots count anew in each group of four entries, so entry 4 is back at byte 1 and entry 5 at
    // byte 11.
    put(want7, 1, moment(6));
    put(want7, 5, moment(7));
    put(want7, 11, moment(8));
    put(want7, 15, moment(8));

    const auto img = read_image(k, path);
    // Stops here if the image could not be read, before dir_of takes the directory from it.
    ASSERT_FALSE(img.empty());
    const auto dir = dir_of(k, img);
    EXPECT_EQ(dir[0], want_label);
    EXPECT_EQ(dir[3], want3);
    EXPECT_EQ(dir[7], want7);
    // An SFCB whose three entries are unused holds its mark and zeros otherwise.
    entry_bytes empty_sfcb{};
    empty_sfcb[0] = 0x21;
    EXPECT_EQ(dir[11], empty_sfcb);
    // The label stamp is the UTC date: 31 December 2031, not the local 1 January 2032.
    EXPECT_EQ(dir[0][24] + 256 * dir[0][25],
              days_from_civil(2031, 12, 31) - days_from_civil(1977, 12, 31));
}

TEST(CpmStampDisc, LabelTakesAFreshEntryEachTime) {
    const format_facts& k = k_720;
    testutil::temp_dir tmp;
    std::unique_ptr<out_disc> disc;
    ASSERT_EQ(create(k, tmp.file("d.dsk"), disc, clock_at(leap_morning)), ERR_OK);
    // The file takes entry 0, so the labels follow at 1, 2 and 4.
    ASSERT_EQ(put_file(*disc, 0, cpm_name("A", ""), {}), ERR_OK);
    ASSERT_EQ(cpm_make_label(*disc, cpm_name("FIRST", "").data()), ERR_OK);
    ASSERT_EQ(cpm_make_label(*disc, cpm_name("SECOND", "").data()), ERR_OK);
    ASSERT_EQ(cpm_make_label(*disc, cpm_name("THIRD", "").data()), ERR_OK);
    // Entries are 32 bytes long, so entry n starts at n * 32. The first label is still there after
    // two more were made.
    EXPECT_EQ(disc->dir[1 * 32], 0x20);
    EXPECT_EQ(disc->dir[2 * 32], 0x20);
    EXPECT_EQ(disc->dir[4 * 32], 0x20) << "entry 3 is an SFCB";
    EXPECT_EQ(std::memcmp(disc->dir + 2 * 32 + 1, cpm_name("SECOND", "").data(), 11), 0);
    EXPECT_EQ(std::memcmp(disc->dir + 4 * 32 + 1, cpm_name("THIRD", "").data(), 11), 0);
    // Only the file's slot is stamped.
    const stamp4 s = utc_stamp(leap_morning);
    EXPECT_EQ(at(disc->dir + 3 * 32 + 1), s);
    // Byte 11 of the SFCB is the slot of entry 1, the first label; the next check covers the slot
    // of entry 4, the third label, in the SFCB at 7.
    EXPECT_EQ(at(disc->dir + 3 * 32 + 11), (stamp4{}));
    EXPECT_EQ(at(disc->dir + 7 * 32 + 1), (stamp4{}));
    ASSERT_EQ(cpm_close_disc(std::move(disc)), ERR_OK);
}

TEST(CpmStampDisc, WithoutDatestampsNothingIsStampedAndNoLabelWritten) {
    const format_facts& k = k_180;
    testutil::temp_dir tmp;
    const std::string path = tmp.file("d.dsk");
    std::unique_ptr<out_disc> disc;
    ASSERT_EQ(create(k, path, disc, clock_at(leap_morning)), ERR_OK);
    // A copy of the whole directory: the label call reports success on this format and still must
    // not change a byte.
    std::vector<uint8_t> before(disc->dir, disc->dir + 32 * disc->layout.dir_entries);
    EXPECT_EQ(cpm_make_label(*disc, cpm_name("LABEL", "").data()), ERR_OK);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), disc->dir));
    for (int i = 0; i < 5; ++i) {
        std::unique_ptr<out_file> f;
        ASSERT_EQ(cpm_open_write(*disc, &f, 0, cpm_name("F" + std::to_string(i), "").data()),
                  ERR_OK);
        EXPECT_EQ(f->stamp_slot, nullptr);
        // Without SFCBs no entry is skipped, so the fourth file lands in entry 3.
        EXPECT_EQ(f->entry, disc->dir + 32 * i);
        ASSERT_EQ(cpm_putc(*f, i), ERR_OK);
        ASSERT_EQ(cpm_close_file(std::move(f)), ERR_OK);
    }
    ASSERT_EQ(cpm_close_disc(std::move(disc)), ERR_OK);
    const auto img = read_image(k, path);
    ASSERT_FALSE(img.empty());
    const auto dir = dir_of(k, img);
    entry_bytes free_entry;
    // A free entry is filled with E5 in all 32 bytes, not just marked in the first.
    free_entry.fill(0xE5);
    for (int i = 0; i < k.dir_entries(); ++i) {
        if (i < 5) {
            // The first byte of a used entry is the user number, 0 for these files.
            EXPECT_EQ(dir[i][0], 0) << i;
        } else {
            EXPECT_EQ(dir[i], free_entry) << i;
        }
    }
}

// One conversion's worth of writing onto a fresh disc.
std::vector<uint8_t> make_image(const testutil::temp_dir& tmp, const std::string& name,
                                std::time_t epoch) {
    const std::string path = tmp.file(name);
    std::unique_ptr<out_disc> disc;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return the image.
    EXPECT_EQ(create(k_720, path, disc, clock_at(epoch)), ERR_OK);
    EXPECT_EQ(cpm_make_label(*disc, cpm_name("REPRO", "").data()), ERR_OK);
    EXPECT_EQ(put_file(*disc, 0, cpm_name("A", "TXT"), pattern(5000, 1)), ERR_OK);
    // 70000 bytes reach into a fifth 16K extent, yet the file adds only two stamps to the count
    // checked in the test below.
    EXPECT_EQ(put_file(*disc, 3, cpm_name("B", "BIN"), pattern(70000, 2)), ERR_OK);
    EXPECT_EQ(put_file(*disc, 0, cpm_name("C", ""), {}), ERR_OK);
    EXPECT_EQ(cpm_close_disc(std::move(disc)), ERR_OK);
    // The file is read only after the disc is closed.
    return testutil::read_file(path);
}

TEST(CpmStampDisc, SameClockGivesByteIdenticalImages) {
    testutil::temp_dir tmp;
    const auto first = make_image(tmp, "one.dsk", leap_morning);
    const auto second = make_image(tmp, "two.dsk", leap_morning);
    // Two empty results would compare equal, so failed writing could pass for a reproducible
    // image.
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first, second);
    // A minute later the image differs, only in the stamp bytes.
    const auto later = make_image(tmp, "three.dsk", leap_morning + 60);
    // Equal sizes are required before the loop, which indexes both images by the length of the
    // first.
    ASSERT_EQ(later.size(), first.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < first.size(); ++i) {
        differing += first[i] != later[i] ? 1 : 0;
    }
    // The minute byte of 2 label stamps and 2 stamps for each of 3 files.
    EXPECT_EQ(differing, 8u);
}

} // namespace
