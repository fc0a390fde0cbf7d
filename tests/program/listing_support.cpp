// SPDX-License-Identifier: GPL-3.0-or-later
#include "listing_support.h"

#include <fstream>
#include <sstream>

namespace listing {

namespace {

// Runs cpmtools and dsktrans in a peer folder to build source images, and turns the text of cpmls
// and of a listing into records a test can compare. The cpmtools path needs add_source_diskdefs to
// have put the source formats into that folder before cpmtools_disc names one of them. Both
// cpmls_sizes and listed::cpm_key give "user:name.typ" keys, so a parsed listing can be looked up
// in the map of sizes. Builders report a failed tool with an empty path, and parse_listing reports
// an odd shape through well_formed.
constexpr std::size_t disc_bytes = 40 * 16 * 256;

// Drops every blank, not just those at the ends, and lowers only ASCII letters, so the result does
// not depend on the locale.
std::string lower_trimmed(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c != ' ') {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
    }
    return out;
}

} // namespace

std::string sample_disc() {
    return std::string(QUARNELD_SOURCE_DIR) + "/fixtures/sample/sample.dsk";
}

// The format definition is a temporary stream, closed at the end of its statement, so the file is
// complete before dsktrans starts. HOME points at the folder for this one command, which keeps the
// user's own definitions out of the run.
std::string dsktrans_sample(const peer_dir& at, const char* type, const std::string& image) {
    // dsktrans reads the source disc's format from $HOME/.libdskrc.
    std::ofstream(at.file(".libdskrc")) << "[quarneld-source]\n"
                                           "cylinders = 40\nheads = 1\nsectors = 16\n"
                                           "secbase = 0\nsecsize = 256\ndatarate = SD\n"
                                           "rwgap = 12\nfmtgap = 23\nrecmode = MFM\n";
    const std::string path = at.file(image);
    const auto r =
        at.run("HOME=" + testutil::quote(at.path()) + " dsktrans -format quarneld-source " +
               testutil::quote(sample_disc()) + " -otype " + type + " " + testutil::quote(path));
    return r.status == 0 ? path : "";
}

void add_source_diskdefs(const peer_dir& at) {
    // Appending keeps the definitions already in the folder's file.
    std::ofstream(at.file("diskdefs"), std::ios::app)
        << std::ifstream(testutil::source_diskdefs_path()).rdbuf();
}

std::string cpmtools_disc(const peer_dir& at, bool cpm, const std::vector<host_file>& files,
                          const std::string& image, bool pad) {
    const std::string path = at.file(image);
    const char* fmt = source_format(cpm);
    if (at.run(std::string("mkfs.cpm -f ") + fmt + " " + testutil::quote(path)).status != 0) {
        return "";
    }
    for (const host_file& f : files) {
        // One host file serves for all: it is overwritten for each source file, and the name on
        // the disc comes from dest alone.
        const std::string host = at.file("host.bin");
        testutil::write_file(host, f.data);
        const std::string dest = std::to_string(f.user) + ":" + f.name;
        const auto r = at.run(std::string("cpmcp -f ") + fmt + " " + testutil::quote(path) + " " +
                              testutil::quote(host) + " " + testutil::quote(dest));
        if (r.status != 0) {
            return "";
        }
    }
    // Padding comes after the last cpmcp, as copying can itself lengthen the image. An image
    // already over 163840 bytes (40 * 16 * 256) is refused, because resize would cut it.
    if (pad) {
        bytes b = testutil::read_file(path);
        if (b.size() > disc_bytes) {
            return "";
        }
        b.resize(disc_bytes, 0xE5);
        testutil::write_file(path, b);
    }
    return path;
}

std::map<std::string, uint32_t> cpmls_sizes(const peer_dir& at, const std::string& image,
                                            const char* format, bool raw) {
    std::map<std::string, uint32_t> sizes;
    const auto r = at.run(std::string("cpmls -l -f ") + format + (raw ? "" : " -T dsk") + " " +
                          testutil::quote(image));
    std::istringstream in(r.out);
    std::string line;
    int user = -1;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == ':') {
            // A line ending in a colon opens a user's group; stoi stops at the colon, so "3:"
            // gives 3, kept for the lines that follow.
            user = std::stoi(line);
            continue;
        }
        std::istringstream fields(line);
        std::string mode;
        std::string size;
        std::string name;
        if (!(fields >> mode >> size)) {
            continue;
        }
        // The fields between size and name vary in number, so each overwrites the one before and
        // the last one stays.
        for (std::string w; fields >> w;) {
            name = w; // the last field
        }
        sizes[std::to_string(user) + ":" + name] = static_cast<uint32_t>(std::stoul(size));
    }
    return sizes;
}

std::string listed::cpm_key() const {
    return std::to_string(user) + ":" + lower_trimmed(name) + "." + lower_trimmed(type);
}

listing_text parse_listing(const std::string& out) {
    listing_text t;
    std::istringstream in(out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    // The least a listing can have is four lines: layout, heading, summary and ignored.
    if (lines.size() < 4) {
        return t;
    }
    std::size_t i = 0;
    t.layout = lines[i++];
    while (i < lines.size() &&
           (lines[i].rfind("Label: ", 0) == 0 || lines[i].rfind("Skipped label: ", 0) == 0)) {
        t.labels.push_back(lines[i++]);
    }
    if (i >= lines.size()) {
        return t;
    }
    t.heading = lines[i++];
    // User (4), two blanks, name (8), '.', type (3), two blanks, bytes (7), notes after two.
    for (; i + 2 < lines.size(); ++i) {
        const std::string& l = lines[i];
        // The dot sits at column 4 + 2 + 8 = 14, and 27 is where the bytes column ends (20 + 7).
        // Any other line stops the parse with well_formed still false.
        if (l.size() < 27 || l[14] != '.') {
            return t;
        }
        listed f;
        f.user = std::stoi(l.substr(0, 4));
        f.name = l.substr(6, 8);
        f.type = l.substr(15, 3);
        const std::string b = l.substr(20, 7);
        // A blank column or one ending in '-' carries no number, so bytes stays unset, which
        // differs from a size of 0.
        if (b.find_first_not_of(' ') != std::string::npos && b.back() != '-') {
            f.bytes = static_cast<uint32_t>(std::stoul(b));
        }
        if (l.size() > 29) {
            f.notes = l.substr(29);
        }
        t.files.push_back(f);
    }
    // Exactly two lines must remain; this fails when label lines have used up those meant for the
    // end.
    if (i + 2 != lines.size()) {
        return t;
    }
    t.summary = lines[i];
    t.ignored = lines[i + 1];
    t.well_formed = true;
    return t;
}

} // namespace listing
