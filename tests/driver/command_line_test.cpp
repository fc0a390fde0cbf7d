// SPDX-License-Identifier: GPL-3.0-or-later
// The command line: a table of argument lists and the options record and file names each
// one gives, or the usage message. A few rows also go through the whole program, to show
// that the usage path prints the exact usage text, ends with status 1 and touches no image.

#include "driver/driver.h"

#include "dskfault.h"
#include "run_main.h"
#include "srcfixture.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using dskfault::call;

// A null text stays distinct from an empty one.
std::optional<std::string> text_of(const char* s) {
    // The null test comes first because building a std::string from a null pointer is undefined.
    // The optional also makes EXPECT_EQ compare characters instead of addresses, and it keeps an
    // option that was never given (nullopt) apart from one given as "-itype=" (an empty string).
    return s == nullptr ? std::nullopt : std::optional<std::string>(s);
}

// One command line and the result expected from it. The defaults are the result of the plain line
// "a b", so a row names just what differs from that. Designated initializers must follow the order
// of declaration: .size comes before .dos, and .json before .out, so moving a field here breaks
// rows that name it. When usage is true the fields after it are not compared.
struct row {
    std::vector<std::string> args; // after the program path
    bool usage = false;            // the usage message is due
    // Null means the option was not given. The row for "-itype=" expects "" instead, so the two
    // cases must not be merged.
    const char* itype = nullptr;
    // The one type or compression text with a value when nothing is given. "-otype=" replaces it
    // with an empty string and does not bring "dsk" back.
    const char* otype = "dsk";
    const char* icomp = nullptr;
    const char* ocomp = nullptr;
    // A flag held as 0 or 1, not a count: "-cpm -cpm" still expects 1.
    int cpm = 0;
    int xlt = 0;
    // 0 when no size was asked for, otherwise 180 or 720. "-dos" also sets 720, and the last
    // option to touch the size wins: "-180 -dos" expects 720, while "-dos -180" expects 180 with
    // dos still 1.
    int size = 0;
    int dos = 0;
    bool json = false;
    bool salvage = false;
    // Rows that expect this also expect salvage, even where "-keepbad" is given alone.
    bool keep_bad = false;
    // Excludes cpm in either order: "-auto -cpm" and "-cpm a b -auto" both expect the usage
    // message. In "-otype -auto -cpm" the text "-auto" is a value, so there is no clash.
    bool auto_layout = false;
    bool map = false;
    // Unlike the other options with a value, a repeat adds an entry instead of replacing the last
    // one. An empty value counts as an entry, eight entries are accepted, and a ninth turns the
    // whole line into a usage error.
    std::vector<std::string> merge{}; // the merge images, in order
    // Null in the rows for help and version, which take no file name. Listings set just the out
    // field below to null, since they read one image and write none.
    const char* in = "a";
    const char* out = "b";
    quarneld::run_mode mode = quarneld::run_mode::convert;
};

// Short names for the mode column of the table. Conversion has none because it is the default in
// row.
constexpr quarneld::run_mode list = quarneld::run_mode::list;
constexpr quarneld::run_mode help = quarneld::run_mode::help;
constexpr quarneld::run_mode version = quarneld::run_mode::version;

// Builds the trace text that tells which row failed, since the whole table runs inside one test.
// Brackets mark where each argument starts and ends, so {"-merge=", "a", "b"} shows as "quarneld
// [-merge=] [a] [b]" and an empty argument would still be seen.
std::string describe(const row& r) {
    std::string s = "quarneld";
    for (const std::string& a : r.args) {
        s += " [" + a + "]";
    }
    return s;
}

