// SPDX-License-Identifier: GPL-3.0-or-later
// The runs of the program that the suites of the report room share: a run in a peers' folder,
// and the JSON report of a run, which python3's strict parser must take too.
#pragma once

#include "program_support.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace reporttest {

inline testutil::run_result quarneld(const program::peer_dir& at, const std::string& args,
                                     const std::string& env = "") {
    return testutil::run_quarneld(args, env, at.path());
}

inline nlohmann::json report(const program::peer_dir& at, const std::string& args) {
    const auto r = quarneld(at, "-json " + args);
    testutil::write_file(at.file("report.json"), {r.out.begin(), r.out.end()});
    const auto check = at.run("python3 -m json.tool report.json >/dev/null");
    EXPECT_EQ(check.status, 0) << check.err << r.out;
    return nlohmann::json::parse(r.out, nullptr, false);
}

} // namespace reporttest
