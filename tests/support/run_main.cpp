// SPDX-License-Identifier: GPL-3.0-or-later
#include "run_main.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace testutil {

// Calls the program's entry point inside the test process with a C-style argument vector, and
// returns its status with the captured output.
run_result run_main(const std::vector<std::string>& args) {
    std::vector<std::string> storage;
    storage.reserve(args.size() + 1);
    storage.push_back("quarneld");
    storage.insert(storage.end(), args.begin(), args.end());
    // argv points into the strings of storage, so it is filled only after the last insertion.
    std::vector<char*> argv;
    for (std::string& s : storage) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    run_result r;
    // Text already buffered in stdout could otherwise end up in the capture.
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.status = quarneld::quarneld_main(static_cast<int>(storage.size()), argv.data());
    std::fflush(stdout);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

} // namespace testutil
