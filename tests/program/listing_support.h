// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers for the layout-check and listing tests: source discs made by cpmtools (mkfs.cpm and
// cpmcp with disc definitions of both source layouts), the listing's text read back into
// records, and cpmls -l's sizes of a disc.
#pragma once

#include "program_support.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace listing {

using program::bytes;
using program::peer_dir;

// cpmtools disc definitions of the source layouts (fixtures/source-diskdefs), added to the
// peer folder's diskdefs.
inline constexpr const char* source_format(bool cpm) {
    return cpm ? "quarneld-src-cpm" : "quarneld-src-default";
}
void add_source_diskdefs(const peer_dir& at);

struct host_file {
    int user;
    std::string name; // as cpmtools takes it: "name.typ"
    bytes data;
};

// The bundled sample source disc (a DSK image).
std::string sample_disc();

// The sample copied by LibDsk's own dsktrans into an image of `type` (a LibDsk type name)
// at `image` in the folder. Empty on failure.
std::string dsktrans_sample(const peer_dir& at, const char* type, const std::string& image);

// A raw source image made by mkfs.cpm and filled by cpmcp. `pad` lengthens it with 0xE5 to
// the whole disc (mkfs.cpm writes only up to the directory's end). Empty on failure.
std::string cpmtools_disc(const peer_dir& at, bool cpm, const std::vector<host_file>& files,
                          const std::string& image, bool pad = true);

// "U:name.typ" -> size, as `cpmls -l` shows a disc of that format ("-T dsk" unless raw).
std::map<std::string, uint32_t> cpmls_sizes(const peer_dir& at, const std::string& image,
                                            const char* format, bool raw = false);

// One file line of a listing.
struct listed {
    int user = -1;
    std::string name; // 8 characters as shown
    std::string type; // 3 characters as shown
    std::optional<uint32_t> bytes;
    std::string notes;
    // "U:name.typ" as cpmtools names it: lower case, no blanks.
    std::string cpm_key() const;
};

struct listing_text {
    std::string layout; // the first line
    std::vector<std::string> labels;
    std::string heading;
    std::vector<listed> files;
    std::string summary;
    std::string ignored;
    bool well_formed = false; // every line had its place
};

listing_text parse_listing(const std::string& out);

} // namespace listing
