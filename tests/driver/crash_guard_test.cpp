// SPDX-License-Identifier: GPL-3.0-or-later
// A crash inside LibDsk while it opens the source, by stack exhaustion: the handler runs on
// its own stack (the exhausted one has no room for it), so the run still ends with the
// "LibDsk crashed" line and status 1 rather than by SIGSEGV. Each run is a death test, in a
// child process of its own; the crash is made inside the real dsk_open call's wrapper.

#include "driver/driver.h"

#include "dskfault.h"
#include "srcfixture.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace {

namespace sf = srcfixture;
using dskfault::call;

// Never cleared; read through volatile so that the recursion below cannot be proven endless
// and folded away.
volatile bool keep_going = true;

// Recurses until the stack runs out, each frame holding a page that must be written.
[[gnu::noinline]] int exhaust_stack(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    frame[sizeof frame - 1] = frame[0];
    if (!keep_going) {
        return depth;
    }
    return exhaust_stack(depth + 1) + frame[sizeof frame - 1];
}

// The run of the program in the child: the source open crashes by stack exhaustion. A
// sanitizer's own handler of SIGSEGV is put out of the way first, so that the program's
// handler is the one that meets the crash (the program installs it only over the default).
void run_with_crashing_open(const std::vector<std::string>& args) {
    std::signal(SIGSEGV, SIG_DFL);
    dskfault::reset();
    dskfault::before_nth(call::open, 1, [] { exhaust_stack(0); });
    std::vector<std::string> storage{"quarneld"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : storage) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    quarneld::quarneld_main(static_cast<int>(storage.size()), argv.data());
}

TEST(CrashGuardDeathTest, StackExhaustionInLibDskStillReportsTheCrash) {
    GTEST_FLAG_SET(death_test_style, "fast");
    testutil::temp_dir dir;
    const std::string src = dir.file("src.dsk");
    sf::disc d = sf::make_disc(sf::layout::standard);
    ASSERT_GE(sf::add_file(d, 0, "ONE", "TXT", sf::pattern(100, 1)), 0);
    ASSERT_EQ(sf::write_image(d, src), DSK_ERR_OK);
    const std::string line = "Can't open " + src + ": LibDsk crashed reading this image\\.";
    EXPECT_EXIT(run_with_crashing_open({src, dir.file("out.dsk")}), testing::ExitedWithCode(1),
                line);
    EXPECT_EXIT(run_with_crashing_open({"--list", src}), testing::ExitedWithCode(1), line);
}

} // namespace
