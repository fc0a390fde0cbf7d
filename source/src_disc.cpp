// SPDX-License-Identifier: GPL-3.0-or-later
// The source disc's fixed layout, its skew, opening it and the reads of tracks and blocks.
#include "source/source.h"

#include "common/errors.h"
#include "common/file_bytes.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace quarneld {

const DSK_GEOMETRY src_geometry = {
    SIDES_ALT, // dg_sidedness
    src_cylinders,
    1, // dg_heads
    src_sectors,
    0, // dg_secbase: physical sectors numbered from 0
    src_sector_size,
    RATE_SD, // dg_datarate
    12,      // dg_rwgap
    23,      // dg_fmtgap
    0,       // dg_fm: MFM
    1,       // dg_nomulti
    1,       // dg_noskip
};

namespace {

constexpr const char* raw_driver = "raw";   // dsk_drvname of LibDsk's raw driver
constexpr long long stat_block_bytes = 512; // the unit of st_blocks

// Sources that LibDsk's type detection must not be given. A character device or FIFO may be
// endless (detection would read /dev/zero for ever); a folder is taken by the folder-as-disc
// driver, which is no image. With -itype the user has chosen the driver, and the source is
// opened as asked.
int refuse_undetectable(mode_t mode) {
    if (S_ISCHR(mode) || S_ISFIFO(mode)) {
        return ERR_SRC_ENDLESS;
    }
    if (S_ISDIR(mode)) {
        return ERR_SRC_FOLDER;
    }
    return DSK_ERR_OK;
}

// DSK_ERR_SYSERR, with errno left as the failing call set it (LibDsk's text for the code
// is that of errno).
int system_error(int saved_errno) {
    errno = saved_errno;
    return DSK_ERR_SYSERR;
}

// The folder a large copy goes to: TMPDIR, or /tmp.
const char* tmp_folder() {
    const char* dir = std::getenv("TMPDIR");
    return dir == nullptr || *dir == '\0' ? "/tmp" : dir;
}

// A file of our own to hold a large copy: unlinked at once, so that nothing is left behind
// whatever ends the run.
int unlinked_temp_file(const char* dir) {
    std::array<char, PATH_MAX> name{};
    const int n = std::snprintf(name.data(), name.size(), "%s/quarneld-source.XXXXXX", dir);
    if (n < 0 || static_cast<std::size_t>(n) >= name.size()) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) {
        unlink(name.data());
    }
    return fd;
}

// Copies the stored parts of the first `bytes` bytes of `in`: of a `sparse` file (fewer blocks
// stored than its size needs), skipping holes where the file system tells them (SEEK_DATA and
// SEEK_HOLE; elsewhere the whole file is data); of any other, the whole in one go.
bool clone_bytes(int in, int out, off_t bytes, bool sparse, std::span<uint8_t> buf) {
    if (!sparse) {
        return copy_file_bytes(in, out, 0, bytes, buf); // all data: no holes to look for
    }
    off_t at = 0;
    while (at < bytes) {
        const off_t data = lseek(in, at, SEEK_DATA);
        if (data < 0) {
            return errno == ENXIO; // no data after `at`: the rest is a hole
        }
        off_t hole = lseek(in, data, SEEK_HOLE);
        if (hole < 0) {
            return false;
        }
        hole = std::min(hole, bytes);
        if (!copy_file_bytes(in, out, data, hole, buf)) {
            return false;
        }
        at = hole;
    }
    return true;
}

} // namespace

src_private_source::~src_private_source() {
    src_release_private_source(*this);
}

void src_release_private_source(src_private_source& copy) {
    if (copy.fd >= 0) {
        close(copy.fd);
        copy.fd = -1;
    }
    if (copy.named) {
        unlink(copy.name.data());
        copy.named = false;
    }
}

