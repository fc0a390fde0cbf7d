// SPDX-License-Identifier: GPL-3.0-or-later
#include "common/digest.h"

#include <zlib.h>

#include <dlfcn.h>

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

// The libraries' run-time names (Debian's zlib1g and libmd0).
constexpr const char* libmd_name = "libmd.so.0";
constexpr const char* zlib_name = "libz.so.1";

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

const digest_functions& digest_library() {
    // Loaded once, the first time a digest is taken (only -json asks for one), so that a run
    // without -json does not pay for mapping the two libraries at start-up. A process-wide
    // binding, as the dynamic linker's own would be.
    static const digest_functions functions = [] {
        digest_functions f;
        void* md = dlopen(libmd_name, RTLD_NOW | RTLD_LOCAL);
        void* z = dlopen(zlib_name, RTLD_NOW | RTLD_LOCAL);
        if (md == nullptr || z == nullptr) {
            return f;
        }
        f.sha1_init = reinterpret_cast<decltype(f.sha1_init)>(dlsym(md, "SHA1Init"));
        f.sha1_update = reinterpret_cast<decltype(f.sha1_update)>(dlsym(md, "SHA1Update"));
        f.sha1_final = reinterpret_cast<decltype(f.sha1_final)>(dlsym(md, "SHA1Final"));
        f.crc32 = reinterpret_cast<decltype(f.crc32)>(dlsym(z, "crc32"));
        f.loaded = f.sha1_init != nullptr && f.sha1_update != nullptr && f.sha1_final != nullptr &&
                   f.crc32 != nullptr;
        return f;
    }();
    return functions;
}

void digest_start(digest_state& d) {
    d.lib = &digest_library();
    if (!d.lib->loaded) {
        return;
    }
    d.lib->sha1_init(&d.sha1);
    d.crc32 = static_cast<uint32_t>(d.lib->crc32(0L, Z_NULL, 0));
}

void digest_add(digest_state& d, std::span<const uint8_t> bytes) {
    if (d.lib == nullptr || !d.lib->loaded) {
        return;
    }
    d.lib->sha1_update(&d.sha1, bytes.data(), bytes.size());
    // zlib takes at most UINT_MAX bytes a call.
    while (!bytes.empty()) {
        const std::size_t n = std::min<std::size_t>(bytes.size(), std::numeric_limits<uInt>::max());
        d.crc32 = static_cast<uint32_t>(d.lib->crc32(d.crc32, bytes.data(), static_cast<uInt>(n)));
        bytes = bytes.subspan(n);
    }
}

file_digest digest_finish(digest_state& d) {
    file_digest out;
    if (d.lib != nullptr && d.lib->loaded) {
        d.lib->sha1_final(out.sha1.data(), &d.sha1);
    }
    out.crc32 = d.crc32;
    return out;
}

bool digest_ok(const digest_state& d) {
    return d.lib != nullptr && d.lib->loaded;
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
    if (!digest_ok(d)) {
        return false;
    }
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
