// SPDX-License-Identifier: GPL-3.0-or-later
// Bytes of regular files by descriptor and offset: whole writes, whole reads and the copy of
// a range from one file into another (the source's private copy, the image put in place).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/types.h>

namespace quarneld {

// The buffer a copy goes through where the kernel cannot copy by itself.
inline constexpr std::size_t file_copy_chunk = 64 * 1024;

// Writes all of `data` at offset `at`. False with errno (ENOSPC where the file takes no more).
bool write_all_at(int fd, std::span<const uint8_t> data, off_t at);

// Reads up to `data.size()` bytes at `at`: how many (fewer only where the file ends), or -1
// with errno.
ssize_t read_all_at(int fd, std::span<uint8_t> data, off_t at);

// Copies bytes [from, to) of `in` into the same place of `out`: in the kernel (sendfile)
// where it can, else through `buf`. Where `in` ends sooner, the rest of `out` is left as it
// was. False with errno.
bool copy_file_bytes(int in, int out, off_t from, off_t to, std::span<uint8_t> buf);

} // namespace quarneld