int src_make_private_source(int source_fd, long long bytes, long long data_bytes,
                            long long memory_limit, const char* private_folder, const char* name,
                            src_private_source& copy) {
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[file_copy_chunk]);
    if (!buf) {
        return DSK_ERR_NOMEM;
    }
    // Where the copy goes, and so where a failure to make it lies.
    std::string_view folder;
    int fd = -1;
    if (private_folder != nullptr) {
        // A failure is named after the folder that holds the private folder ($TMPDIR): the
        // private folder itself is gone when the run ends.
        folder = private_folder;
        if (const std::size_t slash = folder.rfind('/'); slash != 0 && slash != folder.npos) {
            folder = folder.substr(0, slash);
        }
        const int n =
            std::snprintf(copy.name.data(), copy.name.size(), "%s/%s", private_folder, name);
        if (n < 0 || static_cast<std::size_t>(n) >= copy.name.size()) {
            errno = ENAMETOOLONG;
        } else {
            // The folder is this run's own (0700): nobody else can have put a name there. The
            // copy is the owner's to read and write whatever the umask, as LibDsk opens it.
            fd = open(copy.name.data(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      S_IRUSR | S_IWUSR);
            copy.named = fd >= 0;
            if (fd >= 0) {
                fchmod(fd, S_IRUSR | S_IWUSR);
            }
        }
    } else if (data_bytes <= memory_limit) {
        fd = memfd_create("quarneld-source", MFD_CLOEXEC);
    } else {
        const char* tmp = tmp_folder();
        folder = tmp;
        fd = unlinked_temp_file(tmp);
    }
    const auto refused = [&](int saved_errno) {
        if (!folder.empty()) {
            std::snprintf(copy.failed_folder.data(), copy.failed_folder.size(), "%.*s",
                          static_cast<int>(folder.size()), folder.data());
            errno = saved_errno;
            return ERR_SRC_NO_COPY;
        }
        return system_error(saved_errno);
    };
    if (fd < 0) {
        return refused(errno);
    }
    copy.fd = fd;
    copy.source_bytes = bytes;
    if (private_folder == nullptr) {
        std::snprintf(copy.name.data(), copy.name.size(), "/proc/self/fd/%d", fd);
    }
    if (ftruncate(fd, static_cast<off_t>(bytes)) != 0 ||
        !clone_bytes(source_fd, fd, static_cast<off_t>(bytes), data_bytes < bytes,
                     std::span(buf.get(), file_copy_chunk))) {
        return refused(errno);
    }
    if (access(copy.name.data(), R_OK | W_OK) != 0) {
        return system_error(errno);
    }
    return DSK_ERR_OK;
}

skew_map make_skew_table(const src_layout& layout) {
    skew_map table{};
    for (int i = 0; i < src_sectors; ++i) {
        table[i] = static_cast<uint16_t>((layout.skew * i) % src_sectors);
    }
    return table;
}

void src_set_layout(src_disc& src, const src_layout& layout) {
    src.layout = &layout;
    src.skew_table = make_skew_table(layout);
}

namespace {

// An open descriptor of ours, closed when it goes (errno left as it was).
struct owned_fd {
    int fd = -1;
    owned_fd() = default;
    owned_fd(const owned_fd&) = delete;
    owned_fd& operator=(const owned_fd&) = delete;
    ~owned_fd() {
        if (fd >= 0) {
            const int e = errno;
            close(fd);
            errno = e;
        }
    }
};

// Where LibDsk is to open an image: a private copy of a regular file into `copy` (an empty
// one is refused), the path itself for anything else (folders and devices are refused without
// -itype).
int prepare_image(src_private_source& copy, const char* private_folder, const char* private_name,
                  const char* path, const char* itype, const char*& open_name) {
    open_name = path;
    struct stat st {};
    if (stat(path, &st) != 0) {
        return DSK_ERR_OK; // LibDsk says why it cannot open it
    }
    owned_fd source;
    if (S_ISREG(st.st_mode)) {
        // Without waiting and without becoming its terminal, should the path have been
        // replaced by a FIFO or a device since.
        source.fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (source.fd < 0 || fstat(source.fd, &st) != 0) {
            return system_error(errno);
        }
    }
    if (!S_ISREG(st.st_mode)) {
        return itype == nullptr ? refuse_undetectable(st.st_mode) : DSK_ERR_OK;
    }
    if (st.st_size == 0) {
        return ERR_SRC_EMPTY;
    }
    const long long stored = std::min<long long>(st.st_size, st.st_blocks * stat_block_bytes);
    open_name = copy.name.data();
    return src_make_private_source(source.fd, st.st_size, stored, src_private_memory_limit,
                                   private_folder, private_name, copy);
}

// A DSK or EDSK copy of a regular file, as LibDsk will take it (detected, or named as one of
// the two), uncompressed: its headers must fit the file.
int check_container(const src_private_source& copy, const char* itype, const char* icomp,
                    src_container& container) {
    const bool may_be_dsk =
        itype == nullptr || std::strcmp(itype, "dsk") == 0 || std::strcmp(itype, "edsk") == 0;
    if (copy.fd < 0 || icomp != nullptr || !may_be_dsk) {
        return DSK_ERR_OK;
    }
    return src_check_container(copy.fd, copy.source_bytes, container);
}

// Every sector of the source, so that a merge finds each one's record.
int read_whole(const src_disc& src) {
    for (int i = 0; i < src_disc_sectors; ++i) {
        const phys_sector s{static_cast<dsk_pcyl_t>(i / src_sectors), 0,
                            static_cast<dsk_psect_t>(i % src_sectors)};
        const src_sector* got = nullptr;
        if (int err = src_read_sector(src, s, got); err != DSK_ERR_OK) {
            return err;
        }
    }
    return DSK_ERR_OK;
}

} // namespace

