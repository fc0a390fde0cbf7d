// SPDX-License-Identifier: GPL-3.0-or-later
#include "common/digest.h"

#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <new>

namespace quarneld {

namespace {

// Bytes read from a file at a time.
constexpr std::size_t file_chunk = 64 * 1024;

// Closes a file descriptor when it goes out of scope.
struct fd_closer {
    int fd = -1;
    explicit fd_closer(int descriptor) : fd(descriptor) {}
    fd_closer(const fd_closer&) = delete;
    fd_closer& operator=(const fd_closer&) = delete;
    ~fd_closer() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

} // namespace

void digest_start(digest_state& d) {
    SHA1Init(&d.sha1);
    d.crc32 = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
}

void digest_add(digest_state& d, std::span<const uint8_t> bytes) {
    SHA1Update(&d.sha1, bytes.data(), bytes.size());
    // zlib takes at most UINT_MAX bytes a call.
    while (!bytes.empty()) {
        const std::size_t n = std::min<std::size_t>(bytes.size(), std::numeric_limits<uInt>::max());
        d.crc32 = static_cast<uint32_t>(crc32(d.crc32, bytes.data(), static_cast<uInt>(n)));
        bytes = bytes.subspan(n);
    }
}

file_digest digest_finish(digest_state& d) {
    file_digest out;
    SHA1Final(out.sha1.data(), &d.sha1);
    out.crc32 = d.crc32;
    return out;
}

bool digest_file(const char* path, file_digest& digest, uint64_t& bytes) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
    fd_closer file{open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (file.fd < 0) {
        return false;
    }
    struct stat st {};
    if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[file_chunk]);
    if (!buf) {
        return false;
    }
    digest_state d;
    digest_start(d);
    bytes = 0;
    for (;;) {
        const ssize_t n = read(file.fd, buf.get(), file_chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        digest_add(d, {buf.get(), static_cast<std::size_t>(n)});
        bytes += static_cast<uint64_t>(n);
    }
    digest = digest_finish(d);
    return true;
}

} // namespace quarneld