// Each row stands alone, so rows can be added in any place. An option that needs a value takes the
// next argument whatever it looks like: in "-ocomp a b c" the "a" is the compression, which leaves
// b and c as the file names, and in "-itype -- a b" the "--" is the type and ends nothing. Outside
// that position "--" is dropped even when repeated, so "-- a -- b" still gives a and b, while "--
// --" has no file name at all.
const std::vector<row> rows = {
    // File names and "--".
    {.args = {"a", "b"}},
    {.args = {}, .usage = true},
    {.args = {"a"}, .usage = true},
    {.args = {"a", "b", "c"}, .usage = true},
    {.args = {"--", "a", "b"}},
    {.args = {"a", "--", "b"}},
    {.args = {"a", "b", "--"}},
    {.args = {"--", "a", "--", "b"}},
    {.args = {"--", "--"}, .usage = true},
    {.args = {"--", "a"}, .usage = true},
    {.args = {"--", "-cpm", "b"}, .in = "-cpm"},
    {.args = {"--", "-a", "-b"}, .in = "-a", .out = "-b"},
    {.args = {"a", "--", "-itype"}, .out = "-itype"},
    {.args = {"--", "a", "b", "c"}, .usage = true},
    {.args = {"a", "-cpm", "b"}, .cpm = 1},
    // Values after "=" and in the next argument.
    {.args = {"-itype=raw", "a", "b"}, .itype = "raw"},
    {.args = {"-itype", "raw", "a", "b"}, .itype = "raw"},
    {.args = {"--itype", "raw", "a", "b"}, .itype = "raw"},
    {.args = {"--itype=raw", "a", "b"}, .itype = "raw"},
    {.args = {"-itype=a=b", "a", "b"}, .itype = "a=b"},
    {.args = {"-itype=", "a", "b"}, .itype = ""},
    {.args = {"-otype=", "a", "b"}, .otype = ""},
    {.args = {"-otype", "edsk", "-icomp=sq", "-ocomp", "tdlzh", "a", "b"},
     .otype = "edsk",
     .icomp = "sq",
     .ocomp = "tdlzh"},
    {.args = {"-itype", "--", "a", "b"}, .itype = "--"},
    {.args = {"-itype", "-cpm", "a", "b"}, .itype = "-cpm"},
    {.args = {"-ocomp", "a", "b", "c"}, .ocomp = "a", .in = "b", .out = "c"},
    {.args = {"a", "b", "-itype"}, .usage = true},
    {.args = {"a", "b", "--ocomp"}, .usage = true},
    // The five-character prefix match.
    {.args = {"-itypes=x", "a", "b"}, .itype = "x"},
    {.args = {"-icompression", "sq", "a", "b"}, .icomp = "sq"},
    {.args = {"-ocomp_anything=x", "a", "b"}, .ocomp = "x"},
    {.args = {"-ityp=x", "a", "b"}, .usage = true},
    {.args = {"-ityp", "x", "a", "b"}, .usage = true},
    {.args = {"-ITYPE=raw", "a", "b"}, .usage = true},
    {.args = {"-type=raw", "a", "b"}, .usage = true},
    {.args = {"-x=1", "a", "b"}, .usage = true},
    // Last wins.
    {.args = {"-itype=raw", "-itype", "dsk", "a", "b"}, .itype = "dsk"},
    {.args = {"-otype=raw", "--otype=edsk", "a", "b"}, .otype = "edsk"},
    {.args = {"-180", "-720", "a", "b"}, .size = 720},
    {.args = {"-720", "-180", "a", "b"}, .size = 180},
    // Flags and the size.
    {.args = {"-cpm", "-xlt", "a", "b"}, .cpm = 1, .xlt = 1},
    {.args = {"--cpm", "--xlt", "a", "b"}, .cpm = 1, .xlt = 1},
    {.args = {"-cpm", "-cpm", "a", "b"}, .cpm = 1},
    {.args = {"-180", "a", "b"}, .size = 180},
    {.args = {"-720", "a", "b"}, .size = 720},
    {.args = {"-dos", "a", "b"}, .size = 720, .dos = 1},
    {.args = {"--dos", "a", "b"}, .size = 720, .dos = 1},
    {.args = {"-dos", "-180", "a", "b"}, .size = 180, .dos = 1},
    {.args = {"-180", "-dos", "a", "b"}, .size = 720, .dos = 1},
    {.args = {"-dos", "-720", "a", "b"}, .size = 720, .dos = 1},
    {.args = {"-dos", "-180", "-720", "a", "b"}, .size = 720, .dos = 1},
    // Flags are exact and case-sensitive.
    {.args = {"-CPM", "a", "b"}, .usage = true},
    {.args = {"-Dos", "a", "b"}, .usage = true},
    {.args = {"-XLT", "a", "b"}, .usage = true},
    {.args = {"---cpm", "a", "b"}, .usage = true},
    {.args = {"-cpm=1", "a", "b"}, .usage = true},
    {.args = {"-dos=1", "a", "b"}, .usage = true},
    {.args = {"-1800", "a", "b"}, .usage = true},
    {.args = {"-", "a", "b"}, .usage = true},
    {.args = {"a", "b", "-"}, .usage = true},
    // --list: one file name, the options that shape what is read.
    {.args = {"--list", "a"}, .out = nullptr, .mode = list},
    {.args = {"-list", "a"}, .out = nullptr, .mode = list},
    {.args = {"a", "--list"}, .out = nullptr, .mode = list},
    {.args = {"--list", "--list", "a"}, .out = nullptr, .mode = list},
    {.args = {"-list", "-cpm", "-xlt", "-itype", "raw", "--icomp=sq", "a"},
     .itype = "raw",
     .icomp = "sq",
     .cpm = 1,
     .xlt = 1,
     .out = nullptr,
     .mode = list},
    {.args = {"--list", "--", "-a"}, .in = "-a", .out = nullptr, .mode = list},
    {.args = {"--list"}, .usage = true},
    {.args = {"--list", "a", "b"}, .usage = true},
    {.args = {"--list", "--", "a", "b"}, .usage = true},
    {.args = {"--list", "-180", "a"}, .usage = true},
    {.args = {"--list", "-720", "a"}, .usage = true},
    {.args = {"-dos", "--list", "a"}, .usage = true},
    {.args = {"--list", "-otype=raw", "a"}, .usage = true},
    {.args = {"--list", "--otypes", "raw", "a"}, .usage = true},
    {.args = {"--list", "-ocomp", "sq", "a"}, .usage = true},
    {.args = {"--list", "a", "-itype"}, .usage = true},
    // The new option texts stay exact: anything near them still gives the usage message.
    {.args = {"--list=1", "a"}, .usage = true},
    {.args = {"-LIST", "a"}, .usage = true},
    {.args = {"---list", "a"}, .usage = true},
    {.args = {"-lis", "a"}, .usage = true},
    {.args = {"-listing", "a"}, .usage = true},
    {.args = {"-list=x", "a", "b"}, .usage = true},
    {.args = {"-h"}, .usage = true},
    {.args = {"-v"}, .usage = true},
    {.args = {"--HELP"}, .usage = true},
    {.args = {"-help=1"}, .usage = true},
    {.args = {"--versions"}, .usage = true},
    // --help and --version stand alone.
    {.args = {"--help"}, .in = nullptr, .out = nullptr, .mode = help},
    {.args = {"-help"}, .in = nullptr, .out = nullptr, .mode = help},
    {.args = {"--version"}, .in = nullptr, .out = nullptr, .mode = version},
    {.args = {"-version"}, .in = nullptr, .out = nullptr, .mode = version},
    {.args = {"--help", "a"}, .usage = true},
    {.args = {"a", "b", "--help"}, .usage = true},
    {.args = {"--version", "a", "b"}, .usage = true},
    {.args = {"--help", "--version"}, .usage = true},
    {.args = {"--help", "--help"}, .usage = true},
    {.args = {"-cpm", "--help"}, .usage = true},
    {.args = {"--", "--help"}, .usage = true},
    // Where today's command lines put these texts, they keep their meaning.
    {.args = {"--", "--list", "b"}, .in = "--list"},
    {.args = {"-itype", "--list", "a", "b"}, .itype = "--list"},
    {.args = {"-otype", "-help", "a", "b"}, .otype = "-help"},
    {.args = {"a", "--", "--version"}, .out = "--version"},
    // -json: a flag of conversions and listings, anywhere among the options.
    {.args = {"-json", "a", "b"}, .json = true},
    {.args = {"a", "--json", "b"}, .json = true},
    {.args = {"a", "b", "-json", "-dos"}, .size = 720, .dos = 1, .json = true},
    {.args = {"--list", "-json", "a"}, .json = true, .out = nullptr, .mode = list},
    {.args = {"-json", "--list", "-cpm", "a"},
     .cpm = 1,
     .json = true,
     .out = nullptr,
     .mode = list},
    {.args = {"-json", "--list", "-dos", "a"}, .usage = true},
    {.args = {"--help", "-json"}, .usage = true},
    {.args = {"-json", "--version"}, .usage = true},
    {.args = {"-json=1", "a", "b"}, .usage = true},
    {.args = {"-JSON", "a", "b"}, .usage = true},
    {.args = {"-jsonx", "a", "b"}, .usage = true},
    {.args = {"-itype", "-json", "a", "b"}, .itype = "-json"},
    // -salvage and -keepbad: flags of conversions and listings; -keepbad salvages too.
    {.args = {"-salvage", "a", "b"}, .salvage = true},
    {.args = {"a", "b", "--keepbad"}, .salvage = true, .keep_bad = true},
    {.args = {"-keepbad", "-salvage", "a", "b"}, .salvage = true, .keep_bad = true},
    {.args = {"--list", "-salvage", "a"}, .salvage = true, .out = nullptr, .mode = list},
    {.args = {"-keepbad", "--list", "-json", "a"},
     .json = true,
     .salvage = true,
     .keep_bad = true,
     .out = nullptr,
     .mode = list},
    {.args = {"-salvage=1", "a", "b"}, .usage = true},
    {.args = {"-SALVAGE", "a", "b"}, .usage = true},
    {.args = {"-keepBad", "a", "b"}, .usage = true},
    {.args = {"-keep", "a", "b"}, .usage = true},
    {.args = {"-salvaged", "a", "b"}, .usage = true},
    {.args = {"--list", "-salvage", "a", "b"}, .usage = true},
    {.args = {"-otype", "-keepbad", "a", "b"}, .otype = "-keepbad"},
    // -auto: a flag of conversions and listings; never with -cpm.
    {.args = {"-auto", "a", "b"}, .auto_layout = true},
    {.args = {"--list", "--auto", "a"}, .auto_layout = true, .out = nullptr, .mode = list},
    {.args = {"-auto", "-cpm", "a", "b"}, .usage = true},
    {.args = {"-cpm", "a", "b", "-auto"}, .usage = true},
    {.args = {"-AUTO", "a", "b"}, .usage = true},
    {.args = {"-auto=1", "a", "b"}, .usage = true},
    {.args = {"-otype", "-auto", "-cpm", "a", "b"}, .otype = "-auto", .cpm = 1},
    // -map: a flag of conversions and listings.
    {.args = {"-map", "a", "b"}, .map = true},
    {.args = {"--list", "--map", "-json", "a"},
     .json = true,
     .map = true,
     .out = nullptr,
     .mode = list},
    {.args = {"-map=1", "a", "b"}, .usage = true},
    {.args = {"-maps", "a", "b"}, .usage = true},
    // -merge: a value that is kept each time it is given, in order, up to eight times.
    {.args = {"-merge", "m1", "a", "b"}, .merge = {"m1"}},
    {.args = {"--merge=m1", "-merge", "-m2", "a", "b"}, .merge = {"m1", "-m2"}},
    {.args = {"--list", "-merge", "m1", "a"}, .merge = {"m1"}, .out = nullptr, .mode = list},
    {.args = {"-merge=", "a", "b"}, .merge = {""}},
    {.args = {"-merge=1", "-merge=2", "-merge=3", "-merge=4", "-merge=5", "-merge=6", "-merge=7",
              "-merge=8", "a", "b"},
     .merge = {"1", "2", "3", "4", "5", "6", "7", "8"}},
    {.args = {"-merge=1", "-merge=2", "-merge=3", "-merge=4", "-merge=5", "-merge=6", "-merge=7",
              "-merge=8", "-merge=9", "a", "b"},
     .usage = true},
    {.args = {"a", "b", "-merge"}, .usage = true},
    {.args = {"-MERGE", "m1", "a", "b"}, .usage = true},
    {.args = {"-merg", "m1", "a", "b"}, .usage = true},
};

