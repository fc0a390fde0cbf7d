// SPDX-License-Identifier: GPL-3.0-or-later
// The real program ended by SIGINT, SIGTERM and SIGHUP at random moments, by every other
// signal that ends a process (crashes included) while it writes, by the file-size limit, by
// SIGPIPE from a reader that goes away mid-run or after ten bytes (as `| head -c 10` does),
// and two runs writing one output at once; long output names. Afterwards the output path must hold
// either the old image or the complete new one, compared byte for byte with a reference conversion
// at the same moment, and no other file may be left in its folder. A signal that was ignored when
// the program started stays ignored.
#include "integrity_support.h"
#include "srcfixture.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <random>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using integrity::folder_names;
using testutil::read_file;
using testutil::temp_dir;

// A long run (720K, DOS overlay, header translation), for a wide window to hit.
const std::vector<std::string> run_options{"-dos", "-xlt"};

std::vector<std::string> args_for(const std::string& out,
                                  const std::string& source = integrity::sample_source()) {
    std::vector<std::string> a = run_options;
    a.push_back(source);
    a.push_back(out);
    return a;
}

// Long enough for any run, even in a sanitizer build; a run that takes longer has hung.
constexpr auto run_limit = 60s;

class Interrupted : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        temp_dir scratch;
        fresh_ = integrity::reference_image(run_options, integrity::new_epoch, scratch);
        old_ = integrity::reference_image(run_options, integrity::old_epoch, scratch);
        // A second source whose files fill most of the disc with other bytes, so that two
        // images written over each other differ wherever they mix.
        sources_ = std::make_unique<temp_dir>();
        other_source_ = sources_->file("other.dsk");
        namespace sf = srcfixture;
        sf::disc d = sf::make_disc(sf::layout::standard);
        for (int i = 0; i < 4; ++i) {
            std::vector<uint8_t> data = sf::pattern(30 * 1024, 500 + static_cast<uint32_t>(i));
            data[0] = 'X'; // no short header
            ASSERT_GE(sf::add_file(d, 0, "FILL" + std::to_string(i), "DAT", data), 0);
        }
        ASSERT_EQ(sf::write_image(d, other_source_, "dsk"), DSK_ERR_OK);
        const std::string other_out = scratch.file("other-out.dsk");
        const pid_t other =
            integrity::spawn_quarneld(args_for(other_out, other_source_), integrity::new_epoch);
        ASSERT_GT(other, 0);
        const int other_status = integrity::wait_bounded(other, run_limit);
        ASSERT_TRUE(WIFEXITED(other_status) && WEXITSTATUS(other_status) == 0);
        other_ = read_file(other_out);
        // How long a whole run takes here, from start to exit: the median of five.
        std::vector<std::chrono::microseconds> times;
        for (int i = 0; i < 5; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const pid_t pid = integrity::spawn_quarneld(args_for(scratch.file("timed.dsk")),
                                                        integrity::new_epoch);
            ASSERT_GT(pid, 0);
            ASSERT_NE(integrity::wait_bounded(pid, run_limit), -1);
            times.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - start));
        }
        std::sort(times.begin(), times.end());
        run_time_ = times[2];
    }
    static void TearDownTestSuite() { sources_.reset(); }
    void SetUp() override {
        ASSERT_FALSE(other_.empty());
        ASSERT_FALSE(fresh_.empty());
        ASSERT_FALSE(old_.empty());
        ASSERT_NE(fresh_, old_);
    }

    // The output path after a run: the old image or the new one, alone in its folder.
    static void expect_old_or_new(const temp_dir& dir, const std::string& out, bool had_old,
                                  bool& is_old) {
        const bool exists = std::filesystem::exists(out);
        const std::vector<uint8_t> bytes = exists ? read_file(out) : std::vector<uint8_t>{};
        is_old = had_old ? exists && bytes == old_ : !exists;
        EXPECT_TRUE(is_old || bytes == fresh_)
            << (exists ? std::to_string(bytes.size()) + " bytes that are neither image"
                       : "no output");
        EXPECT_EQ(folder_names(dir.path().string()),
                  exists ? std::set<std::string>{"out.dsk"} : std::set<std::string>{})
            << "a file was left beside the output";
    }

    static std::vector<uint8_t> fresh_;
    static std::vector<uint8_t> old_;
    static std::unique_ptr<temp_dir> sources_;
    static std::string other_source_;
    static std::vector<uint8_t> other_; // the second source converted at the fixed moment
    static std::chrono::microseconds run_time_;
};
std::vector<uint8_t> Interrupted::fresh_;
std::vector<uint8_t> Interrupted::old_;
std::unique_ptr<temp_dir> Interrupted::sources_;
std::string Interrupted::other_source_;
std::vector<uint8_t> Interrupted::other_;
std::chrono::microseconds Interrupted::run_time_{};

