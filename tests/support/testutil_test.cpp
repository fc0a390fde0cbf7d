// SPDX-License-Identifier: GPL-3.0-or-later
// The test support's command runner: a command that hangs is stopped at its limit, with
// everything it started, so that a hung program fails its test instead of stalling the suite.
#include "testutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// True while that process runs: its /proc entry is there and it is not a zombie.
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field;
    std::string command;
    std::string state;
    return static_cast<bool>(stat >> pid_field >> command >> state) && state != "Z";
}

TEST(TestSupportRun, CommandBlockedOnAFifoIsKilledWithItsChildrenAtTheLimit) {
    testutil::temp_dir dir;
    const std::string fifo = dir.file("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    // The shell waits for a child that waits for a writer that never comes.
    const testutil::run_result r =
        testutil::run("cat pipe & echo $! >cat.pid; wait", dir.path().string(), 1s);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.err, "(killed: still running after 1 s)\n");
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 10s);
    // The child went with the shell.
    pid_t cat = 0;
    ASSERT_TRUE(std::ifstream(dir.file("cat.pid")) >> cat);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (running(cat) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(running(cat));
    if (running(cat)) {
        kill(cat, SIGKILL);
    }
}

TEST(TestSupportRun, CommandThatEndsGivesItsStatusAndStreams) {
    testutil::temp_dir dir;
    // Standard input is empty, so a reader of it ends at once.
    const testutil::run_result r =
        testutil::run("cat; pwd; echo oops >&2; exit 3", dir.path().string());
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, dir.path().string() + "\n");
    EXPECT_EQ(r.err, "oops\n");
}

} // namespace
