// The manifest of the modem API library stand-in and the reference library:
// every function's ordinal, name, prototype (argument shapes) and the
// libraries that export it, read from sim/ulvo/manifest.def. The library
// stand-ins export from it, marshal their calls by it, and the module's
// vendor service decodes the calls by it.
//
// Wire format of one call (carried by the vendor QMI service, see
// kit/sim/ulvo_wire.h):
//   inputs, per argument in order:
//     u8/u16/u32           u32 value (masked to its width)
//     u64                  u64 value
//     s, ws, ws@k, b       u8 present; u32 length (bytes; characters for ws); the bytes (UTF-16LE for ws)
//     wp                   u8 present; u32 characters; UTF-16LE path; u8 file found; u32 n; n head bytes
//     p, o8/o16/o32, cb    u8 present
//     io8/io16/io32, pi*   u8 present; u32 in value
//     ob, ows              u8 present; u32 capacity (bytes; characters for ows)
//   outputs: u32 status, then per out argument (o, io, ob, ows) in order:
//     u8 written; when written: u32 value (o, io; u64 for o64) or u32 length + bytes (ob; ows in
//     characters, UTF-16LE)
//   handler arguments (indication 0x0004 of the vendor service), per word in order:
//     u8 u16 u32 i8 i16 i32   u32 value (the library extends it by its width and sign)
//     u64                     u64 value
//     s                       u32 length + bytes (the handler gets a pointer to them, zero-terminated)
// The library copies at most the capacity into a buffer (an answer may name
// more, "beyond capacity"), and never touches an output the answer left
// unwritten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kit::sim::ulvo {

// Who imports a function (counts per caller).
enum Caller : uint8_t { FW = 1, EX = 2, FP = 4, SW = 8, PD = 16 };
// Which library exports it. A name may stand twice, once for each library,
// when the reference library takes other arguments (REF: its line).
enum Library : uint8_t { kLibApi = 1, kLibRef = 2 };
inline constexpr uint8_t API = kLibApi;
inline constexpr uint8_t BOTH = kLibApi | kLibRef;
inline constexpr uint8_t REF = kLibRef;

struct Function {
    uint16_t ordinal;
    const char *name;
    int arity;              // number of arguments
    const char *args;       // nullptr: a placeholder without prototype
    const char *handlerArgs;
    uint8_t libraries;      // kLibApi | kLibRef
    uint8_t callers;        // Caller bits
};

// The table, in manifest order.
const std::vector<Function> &Manifest();
// The line `library` exports under the ordinal or name (nullptr: none).
const Function *FindByOrdinal(uint16_t ordinal, uint8_t library = kLibApi);
const Function *FindByName(std::string_view name, uint8_t library = kLibApi);

enum class Kind : uint8_t {
    Value,      // u8 u16 u32 u64 (handlers also i8 i16 i32)
    Text,       // s
    WideText,   // ws (terminated) or ws@k (k characters)
    WidePath,   // wp
    InBytes,    // b@k b#N
    Pointer,    // p
    InPtr,      // pi8 pi16 pi32: pointer to a value in (NULL: absent)
    Out,        // o8 o16 o32 o64
    InOut,      // io8 io16 io32
    OutBytes,   // ob@k ob#N
    OutWide,    // ows@k ows#N
    Callback,   // cb
};

struct Arg {
    Kind kind = Kind::Value;
    uint8_t width = 4;      // bytes of a value / scalar out
    bool isSigned = false;  // i8 i16 i32: a handler gets the value sign-extended
    int sizeFrom = -1;      // argument that gives the length or capacity (-1: fixed)
    uint32_t fixed = 0;     // fixed length or capacity
    uint32_t element = 1;   // bytes per counted element (ob@k*E)
    bool IsOutput() const {
        return kind == Kind::Out || kind == Kind::InOut || kind == Kind::OutBytes || kind == Kind::OutWide;
    }
};

// Parses an argument text of the manifest; false (with the reason) when a
// word is unknown or a size names an argument that is not a value, an in/out
// scalar or a pointer to a value in.
bool ParseArgs(const char *text, std::vector<Arg> *out, std::string *why = nullptr);
// Word count of an argument text (0 for nullptr or "").
constexpr int CountWords(const char *s) {
    if (!s) return 0;
    int n = 0;
    bool in = false;
    for (; *s; ++s) {
        bool space = *s == ' ';
        if (!space && !in) ++n;
        in = !space;
    }
    return n;
}

// The parsed shapes of a function (cached; empty for a placeholder).
const std::vector<Arg> &ArgsOf(const Function &f);
const std::vector<Arg> &HandlerArgsOf(const Function &f);

}  // namespace kit::sim::ulvo
