// SPDX-License-Identifier: GPL-3.0-or-later
// mksrcdisc: writes a source-format disc image from a description file.
//
//   mksrcdisc [-cpm] [-type T] [-comp C] OUT.img DESCRIPTION
//
// DESCRIPTION holds one directive per line; '#' starts a comment:
//   file USER NAME.TYP PATH     add a file (PATH relative to the description file)
//   label NAME.TYP | LABEL      disc label, 11 bytes space-padded
//   entry INDEX HEX...          directory slot INDEX gets 32 raw bytes (64 hex digits)
//   block N HEX... | @PATH      raw contents of block N (up to 1024 bytes, 0xE5-padded)
//   sector C P HEX... | @PATH   raw contents of physical sector P of cylinder C (up to 256 bytes)
// Numbers are decimal, or hexadecimal with a 0x prefix. Directives apply in order, so files
// added after an entry or block directive go round what those claimed.

#include "srcfixture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace sf = srcfixture;

// Builds a disc in memory from a text description and writes it out as an image. main reads the
// options, makes an empty disc in the chosen layout and hands it to a description object, whose
// load splits each line into tokens and passes them to the method for that directive. Those
// methods check the tokens with the parse helpers, which return nullopt for bad input, and then
// change the shared disc through srcfixture. The first error is printed and ends the run with
// status 1 before write_image is reached, so a bad description leaves an existing output file
// alone.
void usage() {
    std::fprintf(stderr, "usage: mksrcdisc [-cpm] [-type T] [-comp C] OUT.img DESCRIPTION\n"
                         "  -cpm     CP/M layout (directory on track 2, skew 5)\n"
                         "  -type T  LibDsk image type: dsk (default), edsk, raw, ...\n"
                         "  -comp C  LibDsk compression, e.g. gz (default none)\n");
}

std::optional<long> parse_number(const std::string& s, long lo, long hi) {
    // strtol would take an empty string as 0 with nothing left over, so it is refused first.
    if (s.empty()) {
        return std::nullopt;
    }
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 0);
    // Text left after the number, as in 12x, is refused. A value too big for long is clamped by
    // strtol to the nearest limit, which lies outside the ranges used here.
    if (*end != '\0' || v < lo || v > hi) {
        return std::nullopt;
    }
    return v;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Hex digits spread over tokens first..end, concatenated.
