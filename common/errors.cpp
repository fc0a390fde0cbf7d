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
    default:
        return dsk_strerror(static_cast<dsk_err_t>(code));
    }
}

} // namespace quarneld