// Feeds each row to parse_command_line directly, without running the program, and compares the
// record field by field. A failed EXPECT lets the remaining rows run, but a failed ASSERT ends the
// test at that row, so later rows are then not checked.
TEST(DriverCommandLine, Table) {
    for (const row& r : rows) {
        SCOPED_TRACE(describe(r));
        // Owns the characters that argv points into. It is filled completely before the first
        // pointer is taken, because a vector that grows moves its strings, and a short string
        // keeps its characters inside the object itself. It also has to live until the last
        // comparison of the row.
        std::vector<std::string> storage{"quarneld"};
        storage.insert(storage.end(), r.args.begin(), r.args.end());
        std::vector<char*> argv;
        // The loop variable must be a reference: a copy would die at the end of each pass and
        // leave its pointer dangling. It must also be non-const, so that data() gives the char*
        // that argv needs.
        for (std::string& s : storage) {
            argv.push_back(s.data());
        }
        // Ends the array with a null pointer, as the language promises for the argv of main. The
        // count passed below is therefore storage.size() and not argv.size(): for "a b" these are
        // 3 and 4.
        argv.push_back(nullptr);

        // A new record for each row, so a row cannot pass on values left by the one before it.
        // Reuse of a record has its own test below.
        quarneld::command_line cl;
        const bool ok =
            quarneld::parse_command_line(static_cast<int>(storage.size()), argv.data(), cl);
        // The parser returns false when the usage message is due. This stops the test instead of
        // going on, because after a wrong answer the fields say nothing useful.
        ASSERT_EQ(ok, !r.usage);
        // What a refused line leaves in the record is not laid down here, so nothing more is
        // compared.
        if (r.usage) {
            continue;
        }
        const quarneld::options& o = cl.opts;
        // The texts go through text_of on both sides, since EXPECT_EQ on two char pointers would
        // compare addresses and fail even for equal text.
        EXPECT_EQ(text_of(o.itype), text_of(r.itype));
        EXPECT_EQ(text_of(o.otype), text_of(r.otype));
        EXPECT_EQ(text_of(o.icomp), text_of(r.icomp));
        EXPECT_EQ(text_of(o.ocomp), text_of(r.ocomp));
        EXPECT_EQ(o.cpm, r.cpm);
        EXPECT_EQ(o.xlt, r.xlt);
        // The size and the dos flag are checked separately because a later size option changes one
        // and leaves the other: "-dos -180" gives 180 and 1.
        EXPECT_EQ(o.size, r.size);
        EXPECT_EQ(o.dos, r.dos);
        EXPECT_EQ(o.json, r.json);
        EXPECT_EQ(o.salvage, r.salvage);
        EXPECT_EQ(o.keep_bad, r.keep_bad);
        EXPECT_EQ(o.auto_layout, r.auto_layout);
        EXPECT_EQ(o.map, r.map);
        // Must hold before the loop, which indexes o.merge by the expected length and would
        // otherwise look at entries the line never filled. Rows without merge images check here
        // that the count is 0.
        ASSERT_EQ(o.merge_count, static_cast<int>(r.merge.size()));
        for (std::size_t k = 0; k < r.merge.size(); ++k) {
            // An optional compared with a plain string is unequal when it is empty, so a null
            // entry shows up as a failure and does not crash the test.
            EXPECT_EQ(text_of(o.merge[k]), r.merge[k]);
        }
        // For "-- -cpm b" this expects the input name "-cpm": after "--" a leading dash has no
        // meaning.
        EXPECT_EQ(text_of(cl.infile), text_of(r.in));
        EXPECT_EQ(text_of(cl.outfile), text_of(r.out));
        EXPECT_EQ(cl.mode, r.mode);
    }
}

