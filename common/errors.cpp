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
    case ERR_OUT_FIFO:
        return "Output is a FIFO or socket; LibDsk needs a file it can seek.";
    case ERR_OUT_UNCHECKABLE:
        return "This output type cannot be checked on a device.";
    case ERR_TEMP_REPLACED:
        return "The temporary file was replaced by another.";
    case ERR_NOT_HELD:
        return "The image does not hold the disc.";
    case ERR_SRC_CRASHED:
        return "LibDsk crashed reading this image.";
    case ERR_SRC_NO_COPY:
        return "Cannot make a private copy.";
    case ERR_OUT_MOVED:
        return "The output was moved while it was written.";
    case ERR_MERGE_OTHER_DISC:
        return "Its directory differs from the source's; it is not a dump of the same disc.";
    default:
        return dsk_strerror(static_cast<dsk_err_t>(code));
    }
}

} // namespace quarneld
