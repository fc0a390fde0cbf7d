// SPDX-License-Identifier: GPL-3.0-or-later
// Runs commands round by round, each once a round in the order given, and prints the median
// wall time of each; on a shared, noisy machine a change of load then hits every command
// alike, and the ratio of two medians compares them fairly.
//
//   rounds ROUNDS LIST
//
// Each line of LIST is NAME, a tab, a path to remove before each run (untimed; "-" for none),
// a tab, and the command's words separated by blanks (no quoting). Standard output and error
// of the commands go to /dev/null. Prints "NAME MEDIAN_US P10_US P90_US" for each command,
// and stops with status 1 when a run fails.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

struct command {
    std::string name;
    std::string remove;
    std::vector<std::string> words;
    std::vector<double> times_us;
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[i];
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: rounds ROUNDS LIST\n");
        return 2;
    }
    const int rounds = std::atoi(argv[1]);
    std::ifstream list(argv[2]);
    std::vector<command> commands;
    for (std::string line; std::getline(list, line);) {
        const std::size_t t1 = line.find('\t');
        const std::size_t t2 = line.find('\t', t1 + 1);
        if (t1 == std::string::npos || t2 == std::string::npos) {
            continue;
        }
        command c{line.substr(0, t1), line.substr(t1 + 1, t2 - t1 - 1), {}, {}};
        std::istringstream words(line.substr(t2 + 1));
        for (std::string w; words >> w;) {
            c.words.push_back(w);
        }
        commands.push_back(std::move(c));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    for (int r = 0; r < rounds; ++r) {
        for (command& c : commands) {
            if (c.remove != "-") {
                unlink(c.remove.c_str());
            }
            std::vector<char*> args;
            for (std::string& w : c.words) {
                args.push_back(w.data());
            }
            args.push_back(nullptr);
            const auto start = std::chrono::steady_clock::now();
            pid_t pid = 0;
            int status = 0;
            if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0 ||
                waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                std::fprintf(stderr, "rounds: %s failed\n", c.name.c_str());
                return 1;
            }
            c.times_us.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                    .count());
        }
    }
    for (const command& c : commands) {
        std::printf("%s %.1f %.1f %.1f\n", c.name.c_str(), percentile(c.times_us, 0.5),
                    percentile(c.times_us, 0.1), percentile(c.times_us, 0.9));
    }
    return 0;
}