// A record left over from an earlier reading must not leak into the next one.
TEST(DriverCommandLine, StartsFromTheInitialRecord) {
    // Each option here sets something the second line does not mention: "-dos" sets both the dos
    // flag and size 720, and the others set cpm and itype. An option added to the record can be
    // covered by adding it here and checking its initial value below.
    std::vector<std::string> first{"quarneld", "-dos", "-cpm", "-itype=raw", "x", "y"};
    std::vector<std::string> second{"quarneld", "a", "b"};
    // These arrays hold the arguments and nothing else, so their own sizes, 6 and 3, serve as the
    // argument counts.
    std::vector<char*> argv1;
    std::vector<char*> argv2;
    for (std::string& s : first) {
        argv1.push_back(s.data());
    }
    for (std::string& s : second) {
        argv2.push_back(s.data());
    }
    // One record for both calls, which is the point of the test; a second one would make it pass
    // without proving anything.
    quarneld::command_line cl;
    // Has to succeed, or the record might hold nothing that could leak into the second reading.
    ASSERT_TRUE(quarneld::parse_command_line(static_cast<int>(argv1.size()), argv1.data(), cl));
    ASSERT_TRUE(quarneld::parse_command_line(static_cast<int>(argv2.size()), argv2.data(), cl));
    EXPECT_EQ(cl.opts.dos, 0);
    EXPECT_EQ(cl.opts.cpm, 0);
    // A leftover from the first line would show as 720 here.
    EXPECT_EQ(cl.opts.size, 0);
    // Compared with null directly: the type must be absent again, neither "raw" nor an empty
    // string.
    EXPECT_EQ(cl.opts.itype, nullptr);
    EXPECT_EQ(text_of(cl.infile), "a");
}

