// Searches of the in-memory output directory.
#include "cpmdisc/cpmdisc.h"

namespace quarneld {

uint8_t* cpm_find_free(out_disc& disc) {
    for (int i = 0; i < disc.dir_entries; ++i) {
        uint8_t* e = disc.dir + entry_size * i;
        if (e[entry_at::user] == user_free) {
            return e;
        }
    }
    return nullptr;
}

uint8_t* cpm_find_entry(out_disc& disc, int user, const uint8_t* name, int entry_no) {
    for (int i = 0; i < disc.dir_entries; ++i) {
        uint8_t* e = disc.dir + entry_size * i;
        if (e[entry_at::user] != user) {
            continue;
        }
        // Bit 7 of name and type bytes is an attribute, not part of the name.
        bool same = true;
        for (std::size_t k = 0; k < name_type_len; ++k) {
            if (((e[entry_at::name + k] ^ name[k]) & 0x7F) != 0) {
                same = false;
                break;
            }
        }
        if (same && static_cast<int16_t>(entry_extent(e) / (disc.exm + 1)) == entry_no) {
            return e;
        }
    }
    return nullptr;
}

int cpm_exists(out_disc& disc, int user, const uint8_t* name) {
    return cpm_find_entry(disc, user, name, 0) != nullptr ? 1 : 0;
}

} // namespace quarneld
