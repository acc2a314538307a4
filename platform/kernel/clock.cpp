// The clock: ticks, the performance counter, wall-clock time and the date
// and time formats. In virtual mode every reading comes from virtual time.
#include <algorithm>
#include <chrono>
#include <string>

#include "kernel_internal.h"

namespace ce::kern {

namespace {

// Sanitizer builds run several times slower: the watchdog gives them longer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint32_t kWatchdogDefaultMs = 20000;
#else
constexpr uint32_t kWatchdogDefaultMs = 5000;
#endif

// FILETIME values count in units of 100 ns, so a millisecond tick scales by 10000 before it is
// added to one.
constexpr int64_t k100nsPerMs = 10000;
// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDelta = 116444736000000000LL;

// Day number relative to 1970-01-01, negative before it. 1970-01-01 becomes March-based year 1969:
// era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // January and February count towards the previous year, so a leap day is the last day of its
    // year and shifts no later month.
    y -= m <= 2;
    // Rounds down for negative years too (plain division rounds towards zero), which keeps yoe
    // within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // (153 * mp + 2) / 5 is the number of days before month mp, with March as 0: April gives 31,
    // May 61.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil, by the same March-based years and 400-year eras of 146097 days.
void CivilFromDays(int64_t z, int64_t *y, unsigned *m, unsigned *d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. The last term matters on the final day of an
    // era: doe 146096 gives 145999 / 365 = 399, where without it the result would be year 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// Joined as unsigned so the shift cannot overflow; a value with the top bit set comes out
// negative, which FileTimeToSystemTime rejects.
int64_t ToI64(const FILETIME *ft) {
    return static_cast<int64_t>((static_cast<uint64_t>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime);
}
void FromI64(int64_t v, FILETIME *ft) {
    ft->dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(v) & 0xFFFFFFFFu);
    ft->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(v) >> 32);
}

// Wall time is a base plus the elapsed milliseconds. Setting the clock therefore rewrites the base
// and leaves the ticks alone.
int64_t NowUtc100ns() { return K().wallAtBoot100ns + static_cast<int64_t>(ClockNowMs()) * k100nsPerMs; }

int64_t RealUtc100ns() {
    auto since = std::chrono::duration_cast<std::chrono::microseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    // Microseconds since 1970 become 100 ns units, then move to the 1601 origin.
    return since * 10 + kEpochDelta;
}

}  // namespace

void ResetClock(const BootOptions &opts) {
    Kernel &k = K();
    std::lock_guard lk(k.lock);
    k.mode = opts.clock;
    k.virtualNow = 0;
    k.realBootNs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::steady_clock::now().time_since_epoch())
                                             .count());
    // Added by GetTickCount alone; NowMs and the performance counter start without it.
    k.bootTickOffset = opts.bootTickOffset;
    k.biasMinutesEast = 0;
    k.warnedStall = false;
    k.watchdogMs = kWatchdogDefaultMs;
    k.paceFromMs = 0;  // a person who takes part across a boot keeps the pace from here
    k.paceFromReal = std::chrono::steady_clock::now();
    // Virtual devices start on a fixed date so tests are repeatable.
    if (opts.clock == ClockMode::Virtual) {
        // The third field is the day of the week, which the conversion ignores; the date is 1
        // January 2026, midnight.
        SYSTEMTIME st{2026, 1, 0, 1, 0, 0, 0, 0};
        FILETIME ft;
        SystemTimeToFileTime(&st, &ft);
        k.wallAtBoot100ns = ToI64(&ft);
    } else {
        k.wallAtBoot100ns = RealUtc100ns();
    }
}

}  // namespace ce::kern

using namespace ce::kern;

namespace ce {

ClockMode GetClockMode() { return K().mode; }
uint64_t NowMs() { return ClockNowMs(); }

// Does nothing in real mode. Time moves and TimeOutDue runs under one hold of the lock, so no
// other holder sees the new time before the due waits were handled.
void AdvanceVirtualTime(uint64_t ms) {
    Kernel &k = K();
    std::lock_guard lk(k.lock);
    if (k.mode != ClockMode::Virtual) return;
    k.virtualNow += ms;
    TimeOutDue(k.virtualNow);
}

void SetWallClock(int year, int month, int day, int hour, int minute, int second, int ms) {
    SYSTEMTIME st{static_cast<WORD>(year),   static_cast<WORD>(month),  0, static_cast<WORD>(day),
                  static_cast<WORD>(hour),   static_cast<WORD>(minute), static_cast<WORD>(second),
                  static_cast<WORD>(ms)};
    FILETIME ft;
    // An impossible date, such as 30 February, leaves the clock as it was.
    if (!SystemTimeToFileTime(&st, &ft)) return;
    std::lock_guard lk(K().lock);
    // Subtracts the time already elapsed, because NowUtc100ns adds it back: set 5000 ms after
    // boot, the base lies 5 s before the requested time.
    K().wallAtBoot100ns = ToI64(&ft) - static_cast<int64_t>(ClockNowMs()) * k100nsPerMs;
}

// Minutes to add to UTC for local time, positive to the east: 60 means one hour ahead. ResetClock
// puts it back to 0.
void SetTimeZoneBias(int minutesEast) { K().biasMinutesEast = minutesEast; }

void BeginPersonWait() {
    std::lock_guard lk(K().lock);
    BeginPersonWaitLocked();
}

void EndPersonWait() {
    std::lock_guard lk(K().lock);
    EndPersonWaitLocked();
}

size_t PersonWaits() {
    std::lock_guard lk(K().lock);
    return static_cast<size_t>(K().personWaits);
}

}  // namespace ce