int src_open_image(const char* path, const char* itype, const char* icomp,
                   const char* private_folder, const char* private_name, src_private_source& copy,
                   src_container& container, dsk_handle& drv) {
    const char* open_name = path;
    if (int err = prepare_image(copy, private_folder, private_name, path, itype, open_name);
        err != DSK_ERR_OK) {
        return err;
    }
    if (int err = check_container(copy, itype, icomp, container); err != DSK_ERR_OK) {
        return err;
    }
    DSK_PDRIVER opened = nullptr;
    if (dsk_err_t err = dsk_open(&opened, open_name, itype, icomp); err != DSK_ERR_OK) {
        return err;
    }
    drv.reset(opened);
    return DSK_ERR_OK;
}

int src_open_disc(src_disc& src, const char* path, const char* itype, const char* icomp,
                  const src_layout& layout) {
    src_set_layout(src, layout);
    if (int err = sector_buffer_alloc(src.sector_buf); err != DSK_ERR_OK) {
        return err;
    }
    if (int err = src_open_image(path, itype, icomp, src.private_folder, src_private_source_name,
                                 src.private_image, src.container, src.src_drv);
        err != DSK_ERR_OK) {
        return err;
    }
    // Merging: the source is read whole now, and the directory once every dump is in.
    if (int err = src.merging ? read_whole(src) : src_read_dir(src); err != DSK_ERR_OK) {
        dsk_close_handle(src.src_drv);
        return err;
    }
    return DSK_ERR_OK;
}

long long src_odd_raw_size(const src_disc& src) {
    return src_odd_raw_size(src.src_drv.get(), src.private_image);
}

long long src_odd_raw_size(DSK_PDRIVER drv, const src_private_source& copy) {
    const long long bytes = copy.source_bytes;
    if (drv == nullptr || bytes < 0 || bytes == src_image_bytes || dsk_compname(drv) != nullptr) {
        return -1;
    }
    const char* name = dsk_drvname(drv);
    return (name != nullptr && std::strcmp(name, raw_driver) == 0) ? bytes : -1;
}

int src_dir_track(const src_disc& src) {
    return src.layout->dir_track;
}

int src_block_base(const src_disc& src) {
    return src_dir_track(src) * src_sectors;
}

namespace {

// A data error on a type that does not say how many copies it stores: read again, up to four
// reads in all, and weak when another read also gives a data error with other bytes (LibDsk
// hands back a stored copy chosen at random on each read, so one read alone cannot tell).
constexpr int weak_reads = 4;

// The fill goes in first, so that a driver that fails without writing the buffer leaves no
// bytes of an earlier sector behind, but the pattern.
int read_once(DSK_PDRIVER drv, sector_buffer& buf, const phys_sector& s,
              std::span<uint8_t, src_sector_size> out) {
    src_fill_bad_sector(out);
    return sector_read_one(drv, src_geometry, buf, s, out);
}

bool reads_differently(DSK_PDRIVER drv, sector_buffer& buf, const phys_sector& s,
                       const src_sector& first) {
    std::array<uint8_t, src_sector_size> again{};
    for (int i = 1; i < weak_reads; ++i) {
        if (read_once(drv, buf, s, again) == DSK_ERR_DATAERR && again != first.bytes) {
            return true;
        }
    }
    return false;
}

} // namespace

