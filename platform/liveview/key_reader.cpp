// The terminal's bytes read as keys (LiveView::KeyReader): escape sequences
// read whole, the ones the view knows taken, the others dropped.
//
// Forms (Esc = 0x1B; "n" a decimal parameter, ";m" a modifier, 3 = Alt):
//   Esc [ A/B/C/D, Esc O A/B/C/D        arrows (Esc [ 1 A too)
//   Esc [ 1 ; 3 A/B, Esc Esc [ A/B,     Alt+Up / Alt+Down
//   Esc Esc O A/B
//   Esc [ H/F, Esc O H/F, Esc [ 1/7 ~,  Home; End: F, 4 ~, 8 ~
//   Esc [ 5 ~, Esc [ 6 ~                PgUp, PgDn
//   Esc [ 3 ~                           Delete
//   Esc [ Z                             Shift+Tab
//   Esc O Q, Esc [ 12 ~, Esc [ [ B      F2; F4: Esc O S, Esc [ 14 ~, Esc [ [ D
//   Esc [ 21 ~                          F10
//   Esc O M                             Enter (the keypad's)
//   Esc c (c printable)                 Alt with c
// A sequence (Esc [ or Esc O) runs over parameter and intermediate bytes
// (0x20-0x3F) to its final byte (0x40-0x7E); a control or 8-bit byte cuts it
// short: the sequence is dropped and the byte read anew, so a printable byte
// is never typed out of a sequence. Esc with a control byte (Alt+Tab,
// Alt+Enter, ...) is dropped with it; so is Esc Esc with what follows, unless
// that is a sequence (Alt+Esc, Esc Esc Esc: the third Esc starts anew).
#include "ce/liveview.h"

