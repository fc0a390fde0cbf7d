// SPDX-License-Identifier: GPL-3.0-or-later
// The whole program run in-process, for the tests of the driver and above: LibDsk's calls stay
// in the test binary, where the failure injector reaches them.
#pragma once

// The driver's own header, so that a test of a room below the driver, which does not link it,
// fails to compile when it includes this one.
#include "driver/driver.h"
#include "testutil.h"

#include <string>
#include <vector>

namespace testutil {

// Runs the converter in-process with these arguments (the program name is added);
// standard output and error are captured.
run_result run_main(const std::vector<std::string>& args);

} // namespace testutil
