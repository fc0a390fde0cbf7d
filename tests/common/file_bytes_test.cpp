// SPDX-License-Identifier: GPL-3.0-or-later
// Copying a range of one file into another: the range lands at its own offset and nothing
// else of the target changes, also where the source ends inside the range; and the target
// that no longer takes bytes (a full device) is a failure with its errno.

#include "common/file_bytes.h"

#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

bytes counting(std::size_t n, uint8_t first) {
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(first + i * 7);
    }
    return b;
}

struct open_file {
    int fd = -1;
    explicit open_file(const std::string& path, int flags = O_RDWR)
        : fd(open(path.c_str(), flags)) {}
    ~open_file() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

TEST(FileBytes, CopiesTheRangeInPlaceAndLeavesTheRest) {
    struct range_case {
        const char* what;
        off_t from;
        off_t to;
        std::size_t source_len; // shorter than `to`: the source ends inside the range
    };
    const range_case cases[] = {
        {"whole", 0, 200000, 200000},
        {"a middle part, over a buffer's worth", 1000, 140000, 200000},
        {"a source that ends inside the range", 5000, 200000, 90000},
    };
    for (const range_case& c : cases) {
        SCOPED_TRACE(c.what);
        testutil::temp_dir dir;
        const bytes source = counting(c.source_len, 1);
        const bytes target_before = counting(200000, 100);
        testutil::write_file(dir.file("in"), source);
        testutil::write_file(dir.file("out"), target_before);
        {
            const open_file in(dir.file("in"), O_RDONLY);
            const open_file out(dir.file("out"));
            bytes buf(quarneld::file_copy_chunk);
            ASSERT_TRUE(quarneld::copy_file_bytes(in.fd, out.fd, c.from, c.to, buf));
        }
        bytes expected = target_before;
        const auto end = std::min<std::size_t>(static_cast<std::size_t>(c.to), c.source_len);
        for (auto i = static_cast<std::size_t>(c.from); i < end; ++i) {
            expected[i] = source[i];
        }
        EXPECT_TRUE(testutil::read_file(dir.file("out")) == expected);
    }
}

TEST(FileBytes, AFullTargetIsAFailureWithItsErrno) {
    testutil::temp_dir dir;
    testutil::write_file(dir.file("in"), counting(100000, 3));
    const open_file in(dir.file("in"), O_RDONLY);
    const open_file full("/dev/full", O_WRONLY);
    ASSERT_GE(full.fd, 0);
    bytes buf(quarneld::file_copy_chunk);
    errno = 0;
    EXPECT_FALSE(quarneld::copy_file_bytes(in.fd, full.fd, 0, 100000, buf));
    EXPECT_EQ(errno, ENOSPC);
    errno = 0;
    EXPECT_FALSE(quarneld::write_all_at(full.fd, buf, 0));
    EXPECT_EQ(errno, ENOSPC);
}

} // namespace
