// SPDX-License-Identifier: GPL-3.0-or-later
#include "common/errors.h"

#include "common/libdsk.h"

namespace quarneld {

const char* error_text(int code) {
    switch (code) {
    case ERR_DISKFULL:
        return "Disk full.";
    case ERR_DIRFULL:
        return "Directory full.";
    case ERR_EXISTS:
        return "File exists.";
    case ERR_ALIGN:
        return "DOS clusters don't align with CP/M blocks.";
    case ERR_SRC_ENDLESS:
        return "Source is a character device or FIFO; name its type with -itype.";
    case ERR_SRC_FOLDER:
        return "Source is a folder; name its type with -itype.";
    case ERR_SRC_EMPTY:
        return "Source image is empty.";
    case ERR_SAME_FILE:
        return "Output image is the source image.";
    case ERR_UNCREATABLE:
        return "LibDsk cannot create images of this type.";
    default:
        return dsk_strerror(static_cast<dsk_err_t>(code));
    }
}

} // namespace quarneld
