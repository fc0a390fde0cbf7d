// SPDX-License-Identifier: GPL-3.0-or-later
// The seed corpus of the conversion fuzzer: source discs made with the fixture builder,
// each with the option bits of a run, as fuzz input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fuzzconv {

struct seed {
    std::string name;
    std::vector<uint8_t> input;
};

std::vector<seed> make_seeds();

} // namespace fuzzconv