void src_read_record(DSK_PDRIVER drv, const src_container& container, sector_buffer& buf,
                     bool tell_weak, const phys_sector& s, src_sector& c) {
    c.read = true;
    c.code = read_once(drv, buf, s, c.bytes);
    if (c.code == DSK_ERR_DATAERR && tell_weak) {
        c.weak = container.extended ? src_stored_copies(container, s) > 1
                                    : reads_differently(drv, buf, s, c);
    }
}

bool src_tells_weak(const src_disc& src) {
    return src.read_mode != src_read_mode::strict || src.tell_weak;
}

namespace {

// A strict read of consecutive sectors: the first failure's code ends it.
int read_strict(const src_disc& src, std::span<const phys_sector> sectors, std::span<uint8_t> buf) {
    uint8_t* dest = buf.data();
    for (const phys_sector& s : sectors) {
        const src_sector* got = nullptr;
        if (int err = src_read_sector(src, s, got); err != DSK_ERR_OK) {
            return err;
        }
        if (got->code != DSK_ERR_OK) {
            return got->code;
        }
        std::memcpy(dest, got->bytes.data(), got->bytes.size());
        dest += got->bytes.size();
    }
    return DSK_ERR_OK;
}

} // namespace

int src_read_sector(const src_disc& src, const phys_sector& s, const src_sector*& out) {
    out = nullptr;
    if (s.head != 0 || s.cyl >= static_cast<dsk_pcyl_t>(src_cylinders) ||
        s.sector >= static_cast<dsk_psect_t>(src_sectors)) {
        return DSK_ERR_BADPARM;
    }
    if (!src.sector_buf.bytes) {
        return DSK_ERR_BADPTR;
    }
    if (!src.sector_cache) {
        src.sector_cache.reset(new (std::nothrow) src_sector[src_disc_sectors]);
        if (!src.sector_cache) {
            return DSK_ERR_NOMEM;
        }
    }
    src_sector& c = src.sector_cache[s.cyl * src_sectors + s.sector];
    if (!c.read) {
        src_read_record(src.src_drv.get(), src.container, src.sector_buf, src_tells_weak(src), s,
                        c);
    }
    out = &c;
    return DSK_ERR_OK;
}

void src_forget_reads(const src_disc& src) {
    src.sector_cache.reset();
}

int src_disc_sha1(const src_disc& src, std::array<uint8_t, sha1_len>& sha1, bool& complete) {
    digest_state d;
    digest_start(d);
    complete = true;
    std::array<uint8_t, src_sector_size> fill{};
    src_fill_bad_sector(fill);
    for (int cyl = 0; cyl < src_cylinders; ++cyl) {
        for (int sec = 0; sec < src_sectors; ++sec) {
            const src_sector* got = nullptr;
            const phys_sector s{static_cast<dsk_pcyl_t>(cyl), 0, static_cast<dsk_psect_t>(sec)};
            if (int err = src_read_sector(src, s, got); err != DSK_ERR_OK) {
                return err;
            }
            complete = complete && got->code == DSK_ERR_OK;
            const bool has_data = got->code == DSK_ERR_OK || got->code == DSK_ERR_DATAERR;
            digest_add(d, has_data ? std::span<const uint8_t>(got->bytes) : fill);
        }
    }
    sha1 = digest_finish(d).sha1;
    return DSK_ERR_OK;
}

int src_read_track(const src_disc& src, int track, const skew_map& skew,
                   std::span<uint8_t, src_track_bytes> buf) {
    std::array<phys_sector, src_sectors> sectors{};
    for (int i = 0; i < src_sectors; ++i) {
        sectors[i] = {static_cast<dsk_pcyl_t>(track), 0, skew[i]};
    }
    return read_strict(src, sectors, buf);
}

int src_read_track(const src_disc& src, int track, std::span<uint8_t, src_track_bytes> buf) {
    return src_read_track(src, track, src.skew_table, buf);
}

namespace {

// A whole sector of the fill, made once at compile time.
constexpr std::array<uint8_t, src_sector_size> bad_sector = [] {
    std::array<uint8_t, src_sector_size> s{};
    for (std::size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<uint8_t>(src_bad_sector_fill[i % src_bad_sector_fill.size()]);
    }
    return s;
}();

} // namespace