// The usage message, written out here line by line.
const std::string usage_text = "Syntax: QUARNELD {options} infile.dsk outfile.dsk\n"
                               "\n"
                               "Options:\n"
                               "-itype type: Input file type (default=autodetect)\n"
                               "-otype type: Output file type (default=dsk)\n"
                               "-icomp type: Input compression (default=autodetect)\n"
                               "-ocomp type: Output compression (default=none)\n"
                               "-cpm:        Input disk is CP/M format\n"
                               "-xlt:        Attempt to convert file headers\n"
                               "-180:        Output 180k disc image\n"
                               "-720:        Output 720k disc image\n"
                               "-dos:        Output DOS disc image\n";

// Runs the program in-process, so that the LibDsk wrappers can count its calls, and takes one or
// more lines from several kinds of usage error in the table. The counters and the file system are
// both checked, so an output made by another route than the wrapped create call would still be
// noticed.
TEST(DriverCommandLine, UsagePathPrintsTheUsageTextAndTouchesNoImage) {
    testutil::temp_dir dir;
    const std::string src = dir.file("src.dsk");
    const std::string out = dir.file("out.dsk");
    const std::string third = dir.file("third.dsk");
    // Writing the source goes through the same LibDsk wrappers that are counted below, so it has
    // to come before the reset in the loop.
    ASSERT_EQ(srcfixture::write_image(srcfixture::make_disc(srcfixture::layout::standard), src),
              DSK_ERR_OK);

    // Each list names a real source, so a run that went past the command line would open it
    // and create an output.
    const std::vector<std::vector<std::string>> lists = {
        {},
        {src},
        {src, out, third},
        {"-ityp=raw", src, out},
        {src, out, "-itype"},
        {"-CPM", src, out},
        {"-", src, out},
        {"---dos", src, out},
        {"--list"},
        {"--list", src, out},
        {"--list", "-dos", src},
        {"--list", "-otype=raw", src},
        {"--help", src},
        {"--version", src, out},
        {"--list=1", src},
    };
    for (const auto& args : lists) {
        std::string shown;
        for (const std::string& a : args) {
            shown += " [" + a + "]";
        }
        SCOPED_TRACE(shown);
        // Clears the calls recorded while the source was built and by the previous list; without
        // it the counts of 0 below could not hold.
        dskfault::reset();
        const testutil::run_result r = testutil::run_main(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, usage_text);
        // The usage text belongs on standard error alone, so output sent to a file or a pipe stays
        // empty.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(dskfault::count(call::open), 0);
        EXPECT_EQ(dskfault::count(call::creat), 0);
        EXPECT_FALSE(fs::exists(out));
        // The third name matters for the list with three file names, where a run that took the
        // wrong pair could create this file instead of out.dsk.
        EXPECT_FALSE(fs::exists(third));
    }
}

