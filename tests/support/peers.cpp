// SPDX-License-Identifier: GPL-3.0-or-later
#include "peers.h"

#include <filesystem>
#include <system_error>

namespace testutil {

namespace {

// Builds shell commands for the cpmtools and runs them in a private folder holding a copy of the
// diskdefs. They go through run, which supplies the working directory and time limit; image paths
// and file names are quoted, while formats and types are inserted as they stand.
std::string type_option(const char* type) {
    return type != nullptr ? std::string(" -T ") + type : std::string();
}

} // namespace

peer_dir::peer_dir() {
    fs::copy_file(diskdefs_path(), dir_.file("diskdefs"));
}

run_result peer_dir::run(const std::string& command) const {
    return testutil::run(command, path(), peer_limit);
}

std::string peer_dir::fsck(const std::string& image, const char* format, const char* type) const {
    const auto r =
        run(std::string("fsck.cpm -n -f ") + format + type_option(type) + " " + quote(image));
    // A clean check prints its two phase lines and the summary, nothing that starts with
    // "Error" or "Warning", and nothing on standard error.
    if (r.status != 0 || r.out.find("Error") != std::string::npos ||
        r.out.find("Warning") != std::string::npos || !r.err.empty()) {
        // The status line keeps the result non-empty even when the tool failed without printing,
        // so an empty string can only mean a clean check.
        return "status " + std::to_string(r.status) + "\n" + r.out + r.err;
    }
    return "";
}

std::optional<std::vector<uint8_t>> peer_dir::cpm_get(const std::string& image, const char* format,
                                                      const std::string& name,
                                                      const char* type) const {
    const std::string dest = file("cpmcp.out");
    std::error_code ec;
    // The destination is the same for every call, so a file left by an earlier one could pass for
    // this result.
    fs::remove(dest, ec);
    const auto r = run(std::string("cpmcp -f ") + format + type_option(type) + " " + quote(image) +
                       " " + quote(name) + " " + quote(dest));
    if (r.status != 0 || !fs::exists(dest)) {
        return std::nullopt;
    }
    return read_file(dest);
}

} // namespace testutil
