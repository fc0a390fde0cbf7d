// SPDX-License-Identifier: GPL-3.0-or-later
// A folder where the peer tools run: the independent readers of our output (cpmtools with our
// diskdefs, mtools, fsck.fat, floptool, 7-Zip) and the program itself, each command under one
// time limit.
#pragma once

#include "testutil.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testutil {

// No peer takes more than seconds on a disc image; the limit only stops one that hangs.
inline constexpr std::chrono::seconds peer_limit{60};

class peer_dir {
  public:
    peer_dir(); // a fresh folder holding a copy of our diskdefs
    const temp_dir& dir() const { return dir_; }
    std::string file(const std::string& name) const { return dir_.file(name); }
    std::string path() const { return dir_.path().string(); }
    // Runs a shell command in this folder, under peer_limit.
    run_result run(const std::string& command) const;
    // fsck.cpm -n on the image of that cpmtools format, read as LibDsk type `type` (cpmtools'
    // own default when null); empty when it is clean, else what it said.
    std::string fsck(const std::string& image, const char* format, const char* type = "dsk") const;
    // One file ("U:name.typ") taken out with cpmcp; nullopt when cpmcp fails.
    std::optional<std::vector<uint8_t>> cpm_get(const std::string& image, const char* format,
                                                const std::string& name,
                                                const char* type = "dsk") const;

  private:
    temp_dir dir_;
};

} // namespace testutil
