// SPDX-License-Identifier: GPL-3.0-or-later
// The one way into LibDsk for the whole program, and the handle that owns an open image.
#pragma once

#include <cstddef> // libdsk.h uses size_t without including <stddef.h>

#include <libdsk.h>

#include <memory>

// Closes an image that nobody closed explicitly, so that an abandoned run still releases
// LibDsk's buffers. Code that needs the result of closing calls dsk_close itself.
struct dsk_closer {
    void operator()(DSK_PDRIVER drv) const noexcept {
        if (drv != nullptr) {
            dsk_close(&drv);
        }
    }
};
using dsk_handle = std::unique_ptr<struct dsk_driver, dsk_closer>;

// dsk_close on an owned handle: releases it and gives LibDsk's result.
inline dsk_err_t dsk_close_handle(dsk_handle& h) {
    DSK_PDRIVER drv = h.release();
    if (drv == nullptr) {
        return DSK_ERR_OK;
    }
    return dsk_close(&drv);
}

// LibDsk's progress reports silenced for the lifetime of the record, and the callbacks that
// were in place given back after: for a read-back that is a check, not a step the console
// shows, and for a -json run, whose standard output carries the report alone.
class dsk_reports_silenced {
  public:
    dsk_reports_silenced() {
        dsk_reportfunc_get(&report_, &end_);
        dsk_reportfunc_set(quiet_report, quiet_end);
    }
    ~dsk_reports_silenced() { dsk_reportfunc_set(report_, end_); }
    dsk_reports_silenced(const dsk_reports_silenced&) = delete;
    dsk_reports_silenced& operator=(const dsk_reports_silenced&) = delete;

  private:
    static void quiet_report(const char*) {}
    static void quiet_end() {}
    DSK_REPORTFUNC report_ = nullptr;
    DSK_REPORTEND end_ = nullptr;
};