class KilledBy : public Interrupted, public testing::WithParamInterface<int> {};

TEST_P(KilledBy, AtRandomMomentsLeavesTheOldImageOrTheWholeNewOne) {
    const int sig = GetParam();
    temp_dir dir;
    const std::string out = dir.file("out.dsk");
    std::random_device seed_source;
    const unsigned seed = seed_source();
    std::mt19937 rng(seed);
    // From the start of the run to a little past its usual end.
    std::uniform_int_distribution<long> delay_us(0, run_time_.count() * 3 / 2);

    constexpr int max_tries = 60;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    int tries = 0;
    int killed_while_writing = 0;
    int completed = 0;
    for (; tries < max_tries && std::chrono::steady_clock::now() < deadline; ++tries) {
        SCOPED_TRACE("try " + std::to_string(tries) + ", seed " + std::to_string(seed));
        testutil::write_file(out, old_);
        const pid_t pid = integrity::spawn_quarneld(args_for(out), integrity::new_epoch);
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        const bool made_temporary = integrity::writing_image(pid);
        kill(pid, sig);
        const int status = integrity::wait_bounded(pid, run_limit);
        ASSERT_NE(status, -1) << "the run did not end";
        bool is_old = false;
        expect_old_or_new(dir, out, true, is_old);
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), sig);
            killed_while_writing += (is_old && made_temporary) ? 1 : 0;
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 0);
            EXPECT_FALSE(is_old) << "a run that ended normally left the old image";
            ++completed;
        }
        if (testing::Test::HasFailure()) {
            break;
        }
    }
    std::printf("signal %d: %d tries, %d killed while writing, %d completed (run %ld us)\n", sig,
                tries, killed_while_writing, completed, static_cast<long>(run_time_.count()));
    // Some signals must have arrived while the image was being written, or the test proved
    // nothing about the clean-up.
    EXPECT_GT(killed_while_writing, 0);
}

// Every other catchable signal whose default action ends the process, the crashes among them
// (as a crash inside LibDsk during the walk would raise them): sent while the image is being
// written, it leaves the old image and nothing beside it, and the run ends by that same
// signal, or for a crash with LibDsk's crash message and status 1. No core file is written
// (the limit is 0 for these runs).
class EndedWhileWriting : public Interrupted, public testing::WithParamInterface<int> {};

TEST_P(EndedWhileWriting, LeavesTheOldImageAndNothingElse) {
    const int sig = GetParam();
    const bool crash =
        sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGABRT;
    const integrity::lowered_limit no_core(RLIMIT_CORE, 0);
    temp_dir dir;
    const std::string out = dir.file("out.dsk");
    int killed_while_writing = 0;
    for (int tries = 0; tries < 10 && killed_while_writing == 0; ++tries) {
        SCOPED_TRACE("try " + std::to_string(tries));
        testutil::write_file(out, old_);
        const pid_t pid = integrity::spawn_quarneld(
            args_for(out), integrity::new_epoch,
            {.stdout_fd = -1, .default_signals = true, .env = {testutil::crash_asan_options}});
        ASSERT_GT(pid, 0);
        int status = 0;
        if (integrity::wait_until_writing(pid, run_limit, status) || status == -1) {
            kill(pid, sig);
            status = integrity::wait_bounded(pid, run_limit);
        }
        ASSERT_NE(status, -1) << "the run did not end";
        bool is_old = false;
        expect_old_or_new(dir, out, true, is_old);
        // A signal that lands after the rename finds the run finished: the new image stays.
        // A crash while the source is read (the whole walk) is LibDsk's, and reported so:
        // status 1.
        if (WIFSIGNALED(status)) {
            EXPECT_FALSE(crash) << "a crash ended the run without its message";
            EXPECT_EQ(WTERMSIG(status), sig);
            killed_while_writing += is_old ? 1 : 0;
        } else if (crash && WEXITSTATUS(status) == 1) {
            killed_while_writing += is_old ? 1 : 0;
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 0) << "status " << status;
        }
    }
    EXPECT_GT(killed_while_writing, 0);
}

