// GetDateFormatW and GetTimeFormatW with format pictures, for the default
// locale (English, United States): short date "M/d/yyyy", long date
// "dddd, MMMM dd, yyyy", time "h:mm:ss tt".
#include <string>

#include "ce/kernel.h"

namespace {

// Indexed by wDayOfWeek, with Sunday as 0. Short names are the first three letters of these, so
// there is no second table.
const char *const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char *const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};

// Width is a minimum: 7 at width 2 gives "07", while a longer number is never cut.
void Num(std::u16string &out, unsigned v, int width) {
    std::string s = std::to_string(v);
    while (static_cast<int>(s.size()) < width) s.insert(s.begin(), '0');
    out.append(s.begin(), s.end());
}

// Appends at most n characters, by default the whole text. Each char is widened by itself, which
// suits ASCII only.
void Text(std::u16string &out, const char *s, size_t n = std::string::npos) {
    std::string t(s);
    if (n < t.size()) t.resize(n);
    out.append(t.begin(), t.end());
}

// Expands a picture. Quoted text ('...') is copied; '' is a quote.
std::u16string Expand(const std::u16string &pic, const SYSTEMTIME &st, bool date) {
    std::u16string out;
    // No step in the loop header: each branch moves i past what it consumed.
    for (size_t i = 0; i < pic.size();) {
        char16_t c = pic[i];
        // Must come before the test for an opening quote, which would take the pair as empty
        // quoted text and output nothing.
        if (c == u'\'' && i + 1 < pic.size() && pic[i + 1] == u'\'') {
            out += u'\'';
            i += 2;
            continue;
        }
        if (c == u'\'') {
            size_t j = i + 1;
            for (; j < pic.size(); ++j) {
                if (pic[j] == u'\'') {
                    // A doubled quote inside quoted text stands for one quote and does not end it:
                    // 'o''clock' gives o'clock.
                    if (j + 1 < pic.size() && pic[j + 1] == u'\'') {
                        out += u'\'';
                        ++j;
                        continue;
                    }
                    break;
                }
                out += pic[j];
            }
            // Skips the closing quote. If there is none, the text ran to the end of the picture
            // and i lands beyond it, which ends the loop.
            i = j + 1;
            continue;
        }
        // The length of a run of one letter selects the form: for Thursday the 1st, d gives 1, dd
        // 01, ddd Thu and dddd Thursday.
        size_t n = 1;
        while (i + n < pic.size() && pic[i + n] == c) ++n;
        bool used = true;
        if (date && c == u'd') {
            if (n == 1) Num(out, st.wDay, 1);
            else if (n == 2) Num(out, st.wDay, 2);
            else if (n == 3) Text(out, kDays[st.wDayOfWeek % 7], 3);
            else Text(out, kDays[st.wDayOfWeek % 7]);
        } else if (date && c == u'M') {
            // Month 1 maps to index 0 and 12 to 11; the remainder keeps any value inside the
            // table.
            unsigned m = (st.wMonth + 11u) % 12u;
            if (n <= 2) Num(out, st.wMonth, static_cast<int>(n));
            else if (n == 3) Text(out, kMonths[m], 3);
            else Text(out, kMonths[m]);
        } else if (date && c == u'y') {
            // For 2005, y gives 5, yy gives 05, and three or more give 2005.
            if (n <= 2) Num(out, st.wYear % 100u, n == 1 ? 1 : 2);
            else Num(out, st.wYear, 4);
        } else if (date && c == u'g') {
            Text(out, "A.D.");
        } else if (!date && (c == u'h' || c == u'H')) {
            unsigned h = st.wHour;
            // On the 12-hour clock both 0 and 12 show as 12, and 13 shows as 1.
            if (c == u'h') h = h % 12 == 0 ? 12 : h % 12;
            Num(out, h, n >= 2 ? 2 : 1);
        } else if (!date && c == u'm') {
            Num(out, st.wMinute, n >= 2 ? 2 : 1);
        } else if (!date && c == u's') {
            Num(out, st.wSecond, n >= 2 ? 2 : 1);
        } else if (!date && c == u't') {
            Text(out, st.wHour < 12 ? "AM" : "PM", n == 1 ? 1 : 2);
        } else {
            used = false;
        }
        // Separators and letters that mean nothing in this kind of picture are copied as they
        // stand, so an h in a date picture stays an h.
        if (!used) out.append(n, c);
        i += n;
    }
    return out;
}

int Deliver(const std::u16string &s, LPWSTR buf, int cch) {
    int need = static_cast<int>(s.size()) + 1;
    // A size query, answered before the buffer is checked, so the buffer may be null. The count
    // includes the terminator: "1/5/2026" needs 9.
    if (cch == 0) return need;
    if (!buf || cch < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A buffer that is too small is left untouched rather than filled in part.
    if (cch < need) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    s.copy(buf, s.size());
    buf[s.size()] = 0;
    return need;
}

SYSTEMTIME NowOr(const SYSTEMTIME *st) {
    SYSTEMTIME t;
    if (st) {
        t = *st;
        // The day of the week follows from the date.
        FILETIME ft;
        // Fails when the caller filled in only the time; the structure then keeps its own day of
        // the week, and GetTimeFormatW can still use it.
        if (SystemTimeToFileTime(&t, &ft)) {
            SYSTEMTIME c;
            FileTimeToSystemTime(&ft, &c);
            t.wDayOfWeek = c.wDayOfWeek;
        }
    } else {
        GetLocalTime(&t);
    }
    return t;
}

}  // namespace

extern "C" {

int GetDateFormatW(LCID, DWORD dwFlags, const SYSTEMTIME *lpDate, LPCWSTR lpFormat, LPWSTR lpDateStr, int cchDate) {
    // The style flags choose a default picture, so they conflict with an explicit one.
    if (lpFormat && (dwFlags & (DATE_SHORTDATE | DATE_LONGDATE))) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    SYSTEMTIME st = NowOr(lpDate);
    if (lpDate) {
        FILETIME ft;
        // NowOr does not report a bad date, so it is checked here. The conversion also rejects
        // time fields out of range.
        if (!SystemTimeToFileTime(&st, &ft)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
    }
    std::u16string pic = lpFormat ? std::u16string(lpFormat)
                                  : (dwFlags & DATE_LONGDATE) ? u"dddd, MMMM dd, yyyy" : u"M/d/yyyy";
    return Deliver(Expand(pic, st, true), lpDateStr, cchDate);
}

int GetTimeFormatW(LCID, DWORD dwFlags, const SYSTEMTIME *lpTime, LPCWSTR lpFormat, LPWSTR lpTimeStr, int cchTime) {
    SYSTEMTIME st = NowOr(lpTime);
    // Checks the time fields alone: a structure with a zero date is accepted.
    if (lpTime && (st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59 || st.wMilliseconds > 999)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string pic;
    if (lpFormat) {
        pic = lpFormat;
    } else {
        // The flags shape the default picture only. 15:04:09 gives "3:04:09 PM", or "15:04:09"
        // with the 24-hour flag, which also drops the AM/PM marker.
        bool h24 = dwFlags & TIME_FORCE24HOURFORMAT;
        pic = h24 ? u"HH" : u"h";
        // Leaving out the minutes leaves out the seconds too.
        if (!(dwFlags & TIME_NOMINUTESORSECONDS)) {
            pic += u":mm";
            if (!(dwFlags & TIME_NOSECONDS)) pic += u":ss";
        }
        if (!h24 && !(dwFlags & TIME_NOTIMEMARKER)) pic += u" tt";
    }
    return Deliver(Expand(pic, st, false), lpTimeStr, cchTime);
}

}  // extern "C"
