// SPDX-License-Identifier: GPL-3.0-or-later
#include "common/file_bytes.h"

#include <algorithm>
#include <cerrno>
#include <sys/sendfile.h>
#include <unistd.h>

namespace quarneld {

bool write_all_at(int fd, std::span<const uint8_t> data, off_t at) {
    while (!data.empty()) {
        const ssize_t w = pwrite(fd, data.data(), data.size(), at);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            if (w == 0) {
                errno = ENOSPC;
            }
            return false;
        }
        data = data.subspan(static_cast<std::size_t>(w));
        at += w;
    }
    return true;
}

ssize_t read_all_at(int fd, std::span<uint8_t> data, off_t at) {
    std::size_t got = 0;
    while (got < data.size()) {
        const ssize_t r =
            pread(fd, data.data() + got, data.size() - got, at + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            return -1;
        }
        if (r == 0) {
            break;
        }
        got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

bool copy_file_bytes(int in, int out, off_t from, off_t to, std::span<uint8_t> buf) {
    // In the kernel where it can (no copy through this process's memory).
    if (lseek(out, from, SEEK_SET) == from) {
        off_t at = from;
        while (at < to) {
            const ssize_t n = sendfile(out, in, &at, static_cast<std::size_t>(to - at));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && at == from && (errno == EINVAL || errno == ENOSYS)) {
                break; // not for these files: the buffer below
            }
            if (n <= 0) {
                return n == 0; // `in` ended sooner
            }
        }
        if (at >= to) {
            return true;
        }
    }
    while (from < to) {
        const std::size_t want = std::min(buf.size(), static_cast<std::size_t>(to - from));
        const ssize_t got = read_all_at(in, buf.first(want), from);
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        if (!write_all_at(out, buf.first(static_cast<std::size_t>(got)), from)) {
            return false;
        }
        from += got;
    }
    return true;
}

} // namespace quarneld