void src_fill_bad_sector(std::span<uint8_t, src_sector_size> sector) {
    std::memcpy(sector.data(), bad_sector.data(), bad_sector.size());
}

int src_salvage_sector(const src_disc& src, const phys_sector& s,
                       std::span<uint8_t, src_sector_size> out,
                       void (*fill)(std::span<uint8_t, src_sector_size>), bool& kept, bool& weak) {
    kept = false;
    weak = false;
    const src_sector* got = nullptr;
    if (int err = src_read_sector(src, s, got); err != DSK_ERR_OK) {
        fill(out);
        return err;
    }
    weak = got->weak;
    kept = got->code == DSK_ERR_DATAERR && src.read_mode == src_read_mode::keep_bad;
    if (got->code == DSK_ERR_OK || kept) {
        std::memcpy(out.data(), got->bytes.data(), got->bytes.size());
    } else {
        fill(out);
    }
    return got->code;
}

namespace {

// An unreadable directory sector's entries are taken as unused.
void fill_unused(std::span<uint8_t, src_sector_size> sector) {
    std::fill(sector.begin(), sector.end(), src_user_free);
}

// The directory track one sector at a time, going on past sectors that cannot be read.
int salvage_dir(src_disc& src) {
    if (!src.sector_buf.bytes) {
        return DSK_ERR_BADPTR;
    }
    const int track = src_dir_track(src);
    for (int i = 0; i < src_sectors; ++i) {
        const phys_sector s{static_cast<dsk_pcyl_t>(track), 0, src.skew_table[i]};
        const std::span<uint8_t, src_sector_size> out(
            src.src_dir.data() + static_cast<std::size_t>(i) * src_sector_size, src_sector_size);
        bool kept = false;
        bool weak = false;
        if (const int err = src_salvage_sector(src, s, out, fill_unused, kept, weak);
            err != DSK_ERR_OK) {
            // A weak sector's entries change from read to read: none of them is acted on.
            if (weak && kept) {
                fill_unused(out);
                kept = false;
            }
            src_dir_damage& d = src.dir_damage[static_cast<std::size_t>(src.dir_damage_count++)];
            d.first_entry = i * src_sector_entries;
            d.last_entry = d.first_entry + src_sector_entries - 1;
            d.kept = kept;
            d.weak = weak;
            d.code = err;
            d.where = s;
        }
    }
    return DSK_ERR_OK;
}

} // namespace

int src_read_dir(src_disc& src) {
    src.dir_damage_count = 0;
    if (src.read_mode != src_read_mode::strict) {
        return salvage_dir(src);
    }
    return src_read_track(src, src_dir_track(src), src.src_dir);
}

bool src_dir_entries_lost(const src_disc& src) {
    const auto first = src.dir_damage.begin();
    return std::any_of(first, first + src.dir_damage_count,
                       [](const src_dir_damage& d) { return !d.kept; });
}

int src_block_place(const src_disc& src, uint16_t block,
                    std::span<phys_sector, src_block_sectors> sectors) {
    // Widened before the multiplication, so that no block number wraps back onto the disc;
    // dg_ls2ps then refuses every sector past the last one.
    dsk_lsect_t lsect = static_cast<dsk_lsect_t>(src_block_sectors) * block +
                        static_cast<dsk_lsect_t>(src_block_base(src));
    for (phys_sector& s : sectors) {
        dsk_pcyl_t cyl = 0;
        dsk_phead_t head = 0;
        dsk_psect_t sec = 0;
        if (dsk_err_t err = dg_ls2ps(&src_geometry, lsect, &cyl, &head, &sec); err != DSK_ERR_OK) {
            return err;
        }
        s = {cyl, 0, src.skew_table[sec % src_sectors]};
        ++lsect;
    }
    return DSK_ERR_OK;
}

int src_read_block(const src_disc& src, uint16_t block, std::span<uint8_t, src_block_size> buf) {
    std::array<phys_sector, src_block_sectors> sectors{};
    if (int err = src_block_place(src, block, sectors); err != DSK_ERR_OK) {
        return err;
    }
    return read_strict(src, sectors, buf);
}

} // namespace quarneld