namespace ce::ui {

namespace {

using Stroke = LiveView::KeyReader::Stroke;
using K = LiveView::Key;

constexpr unsigned char kEsc = 0x1B;

bool Set(Stroke *out, K key) {
    *out = Stroke{Stroke::Kind::Key, key, 0};
    return true;
}

// The cursor keys' final bytes, in both forms: the arrows, Home (H) and End
// (F); with Alt only the up and down arrows.
bool CursorKey(unsigned char final, bool alt, Stroke *out) {
    if (alt) {
        if (final == 'A') return Set(out, K::AltUp);
        if (final == 'B') return Set(out, K::AltDown);
        return false;
    }
    switch (final) {
    case 'A': return Set(out, K::Up);
    case 'B': return Set(out, K::Down);
    case 'C': return Set(out, K::Right);
    case 'D': return Set(out, K::Left);
    case 'H': return Set(out, K::Home);
    case 'F': return Set(out, K::End);
    default: return false;
    }
}

// The parameters of a sequence: at most two decimal numbers separated by
// ';' (an empty one is absent). False for anything else (a private marker,
// an intermediate byte, a sub-parameter, a number too long).
bool Numbers(const char *p, unsigned n, int v[2], int *count) {
    *count = 0;
    v[0] = v[1] = -1;
    int digits = 0;
    for (unsigned i = 0; i < n; ++i) {
        const char c = p[i];
        if (c == ';') {
            if (++*count > 1) return false;
            digits = 0;
        } else if (c >= '0' && c <= '9') {
            if (++digits > 3) return false;
            int &x = v[*count];
            x = (x < 0 ? 0 : x * 10) + (c - '0');
        } else {
            return false;
        }
    }
    if (n > 0) ++*count;
    return true;
}

}  // namespace

bool LiveView::KeyReader::Byte(unsigned char b, Stroke *out) {
    switch (state_) {
    case State::Ground:
        switch (b) {
        case '\r':
        case '\n': return Set(out, K::Enter);
        case '\t': return Set(out, K::Tab);
        case 0x7F:
        case 0x08: return Set(out, K::Backspace);
        case ' ': return Set(out, K::Space);
        case kEsc:
            state_ = State::Esc;
            return false;
        default:
            if (b > ' ' && b < 0x7F) {
                *out = Stroke{Stroke::Kind::Char, K::Enter, static_cast<char>(b)};
                return true;
            }
            return false;  // other control bytes, 8-bit bytes
        }
    case State::Esc:
    case State::EscEsc:
        if (b == '[' || b == 'O') {
            alt_ = state_ == State::EscEsc;
            state_ = b == '[' ? State::Csi : State::Ss3;
            count_ = 0;
            return false;
        }
        if (b == kEsc) {
            if (state_ == State::Esc) {
                state_ = State::EscEsc;
                return false;
            }
            // Esc Esc Esc: Alt+Esc dropped, the third one starts anew.
            state_ = State::Esc;
            return false;
        }
        if (state_ == State::Esc && b >= ' ' && b < 0x7F) {
            state_ = State::Ground;
            *out = Stroke{Stroke::Kind::Alt, K::Enter, static_cast<char>(b)};
            return true;
        }
        state_ = State::Ground;  // Alt with a control or 8-bit byte, Esc Esc with anything: dropped
        return false;
    case State::Csi:
    case State::Ss3:
        if (b >= 0x20 && b <= 0x3F) {
            if (count_ < sizeof params_) params_[count_] = static_cast<char>(b);
            if (count_ <= sizeof params_) ++count_;
            return false;
        }
        if (b >= 0x40 && b <= 0x7E) {
            const bool csi = state_ == State::Csi;
            if (csi && b == '[' && count_ == 0 && !alt_) {
                state_ = State::LinuxF;  // the Linux console's F1-F5: Esc [ [ A-E
                return false;
            }
            state_ = State::Ground;
            return csi ? Csi(b, out) : Ss3(b, out);
        }
        // Cut short: the sequence is dropped, the byte read anew.
        state_ = State::Ground;
        return Byte(b, out);
    case State::LinuxF:
        state_ = State::Ground;
        if (b >= 0x20 && b <= 0x7E) {
            if (b == 'B') return Set(out, K::F2);
            if (b == 'D') return Set(out, K::F4);
            return false;
        }
        return Byte(b, out);
    }
    return false;
}

bool LiveView::KeyReader::Pause(Stroke *out) {
    const bool lone = state_ == State::Esc;
    state_ = State::Ground;
    return lone && Set(out, K::Escape);
}

bool LiveView::KeyReader::Csi(unsigned char final, Stroke *out) const {
    int v[2];
    int n = 0;
    if (count_ > sizeof params_ || !Numbers(params_, count_, v, &n)) return false;
    const int first = v[0], mod = n > 1 ? v[1] : 1;
    switch (final) {
    case 'A':
    case 'B':
    case 'C':
    case 'D':
    case 'H':
    case 'F': {
        if (first > 1) return false;
        if (mod != 1 && (alt_ || mod != 3)) return false;  // Shift, Ctrl, ...: not the view's
        return CursorKey(final, alt_ || mod == 3, out);
    }
    case 'Z':
        return n == 0 && !alt_ && Set(out, K::BackTab);
    case '~':
        if (alt_ || n > 1) return false;
        switch (first) {
        case 1:
        case 7: return Set(out, K::Home);
        case 4:
        case 8: return Set(out, K::End);
        case 3: return Set(out, K::Delete);
        case 5: return Set(out, K::PageUp);
        case 6: return Set(out, K::PageDown);
        case 12: return Set(out, K::F2);
        case 14: return Set(out, K::F4);
        case 21: return Set(out, K::F10);
        default: return false;
        }
    default:
        return false;
    }
}

bool LiveView::KeyReader::Ss3(unsigned char final, Stroke *out) const {
    if (count_ != 0) return false;
    if (CursorKey(final, alt_, out)) return true;
    if (alt_) return false;
    switch (final) {
    case 'Q': return Set(out, K::F2);
    case 'S': return Set(out, K::F4);
    case 'M': return Set(out, K::Enter);
    default: return false;
    }
}

}  // namespace ce::ui