// The same through the real binary: the exit status and stream as the shell sees them.
TEST(DriverCommandLine, UsageFromTheBinary) {
    testutil::temp_dir dir;
    // The named file does not exist in the new folder. With one file name the usage message must
    // win; a run that tried to open the source would report "Can't open" instead.
    const testutil::run_result r = testutil::run(
        testutil::quote(testutil::quarneld_bin()) + " only-one.dsk", dir.path().string());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, usage_text);
    EXPECT_EQ(r.out, "");
}

// --help: the usage text and a line for every other option, "--" last, on standard output,
// status 0; nothing is opened.
const std::string help_text = usage_text +
                              "-json:       Write a report of the run in JSON on standard output\n"
                              "-salvage:    Copy files with unreadable sectors, filled, and say "
                              "where\n"
                              "-keepbad:    As -salvage, keeping sectors that read with a data "
                              "error\n"
                              "-auto:       Input disk layout: CP/M format when only that one "
                              "holds files\n"
                              "-map:        Read every sector: with --list a map of the disc\n"
                              "-merge file: Another image of the same disc (up to 8)\n"
                              "--list:      List what a conversion of infile.dsk would make (no "
                              "outfile.dsk)\n"
                              "--help:      Show this text\n"
                              "--version:   Show the program's version\n"
                              "--:          End of options: file names follow\n";

