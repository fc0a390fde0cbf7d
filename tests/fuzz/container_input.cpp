// SPDX-License-Identifier: GPL-3.0-or-later
#include "container_input.h"

#include "common/libdsk.h"
#include "cpmdisc/cpmdisc.h"

#include <algorithm>

namespace fuzzcont {

// Turns arbitrary bytes into one run of the program, and a wanted run back into bytes.
// decode_input splits the bytes into options, source type and image, command_args renders that
// case as arguments, and encode_input writes the layout that decode_input reads. The decoded image
// is a view into the input, so the input must outlive the case.
container_case decode_input(std::span<const uint8_t> data) {
    container_case c;
    if (data.size() < input_image_at) {
        return c;
    }
    c.options = data[input_options_at];
    if ((c.options & opt_bit::named_itype) != 0) {
        // The modulo gives every byte value a valid type: with 19 types, byte 20 gives index 1,
        // "edsk".
        c.itype = source_types[data[input_itype_at] % source_types.size()];
    }
    c.image = data.subspan(input_image_at);
    // The command line's own rule: the last size option given wins, and -dos comes last.
    if ((c.options & opt_bit::size180) != 0) {
        c.size = 180;
    }
    if ((c.options & (opt_bit::size720 | opt_bit::dos)) != 0) {
        c.size = 720;
    }
    c.raw_output = (c.options & opt_bit::otype_dsk) == 0;
    return c;
}

std::vector<std::string> command_args(const container_case& c, const std::string& source,
                                      const std::string& output) {
    std::vector<std::string> args;
    const auto flag = [&](uint8_t bit, const char* text) {
        if ((c.options & bit) != 0) {
            args.emplace_back(text);
        }
    };
    flag(opt_bit::cpm, "-cpm");
    flag(opt_bit::xlt, "-xlt");
    flag(opt_bit::size180, "-180");
    flag(opt_bit::size720, "-720");
    flag(opt_bit::dos, "-dos");
    if (!c.itype.empty()) {
        args.emplace_back("-itype");
        args.emplace_back(c.itype);
    }
    flag(opt_bit::icomp_sq, "-icomp=sq"); // the "=" form, which the command line takes too
    args.emplace_back("-otype");
    args.emplace_back(c.raw_output ? "raw" : "dsk");
    args.push_back(source);
    args.push_back(output);
    return args;
}

std::vector<uint8_t> encode_input(uint8_t options, std::string_view itype,
                                  std::span<const uint8_t> image) {
    const auto* at = std::find(source_types.begin(), source_types.end(), itype);
    // A type that is not in the table is encoded as 0, the same byte as "dsk".
    const auto index =
        static_cast<uint8_t>(at == source_types.end() ? 0 : at - source_types.begin());
    std::vector<uint8_t> input{options, index};
    input.insert(input.end(), image.begin(), image.end());
    return input;
}

std::size_t raw_output_bytes(int size) {
    DSK_GEOMETRY g{};
    const quarneld::disc_spec& spec = *quarneld::format_for_size(size).spec;
    if (dg_pcwgeom(&g, spec.data()) != DSK_ERR_OK) {
        return 0;
    }
    // The first factor is made a size_t so that the whole product is worked out in that width.
    return std::size_t{g.dg_heads} * g.dg_cylinders * g.dg_sectors * g.dg_secsize;
}

} // namespace fuzzcont