std::string signal_name(int sig) {
    if (sig >= SIGRTMIN && sig <= SIGRTMAX) {
        return "RTMIN_" + std::to_string(sig - SIGRTMIN);
    }
    const char* abbrev = sigabbrev_np(sig);
    return abbrev != nullptr ? abbrev : std::to_string(sig);
}

INSTANTIATE_TEST_SUITE_P(Signals, EndedWhileWriting,
                         testing::Values(SIGQUIT, SIGXFSZ, SIGXCPU, SIGALRM, SIGUSR1, SIGUSR2,
                                         SIGVTALRM, SIGPROF, SIGTRAP, SIGIO, SIGPWR, SIGSYS,
                                         SIGSTKFLT, SIGRTMIN, SIGRTMAX, SIGSEGV, SIGBUS, SIGFPE,
                                         SIGILL, SIGABRT),
                         [](const testing::TestParamInfo<int>& p) { return signal_name(p.param); });

// The limit of a file's size (`ulimit -f 100`) ends a run that writes past it with SIGXFSZ:
// the image under its temporary name goes, and the output path is as it was.
TEST_F(Interrupted, FileSizeLimitEndsTheRunAndLeavesThePathAsItWas) {
    for (const bool had_old : {true, false}) {
        SCOPED_TRACE(had_old ? "over an old image" : "new output");
        temp_dir dir;
        const std::string out = dir.file("out.dsk");
        if (had_old) {
            testutil::write_file(out, old_);
        }
        std::string cmd =
            "ulimit -c 0; ulimit -f 100; SOURCE_DATE_EPOCH=" + std::string(integrity::new_epoch) +
            " " + testutil::quote(testutil::quarneld_bin());
        for (const std::string& a : args_for(out)) {
            cmd += " " + testutil::quote(a);
        }
        const auto r = testutil::run(cmd + " >/dev/null 2>&1; echo $?");
        EXPECT_EQ(r.out, std::to_string(128 + SIGXFSZ) + "\n");
        bool is_old = false;
        expect_old_or_new(dir, out, had_old, is_old);
        EXPECT_TRUE(is_old);
    }
}

// Output names of 248 to 255 bytes: SIGTERM mid-run leaves the old image, and a whole run
// replaces it.
TEST_F(Interrupted, LongNamesGetATemporaryNameThatFits) {
    for (const std::size_t len : {248u, 250u, 255u}) {
        SCOPED_TRACE(len);
        temp_dir dir;
        const std::string name = std::string(len - 4, 'n') + ".dsk";
        const std::string out = dir.file(name);
        int killed = 0;
        for (int tries = 0; tries < 10 && killed == 0; ++tries) {
            testutil::write_file(out, old_);
            const pid_t pid = integrity::spawn_quarneld(args_for(out), integrity::new_epoch);
            ASSERT_GT(pid, 0);
            int status = 0;
            if (integrity::wait_until_writing(pid, run_limit, status) || status == -1) {
                kill(pid, SIGTERM);
                status = integrity::wait_bounded(pid, run_limit);
            }
            ASSERT_NE(status, -1);
            if (WIFSIGNALED(status)) {
                const std::vector<uint8_t> now = read_file(out);
                EXPECT_TRUE(now == old_ || now == fresh_);
                EXPECT_EQ(folder_names(dir.path().string()), std::set<std::string>{name});
                killed += now == old_ ? 1 : 0;
            }
        }
        EXPECT_GT(killed, 0);
        const pid_t pid = integrity::spawn_quarneld(args_for(out), integrity::new_epoch);
        const int status = integrity::wait_bounded(pid, run_limit);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_TRUE(read_file(out) == fresh_);
        EXPECT_EQ(folder_names(dir.path().string()), std::set<std::string>{name});
    }
}