std::optional<std::vector<uint8_t>> parse_hex(const std::vector<std::string>& tok,
                                              std::size_t first) {
    std::string digits;
    // Joining the tokens first lets spaces fall anywhere, even inside a byte: "E 5E5" gives E5 E5.
    // With no tokens left the result is an empty vector, not nullopt, so callers check the token
    // count themselves.
    for (std::size_t i = first; i < tok.size(); ++i) {
        digits += tok[i];
    }
    if (digits.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const int hi = hex_digit(digits[i]);
        const int lo = hex_digit(digits[i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        // The first digit is the high half: E5 is 14 * 16 + 5 = 229.
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return out;
}

// Unlike an empty file, which gives an empty vector, a file that cannot be opened gives nullopt,
// so callers can report it.
std::optional<std::vector<uint8_t>> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::vector<uint8_t> data;
    for (std::istreambuf_iterator<char> it(in), end; it != end; ++it) {
        data.push_back(static_cast<uint8_t>(*it));
    }
    if (in.bad()) {
        return std::nullopt;
    }
    return data;
}

// NAME.TYP split at the first dot, each part within 8 and 3 bytes.
std::optional<sf::name_bytes> parse_name(const std::string& s) {
    const std::size_t dot = s.find('.');
    // Without a dot, find gives npos and substr takes the whole string, leaving the type empty.
    // README.TXT splits into 6 and 3 bytes; A.TAR.GZ is refused because its type would be TAR.GZ,
    // 6 bytes.
    const std::string name = s.substr(0, dot);
    const std::string type = dot == std::string::npos ? std::string{} : s.substr(dot + 1);
    if (name.empty() || name.size() > 8 || type.size() > 3) {
        return std::nullopt;
    }
    return sf::name11(name, type);
}

// Applies one description file to a disc it does not own; the disc must outlive this object. When
// load fails, the directives before the bad line have already changed the disc, so the caller has
// to discard it.
class description {
  public:
    description(sf::disc& d, fs::path file) : d_(d), file_(std::move(file)) {}

    bool load() {
        std::ifstream in(file_);
        if (!in) {
            std::fprintf(stderr, "mksrcdisc: cannot open %s\n", file_.c_str());
            return false;
        }
        std::string line;
        while (std::getline(in, line)) {
            // Counted before the line is applied and for blank and comment lines too, so messages
            // give the line's real number, starting at 1.
            ++line_no_;
            if (!apply(tokens(line))) {
                return false;
            }
        }
        return true;
    }

  private:
    static std::vector<std::string> tokens(const std::string& line) {
        std::vector<std::string> tok;
        std::istringstream words(line);
        for (std::string w; words >> w;) {
            // Only a # at the start of a word begins a comment; A#1.TXT stays one token. There is
            // no quoting, so a path with a space in it becomes two tokens.
            if (w.front() == '#') {
                break;
            }
            tok.push_back(w);
        }
        return tok;
    }

    // Always returns false, so that a directive can report and stop in one statement.
    bool fail(const std::string& why) const {
        std::fprintf(stderr, "%s:%d: %s\n", file_.c_str(), line_no_, why.c_str());
        return false;
    }

    // Raw bytes from "@PATH" or from hex digits.
    std::optional<std::vector<uint8_t>> contents(const std::vector<std::string>& tok,
                                                 std::size_t first) {
        // @ is not a hex digit, so the two forms cannot be confused. The path must be the last
        // token. Reading front() is fine because tokens never yields an empty word.
        if (first < tok.size() && tok[first].front() == '@') {
            if (tok.size() != first + 1) {
                return std::nullopt;
            }
            return read_file(resolve(tok[first].substr(1)));
        }
        return parse_hex(tok, first);
    }

    fs::path resolve(const std::string& p) const {
        const fs::path path(p);
        // For discs/a.txt, the path data/x.bin becomes discs/data/x.bin. A description named
        // without a folder has an empty parent path, which leaves the result relative to the
        // current folder.
        return path.is_absolute() ? path : file_.parent_path() / path;
    }

    bool apply(const std::vector<std::string>& tok) {
        // A blank line or one holding just a comment has no tokens and succeeds without changing
        // anything.
        if (tok.empty()) {
            return true;
        }
        const std::string& what = tok[0];
        if (what == "file") {
            return file(tok);
        }
        if (what == "label") {
            return label(tok);
        }
        if (what == "entry") {
            return entry(tok);
        }
        if (what == "block") {
            return block(tok);
        }
        if (what == "sector") {
            return sector(tok);
        }
        return fail("unknown directive '" + what + "'");
    }

    bool file(const std::vector<std::string>& tok) {
        if (tok.size() != 4) {
            return fail("expected: file USER NAME.TYP PATH");
        }
        const auto user = parse_number(tok[1], 0, 255);
        if (!user) {
            return fail("bad user number '" + tok[1] + "'");
        }
        const auto name = parse_name(tok[2]);
        if (!name) {
            return fail("bad file name '" + tok[2] + "' (NAME.TYP, up to 8 and 3 characters)");
        }
        const fs::path path = resolve(tok[3]);
        const auto data = read_file(path);
        if (!data) {
            return fail("cannot read " + path.string());
        }
        // The user number was limited to 0..255 above, so the cast loses nothing. As with the
        // other srcfixture calls checked here, a negative result is an error code that describe
        // turns into text.
        const int r = sf::add_file(d_, static_cast<uint8_t>(*user), *name, *data);
        if (r < 0) {
            return fail(tok[2] + ": " + sf::describe(r));
        }
        return true;
    }

    bool label(const std::vector<std::string>& tok) {
        if (tok.size() != 2) {
            return fail("expected: label NAME.TYP");
        }
        int r = 0;
        // With a dot the label is split like a file name and the dot itself is dropped. Without
        // one the whole token goes to set_label, which is then the one to refuse it.
        if (tok[1].find('.') != std::string::npos) {
            const auto name = parse_name(tok[1]);
            if (!name) {
                return fail("bad label '" + tok[1] + "'");
            }
            r = sf::set_label(d_, *name);
        } else {
            r = sf::set_label(d_, tok[1]);
        }
        if (r < 0) {
            return fail("label: " + std::string(sf::describe(r)));
        }
        return true;
    }

    bool entry(const std::vector<std::string>& tok) {
        if (tok.size() < 3) {
            return fail("expected: entry INDEX HEX...");
        }
        const auto index = parse_number(tok[1], 0, sf::dir_entries - 1);
        if (!index) {
            return fail("bad entry index '" + tok[1] + "' (0.." +
                        std::to_string(sf::dir_entries - 1) + ")");
        }
        const auto bytes = parse_hex(tok, 2);
        // std::copy below checks no bounds, so the length must be exact before the bytes go into
        // e. Unlike block and sector, this directive takes no @PATH.
        if (!bytes || bytes->size() != sf::entry_size) {
            return fail("entry needs exactly 64 hex digits");
        }
        sf::entry_bytes e;
        std::copy(bytes->begin(), bytes->end(), e.begin());
        sf::set_entry(d_, static_cast<int>(*index), e);
        return true;
    }

    bool block(const std::vector<std::string>& tok) {
        if (tok.size() < 3) {
            return fail("expected: block N HEX... | @PATH");
        }
        const auto n = parse_number(tok[1], 0, 255);
        const auto bytes = contents(tok, 2);
        if (!n) {
            return fail("bad block number '" + tok[1] + "'");
        }
        if (!bytes) {
            return fail("bad block contents (hex digits or @PATH of a readable file)");
        }
        // The number was checked only against 0..255 and the length not at all; a refusal by
        // set_block is reported here.
        const int r = sf::set_block(d_, static_cast<int>(*n), *bytes);
        if (r < 0) {
            return fail("block " + tok[1] + ": " + sf::describe(r));
        }
        return true;
    }

    bool sector(const std::vector<std::string>& tok) {
        if (tok.size() < 4) {
            return fail("expected: sector CYL PHYS HEX... | @PATH");
        }
        const auto c = parse_number(tok[1], 0, sf::cylinders - 1);
        const auto p = parse_number(tok[2], 0, sf::sectors_per_track - 1);
        // Both numbers count from 0. They are checked before contents is called, so a bad position
        // is reported without opening the @PATH file.
        if (!c || !p) {
            return fail("bad cylinder or sector number");
        }
        const auto bytes = contents(tok, 3);
        if (!bytes) {
            return fail("bad sector contents (hex digits or @PATH of a readable file)");
        }
        const int r = sf::set_sector(d_, static_cast<int>(*c), static_cast<int>(*p), *bytes);
        if (r < 0) {
            return fail("sector: " + std::string(sf::describe(r)));
        }
        return true;
    }

    sf::disc& d_;
    // Opened by load, printed in front of messages, and the base for relative paths.
    fs::path file_;
    int line_no_ = 0;
};

} // namespace

int main(int argc, char** argv) {
    sf::layout lay = sf::layout::standard;
    std::string type = "dsk";
    // Stays unset without -comp, and write_image is then given a null pointer.
    std::optional<std::string> comp;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-cpm") {
            lay = sf::layout::cpm;
        } else if (a == "-type" && i + 1 < argc) {
            // Taking the value with ++i keeps it from being read as an argument of its own. A
            // -type at the very end has no value and falls through to the option error below.
            type = argv[++i];
        } else if (a == "-comp" && i + 1 < argc) {
            comp = argv[++i];
        } else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else if (a.size() > 1 && a.front() == '-') {
            std::fprintf(stderr, "mksrcdisc: unknown or incomplete option '%s'\n", a.c_str());
            usage();
            return 1;
        } else {
            // Options may stand before, between or after the two names. A lone "-" is too short
            // for the option test and counts as a name.
            args.push_back(a);
        }
    }
    if (args.size() != 2) {
        usage();
        return 1;
    }

    // Made after the option loop, since -cpm may come last, and before desc, which keeps a
    // reference to it.
    sf::disc d = sf::make_disc(lay);
    description desc(d, args[1]);
    if (!desc.load()) {
        return 1;
    }
    const dsk_err_t err = sf::write_image(d, args[0], type.c_str(), comp ? comp->c_str() : nullptr);
    if (err != DSK_ERR_OK) {
        std::fprintf(stderr, "mksrcdisc: %s: %s\n", args[0].c_str(), dsk_strerror(err));
        return 1;
    }
    return 0;
}
