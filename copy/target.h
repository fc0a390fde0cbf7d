// SPDX-License-Identifier: GPL-3.0-or-later
// The walk's operations on its target (copy/copy.h, copy_target): on the output disc they are
// the disc writer's; the dry run writes nothing and answers as the output disc would.
#pragma once

#include "copy/copy.h"

#include <memory>

namespace quarneld {

// Creates the output file; the dry run refuses a name taken before with ERR_EXISTS and gives
// no file (a null `out`).
int target_open(copy_target& t, int user, const uint8_t* name, std::unique_ptr<out_file>& out);
// Appends bytes to the output file (none for the dry run).
int target_write(out_file* out, std::span<const uint8_t> bytes);
// Finishes a file that was copied whole; the dry run notes its name as taken.
int target_close(copy_target& t, std::unique_ptr<out_file> out, int user, const uint8_t* name);
// Removes what a file that failed left on the output disc.
void target_forget(copy_target& t, int user, const uint8_t* name);
// Whether the output carries a directory label (the dry run foresees the default disc's).
bool target_keeps_label(const copy_target& t);
int target_label(copy_target& t, const uint8_t* name);

} // namespace quarneld