// SIGKILL cannot be caught: at any moment of a run it leaves the old image or the whole new
// one, and no partial file beside the output (the temporary file has no name until it is
// finished).
TEST_F(Interrupted, SigkillAtRandomMomentsLeavesNoPartialFile) {
    temp_dir dir;
    const std::string out = dir.file("out.dsk");
    std::random_device seed_source;
    const unsigned seed = seed_source();
    std::mt19937 rng(seed);
    std::uniform_int_distribution<long> delay_us(0, run_time_.count() * 3 / 2);
    int while_writing = 0;
    int named = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (int tries = 0; tries < 60 && std::chrono::steady_clock::now() < deadline; ++tries) {
        SCOPED_TRACE("try " + std::to_string(tries) + ", seed " + std::to_string(seed));
        testutil::write_file(out, old_);
        const pid_t pid = integrity::spawn_quarneld(args_for(out), integrity::new_epoch);
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        while_writing += integrity::writing_image(pid) ? 1 : 0;
        kill(pid, SIGKILL);
        ASSERT_NE(integrity::wait_bounded(pid, run_limit), -1);
        // Replacing an existing file takes a name for the finished image and then the rename
        // (no call replaces a file by an unnamed one): killed between the two, that name is
        // left, holding the whole new image.
        for (const std::string& n : folder_names(dir.path().string())) {
            if (n != "out.dsk") {
                EXPECT_EQ(n.rfind(".out.dsk.", 0), 0u) << n;
                EXPECT_TRUE(read_file(dir.file(n)) == fresh_) << n << " is not the whole image";
                std::filesystem::remove(dir.file(n));
                ++named;
            }
        }
        bool is_old = false;
        expect_old_or_new(dir, out, true, is_old);
        if (testing::Test::HasFailure()) {
            break;
        }
    }
    std::printf("%d runs killed while writing their image; %d left the finished image's name\n",
                while_writing, named);
    EXPECT_GT(while_writing, 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, KilledBy, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int>& p) {
                             return std::string(sigabbrev_np(p.param));
                         });

// Standard output is a pipe whose reader goes away as soon as the image is being written:
// the next progress line raises SIGPIPE while the image is being written. (A pipe closed
// from the start ends the run while LibDsk opens the source, before any output exists.)
TEST_F(Interrupted, ReaderGoneWhileTheImageIsWrittenLeavesThePathAsItWas) {
    for (const bool had_old : {true, false}) {
        SCOPED_TRACE(had_old ? "over an old image" : "new output");
        temp_dir dir;
        const std::string out = dir.file("out.dsk");
        // A run may write its last progress line before the reader goes: then it finishes.
        int piped = 0;
        for (int tries = 0; tries < 10 && piped == 0; ++tries) {
            SCOPED_TRACE("try " + std::to_string(tries));
            if (had_old) {
                testutil::write_file(out, old_);
            } else {
                std::filesystem::remove(out);
            }
            int p[2];
            ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
            const pid_t pid = integrity::spawn_quarneld(args_for(out), integrity::new_epoch,
                                                        {.stdout_fd = p[1], .env = {}});
            close(p[1]);
            ASSERT_GT(pid, 0);
            int status = 0;
            // A run seen only once it has ended (a busy machine) is simply tried again.
            if (integrity::wait_until_writing(pid, run_limit, status) || status == -1) {
                close(p[0]);
                status = integrity::wait_bounded(pid, run_limit);
            } else {
                close(p[0]);
            }
            ASSERT_NE(status, -1);
            bool is_old = false;
            expect_old_or_new(dir, out, had_old, is_old);
            if (WIFSIGNALED(status)) {
                EXPECT_EQ(WTERMSIG(status), SIGPIPE);
                EXPECT_TRUE(is_old);
                ++piped;
            } else {
                EXPECT_EQ(WEXITSTATUS(status), 0);
                EXPECT_FALSE(is_old);
            }
        }
        EXPECT_GT(piped, 0);
    }
}

