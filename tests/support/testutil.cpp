// SPDX-License-Identifier: GPL-3.0-or-later
#include "testutil.h"

#include "driver/driver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace testutil {

temp_dir::temp_dir() {
    std::string tmpl = (fs::temp_directory_path() / "quarneld-test-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    path_ = made != nullptr ? fs::path(made) : fs::path();
}

temp_dir::~temp_dir() {
    std::error_code ec;
    if (!path_.empty()) {
        fs::remove_all(path_, ec);
    }
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') {
            q += "'\\''";
        } else {
            q += c;
        }
    }
    return q + "'";
}

run_result run(const std::string& command, const std::string& cwd) {
    temp_dir scratch;
    const std::string out = scratch.file("out");
    const std::string err = scratch.file("err");
    std::string full = command + " >" + quote(out) + " 2>" + quote(err);
    if (!cwd.empty()) {
        full = "cd " + quote(cwd) + " && " + full;
    }
    run_result r;
    const int raw = std::system(full.c_str());
    r.status = (raw != -1 && WIFEXITED(raw)) ? WEXITSTATUS(raw) : -1;
    const auto o = read_file(out);
    const auto e = read_file(err);
    r.out.assign(o.begin(), o.end());
    r.err.assign(e.begin(), e.end());
    return r;
}

std::string quarneld_bin() {
    return QUARNELD_BIN;
}
std::string mksrcdisc_bin() {
    return MKSRCDISC_BIN;
}
std::string diskdefs_path() {
    return QUARNELD_DISKDEFS;
}

run_result run_main(const std::vector<std::string>& args) {
    std::vector<std::string> storage;
    storage.reserve(args.size() + 1);
    storage.push_back("quarneld");
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : storage) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    run_result r;
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.status = quarneld::quarneld_main(static_cast<int>(storage.size()), argv.data());
    std::fflush(stdout);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

std::string to_raw(const std::string& image, const temp_dir& dir) {
    const std::string raw = dir.file(fs::path(image).filename().string() + ".raw");
    run("dsktrans -otype raw " + quote(image) + " " + quote(raw));
    return raw;
}

} // namespace testutil
