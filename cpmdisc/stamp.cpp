// SPDX-License-Identifier: GPL-3.0-or-later
// CP/M 3 datestamps.
#include "cpmdisc/cpmdisc.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quarneld {

namespace {

constexpr int first_stamp_year = 78; // 1978, counted from 1900
constexpr int days_per_four_years = 1461;

} // namespace

cpm_stamp cpm_stamp_from_time(int year, int yday, int hour, int minute) {
    cpm_stamp stamp{};
    if (year >= first_stamp_year) {
        // Every fourth year is a leap year: exact from 1978 to 2099.
        const int e = (year % 4 == 0) ? 0 : 365 * (year % 4) + 1;
        const int day = ((year - 76) / 4) * days_per_four_years + e + yday - 730;
        stamp[0] = static_cast<uint8_t>(day);
        stamp[1] = static_cast<uint8_t>(day >> 8);
    }
    stamp[2] = bcd_encode(hour);
    stamp[3] = bcd_encode(minute);
    return stamp;
}

void cpm_stamp_now(uint8_t* stamp, const stamp_clock& clock) {
    std::memset(stamp, 0, stamp_len);
    std::tm parts{};
    if (clock.fixed) {
        if (gmtime_r(&clock.epoch, &parts) == nullptr) {
            return;
        }
    } else {
        const std::time_t now = std::time(nullptr);
        if (now == static_cast<std::time_t>(-1) || localtime_r(&now, &parts) == nullptr) {
            return;
        }
    }
    const cpm_stamp s =
        cpm_stamp_from_time(parts.tm_year, parts.tm_yday, parts.tm_hour, parts.tm_min);
    std::memcpy(stamp, s.data(), stamp_len);
}

epoch_text parse_source_date_epoch(const char* text, stamp_clock& clock) {
    if (text == nullptr || *text == '\0') {
        return epoch_text::not_a_number;
    }
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return epoch_text::not_a_number;
        }
    }
    // Digits only: a whole number, however long; one past the range of long long is later
    // than the latest moment too.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (errno == ERANGE || value > latest_epoch) {
        return epoch_text::too_late;
    }
    clock.fixed = true;
    clock.epoch = static_cast<std::time_t>(value);
    return epoch_text::moment;
}

} // namespace quarneld