// The conversion to std::string comes first because two string literals cannot be joined with "+";
// the macro must expand to a string literal or another C string.
const std::string version_text = std::string("quarneld ") + QUARNELD_VERSION + "\n";

// Both spellings of each option must give the same text on standard output with status 0, the
// reverse of the usage path, which uses standard error and status 1.
TEST(DriverInfoOptions, HelpAndVersionInProcess) {
    struct info_row {
        std::vector<std::string> args;
        // Points at one of the expected texts defined above, which live for the whole program, so
        // the rows share them and own nothing.
        const std::string* out;
    };
    const info_row table[] = {{{"--help"}, &help_text},
                              {{"-help"}, &help_text},
                              {{"--version"}, &version_text},
                              {{"-version"}, &version_text}};
    for (const info_row& r : table) {
        // Each row has exactly one argument, so the first one names it; a row with no arguments
        // would make this index invalid.
        SCOPED_TRACE(r.args[0]);
        dskfault::reset();
        const testutil::run_result res = testutil::run_main(r.args);
        EXPECT_EQ(res.status, 0);
        EXPECT_EQ(res.out, *r.out);
        EXPECT_EQ(res.err, "");
        // Stricter than counting opens and creates: no wrapped LibDsk call of any kind may appear
        // in the log.
        EXPECT_TRUE(dskfault::log().empty());
    }
}

TEST(DriverInfoOptions, HelpAndVersionFromTheBinary) {
    testutil::temp_dir dir;
    // Quoted once for the shell, so that a build path containing blanks still works in all three
    // commands below.
    const std::string bin = testutil::quote(testutil::quarneld_bin());
    const testutil::run_result h = testutil::run(bin + " --help", dir.path().string());
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out, help_text);
    EXPECT_EQ(h.err, "");
    const testutil::run_result v = testutil::run(bin + " -version", dir.path().string());
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, version_text);
    EXPECT_EQ(v.err, "");
    // The version is the build's: a dotted number such as CMake's project version.
    const std::string number = QUARNELD_VERSION;
    // Needed beside the next check, because a search in an empty string also finds nothing and
    // would let an empty version pass.
    EXPECT_FALSE(number.empty());
    // Anything but digits and dots fails: in "1.2-rc1" the search would stop at the dash, position
    // 3. A build that adds such a suffix has to change this check too.
    EXPECT_EQ(number.find_first_not_of("0123456789."), std::string::npos);
    // And a wrong command line still gives the usage text on standard error, status 1.
    const testutil::run_result w = testutil::run(bin + " --help extra", dir.path().string());
    // "--help" counts only when it stands alone, so one more argument moves the output from
    // standard output to standard error and the status from 0 to 1.
    EXPECT_EQ(w.status, 1);
    EXPECT_EQ(w.out, "");
    EXPECT_EQ(w.err, usage_text);
    // All three commands ran with this folder as their working directory, so a file created under
    // a relative name by any of them would be found here.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

} // namespace