extern "C" {

// Clock reads are platform calls (a thread ended while it polls stops here);
// in virtual mode a thread that polls while every other one is blocked lets
// time move to the next deadline.
static inline void ClockRead() {
    Checkpoint();
    if (K().mode == ce::ClockMode::Virtual) [[unlikely]]
        if (ThreadRec *s = SelfIfKnown()) NotePoll(s, 1);
}

DWORD GetTickCount(void) {
    ClockRead();
    // The cast wraps modulo 2^32, about every 49.7 days. A large boot offset brings the wrap
    // close: from 0xFFFFFFF0 the count reaches 0 after 16 ms.
    return static_cast<DWORD>(K().bootTickOffset + ClockNowMs());
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER *f) {
    if (!f) return FALSE;
    // One count is a microsecond; both branches of QueryPerformanceCounter must scale to this same
    // rate.
    f->QuadPart = 1000000;
    return TRUE;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER *c) {
    ClockRead();
    if (!c) return FALSE;
    Kernel &k = K();
    if (k.mode == ce::ClockMode::Virtual) {
        // Virtual time has millisecond resolution, so the counter moves in steps of 1000.
        c->QuadPart = static_cast<LONGLONG>(ClockNowMs()) * 1000;
    } else {
        auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count();
        // Based on the steady clock, so setting the wall clock does not make the counter jump.
        c->QuadPart = static_cast<LONGLONG>((static_cast<uint64_t>(now) - k.realBootNs) / 1000);
    }
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME *st, LPFILETIME ft) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be checked before it indexes kDays. 30827 is the last whole year whose count
    // fits a signed 64-bit value. The given day of the week is neither checked nor used.
    if (!st || !ft || st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 ||
        st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    bool leap = (st->wYear % 4 == 0 && st->wYear % 100 != 0) || st->wYear % 400 == 0;
    unsigned dim = kDays[st->wMonth - 1] + (st->wMonth == 2 && leap ? 1 : 0);
    if (st->wDay < 1 || st->wDay > dim) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Rebases from 1970 to 1601. For 1970-01-01 this is 134774 days, which in 100 ns units is
    // exactly kEpochDelta.
    int64_t days = DaysFromCivil(st->wYear, st->wMonth, st->wDay) - DaysFromCivil(1601, 1, 1);
    int64_t v = ((days * 24 + st->wHour) * 60 + st->wMinute) * 60 + st->wSecond;
    v = v * 10000000 + static_cast<int64_t>(st->wMilliseconds) * k100nsPerMs;
    FromI64(v, ft);
    return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME *ft, LPSYSTEMTIME st) {
    if (!ft || !st) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int64_t v = ToI64(ft);
    if (v < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Anything finer than a millisecond is dropped, as SYSTEMTIME cannot hold it.
    int64_t ms = v / k100nsPerMs;
    int64_t days = ms / 86400000;
    int64_t rest = ms % 86400000;
    int64_t y;
    unsigned m, d;
    int64_t z = days + DaysFromCivil(1601, 1, 1);
    CivilFromDays(z, &y, &m, &d);
    st->wYear = static_cast<WORD>(y);
    st->wMonth = static_cast<WORD>(m);
    st->wDay = static_cast<WORD>(d);
    // z is negative before 1970 and so may be its remainder; adding 7 prevents a negative index.
    // For 1601-01-01, z is -134774, the remainder -3, and the result 1, a Monday.
    st->wDayOfWeek = static_cast<WORD>(((z % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
    st->wHour = static_cast<WORD>(rest / 3600000);
    st->wMinute = static_cast<WORD>(rest / 60000 % 60);
    st->wSecond = static_cast<WORD>(rest / 1000 % 60);
    st->wMilliseconds = static_cast<WORD>(rest % 1000);
    return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME *ft, LPFILETIME local) {
    if (!ft || !local) return FALSE;
    // Widened to 64 bits before multiplying: a single hour is already 36000000000 units, too many
    // for an int. The same bias applies whatever the date.
    FromI64(ToI64(ft) + static_cast<int64_t>(K().biasMinutesEast) * 60 * 10000000, local);
    return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME *local, LPFILETIME ft) {
    if (!ft || !local) return FALSE;
    FromI64(ToI64(local) - static_cast<int64_t>(K().biasMinutesEast) * 60 * 10000000, ft);
    return TRUE;
}

void GetSystemTimeAsFileTime(LPFILETIME ft) { FromI64(NowUtc100ns(), ft); }

void GetSystemTime(LPSYSTEMTIME st) {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    FileTimeToSystemTime(&ft, st);
}

void GetLocalTime(LPSYSTEMTIME st) {
    FILETIME ft, local;
    GetSystemTimeAsFileTime(&ft);
    // Shifting the count rather than the fields carries over into the date: 23:30 with a bias of
    // 60 becomes 00:30 the next day.
    FileTimeToLocalFileTime(&ft, &local);
    FileTimeToSystemTime(&local, st);
}

BOOL SetSystemTime(const SYSTEMTIME *st) {
    FILETIME ft;
    if (!SystemTimeToFileTime(st, &ft)) return FALSE;
    std::lock_guard lk(K().lock);
    // Only the base changes, so tick counts and the performance counter run on undisturbed.
    K().wallAtBoot100ns = ToI64(&ft) - static_cast<int64_t>(ClockNowMs()) * k100nsPerMs;
    return TRUE;
}

BOOL SetLocalTime(const SYSTEMTIME *st) {
    FILETIME local, ft;
    if (!SystemTimeToFileTime(st, &local)) return FALSE;
    // The bias is removed first, since SetSystemTime takes UTC.
    LocalFileTimeToFileTime(&local, &ft);
    SYSTEMTIME utc;
    FileTimeToSystemTime(&ft, &utc);
    return SetSystemTime(&utc);
}

}  // extern "C"