// What `quarneld ... | head -c 10` does: the reader takes ten bytes and goes away, at
// whatever point of the run that is.
TEST_F(Interrupted, ReaderThatStopsAfterTenBytes) {
    temp_dir dir;
    const std::string out = dir.file("out.dsk");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    int piped = 0;
    for (int i = 0; i < 30 && std::chrono::steady_clock::now() < deadline; ++i) {
        SCOPED_TRACE("try " + std::to_string(i));
        testutil::write_file(out, old_);
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        const pid_t pid = integrity::spawn_quarneld(args_for(out), integrity::new_epoch,
                                                    {.stdout_fd = p[1], .env = {}});
        close(p[1]);
        ASSERT_GT(pid, 0);
        char ten[10];
        std::size_t got = 0;
        // A run that hangs without writing must not hang the test: each read waits for data
        // at most until the run's limit.
        const auto read_deadline = std::chrono::steady_clock::now() + run_limit;
        while (got < sizeof ten) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                read_deadline - std::chrono::steady_clock::now());
            pollfd ready{.fd = p[0], .events = POLLIN, .revents = 0};
            if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            const ssize_t n = read(p[0], ten + got, sizeof ten - got);
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        close(p[0]);
        const int status = integrity::wait_bounded(pid, run_limit);
        ASSERT_NE(status, -1);
        EXPECT_EQ(got, sizeof ten);
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), SIGPIPE);
            ++piped;
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }
        bool is_old = false;
        expect_old_or_new(dir, out, true, is_old);
        EXPECT_EQ(is_old, WIFSIGNALED(status) != 0);
    }
    std::printf("%d of the runs ended by SIGPIPE\n", piped);
    EXPECT_GT(piped, 0);
}

// Started with SIGHUP ignored (nohup) or SIGPIPE ignored, the run is not ended by them: it
// finishes and replaces the output.
TEST_F(Interrupted, IgnoredSignalStaysIgnored) {
    for (const int sig : {SIGHUP, SIGPIPE}) {
        SCOPED_TRACE(sigabbrev_np(sig));
        temp_dir dir;
        const std::string out = dir.file("out.dsk");
        testutil::write_file(out, old_);
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        close(p[0]); // a closed pipe for standard output: SIGPIPE at every progress line
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        struct sigaction saved {};
        sigaction(sig, &ignore, &saved);
        const pid_t pid = integrity::spawn_quarneld(
            args_for(out), integrity::new_epoch,
            {.stdout_fd = sig == SIGPIPE ? p[1] : -1, .default_signals = false, .env = {}});
        sigaction(sig, &saved, nullptr);
        close(p[1]);
        ASSERT_GT(pid, 0);
        // SIGHUP again and again until the run ends.
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + run_limit;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                FAIL() << "the run did not end";
            }
            if (sig == SIGHUP) {
                kill(pid, SIGHUP);
            }
            std::this_thread::sleep_for(200us);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_TRUE(read_file(out) == fresh_);
        EXPECT_EQ(folder_names(dir.path().string()), std::set<std::string>{"out.dsk"});
    }
}

// Two runs writing the same output at once, from different sources so that their images
// differ throughout: the output is one of the two whole images, never a mix. Each run
// replaces only the file it opened, so when one has replaced it first the other finds the
// output moved and fails, replacing nothing.
TEST_F(Interrupted, TwoRunsOnOneOutputLeaveOneWholeImage) {
    ASSERT_NE(other_, fresh_);
    temp_dir dir;
    const std::string out = dir.file("out.dsk");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    int first = 0;
    int second = 0;
    for (int i = 0; i < 30 && std::chrono::steady_clock::now() < deadline; ++i) {
        SCOPED_TRACE("try " + std::to_string(i));
        testutil::write_file(out, old_);
        const pid_t a = integrity::spawn_quarneld(args_for(out), integrity::new_epoch);
        const pid_t b =
            integrity::spawn_quarneld(args_for(out, other_source_), integrity::new_epoch);
        ASSERT_GT(a, 0);
        ASSERT_GT(b, 0);
        const int sa = integrity::wait_bounded(a, run_limit);
        const int sb = integrity::wait_bounded(b, run_limit);
        ASSERT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) <= 1) << sa;
        ASSERT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) <= 1) << sb;
        EXPECT_TRUE(WEXITSTATUS(sa) == 0 || WEXITSTATUS(sb) == 0) << "neither run replaced it";
        const std::vector<uint8_t> bytes = read_file(out);
        const bool is_a = bytes == fresh_;
        const bool is_b = bytes == other_;
        EXPECT_TRUE(is_a || is_b) << bytes.size() << " bytes that are neither image";
        // The image there is that of a run that succeeded.
        EXPECT_TRUE((is_a && WEXITSTATUS(sa) == 0) || (is_b && WEXITSTATUS(sb) == 0));
        EXPECT_EQ(folder_names(dir.path().string()), std::set<std::string>{"out.dsk"});
        first += is_a ? 1 : 0;
        second += is_b ? 1 : 0;
        if (testing::Test::HasFailure()) {
            break;
        }
    }
    std::printf("the first run's image won %d times, the second's %d times\n", first, second);
}

} // namespace
