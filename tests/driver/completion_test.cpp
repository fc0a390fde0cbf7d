// SPDX-License-Identifier: GPL-3.0-or-later
// The packaged bash completion, run in a real bash: it offers every option of the table (those
// that --help shows, and the three the manual alone documents) and nothing else, file names
// for the other arguments and after "--", and nothing as the value of a type or compression.
// shellcheck finds nothing in it.

#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testutil::quote;

// What the completion offers for the words of a command line, the last being completed, in a
// bash run in `cwd`.
std::set<std::string> offered(const std::vector<std::string>& words, const std::string& cwd) {
    std::string array;
    for (const std::string& w : words) {
        array += " " + quote(w);
    }
    const std::string script = "source " + quote(QUARNELD_COMPLETION) + "\n" +
                               "COMP_WORDS=(quarneld" + array + ")\n" +
                               "COMP_CWORD=" + std::to_string(words.size()) + "\n" +
                               "_quarneld\n"
                               "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    const auto r = testutil::run("bash -c " + quote(script), cwd);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::set<std::string> out;
    for (const std::string& line : testutil::lines_of(r.out)) {
        if (!line.empty()) {
            out.insert(line);
        }
    }
    return out;
}

// The options --help names: the first word of each of its lines that begins with '-'.
std::set<std::string> help_options() {
    const auto r = testutil::run(quote(testutil::quarneld_bin()) + " --help");
    EXPECT_EQ(r.status, 0);
    std::set<std::string> out;
    for (const std::string& line : testutil::lines_of(r.out)) {
        if (line.rfind('-', 0) == 0) {
            std::istringstream words(line);
            std::string first;
            words >> first;
            if (first.back() == ':') {
                first.pop_back();
            }
            out.insert(first);
        }
    }
    return out;
}

TEST(BashCompletion, OffersEveryOptionOfTheTable) {
    testutil::temp_dir dir;
    // --help names every option; "--" ends them and is no option to offer.
    std::set<std::string> expected = help_options();
    ASSERT_EQ(expected.erase("--"), 1u);
    ASSERT_TRUE(expected.contains("-salvage"));
    EXPECT_EQ(offered({"-"}, dir.path().string()), expected);
    EXPECT_EQ(offered({"-x"}, dir.path().string()), std::set<std::string>{"-xlt"});
    EXPECT_EQ(offered({"--"}, dir.path().string()),
              (std::set<std::string>{"--list", "--help", "--version"}));
    // Later in the command line too.
    EXPECT_EQ(offered({"-cpm", "src.dsk", "-s"}, dir.path().string()),
              std::set<std::string>{"-salvage"});
}

TEST(BashCompletion, OffersFileNamesElsewhere) {
    testutil::temp_dir dir;
    testutil::write_file(dir.file("src.dsk"), {1});
    testutil::write_file(dir.file("-odd.dsk"), {2});
    const std::string at = dir.path().string();
    EXPECT_EQ(offered({"sr"}, at), std::set<std::string>{"src.dsk"});
    EXPECT_EQ(offered({"-xlt", "src.dsk", ""}, at), (std::set<std::string>{"src.dsk", "-odd.dsk"}));
    // After "--" a word that begins with '-' is a file name.
    EXPECT_EQ(offered({"--", "-o"}, at), std::set<std::string>{"-odd.dsk"});
    // The value of a type or compression option is LibDsk's name, not offered.
    for (const char* opt : {"-itype", "-otype", "-icomp", "-ocomp"}) {
        EXPECT_EQ(offered({opt, ""}, at), std::set<std::string>{}) << opt;
    }
}

TEST(BashCompletion, ShellcheckFindsNothing) {
    const auto r = testutil::run("shellcheck --shell=bash " + quote(QUARNELD_COMPLETION));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

} // namespace
