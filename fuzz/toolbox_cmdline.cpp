// The toolbox's command-line parser (CToolBoxCmdLine), as programs use it on
// the command line they were started with.
//
// Properties: a text without quotes or control characters splits at its
// spaces and nowhere else; any texts (the tokens of the input among them),
// each put in quotes and joined by spaces, come back as the tokens; Parse
// hands the handlers exactly the tokens NextToken yields, options ("-"/"/")
// to the first name of the table that matches their start without regard
// to case.
#include <string>
#include <vector>

#include "ToolBox.h"
#include "support.h"

namespace {

std::u16string TextOf(fuzz::Reader &r) {
    std::u16string t;
    while (!r.Empty() && t.size() < 1024) {
        uint8_t b = r.Byte();
        char16_t c = b < 0x80 ? char16_t(b) : char16_t(r.U16());
        if (c) t.push_back(c);
    }
    return t;
}

std::vector<std::u16string> Tokens(const std::u16string &text) {
    CToolBoxCmdLine cl;
    FUZZ_CHECK(!cl.SetText(text.c_str()));  // false: the copy was made
    std::vector<std::u16string> out;
    while (WCHAR *t = cl.NextToken()) {
        out.emplace_back(t);
        FUZZ_CHECK(out.size() <= text.size());
    }
    return out;
}

const WCHAR *const kNames[] = {u"verbose", u"v", u"log:", u"Log", u"q", nullptr};
struct Call {
    int index;  // -1: default handler
    std::u16string value;
    bool operator==(const Call &o) const { return index == o.index && value == o.value; }
};
std::vector<Call> g_calls;
bool OnOption(const WCHAR *value, int index) {
    g_calls.push_back({index, value});
    return true;
}
bool OnDefault(const WCHAR *token) {
    g_calls.push_back({-1, token});
    return true;
}
const PFN_TOOLBOX_OPTION kHandlers[] = {OnOption, OnOption, OnOption, OnOption, OnOption};

bool StartsNoCase(const std::u16string &s, const std::u16string &prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char16_t a = s[i], b = prefix[i];
        if (a >= u'A' && a <= u'Z') a = char16_t(a - u'A' + u'a');
        if (b >= u'A' && b <= u'Z') b = char16_t(b - u'A' + u'a');
        if (a != b) return false;
    }
    return true;
}

// Each text in quotes (double ones unless it holds one), joined by spaces,
// parses back into the same texts. True when some text holds both quotes.
bool QuotedRoundTrip(const std::vector<std::u16string> &texts) {
    std::u16string joined;
    for (const auto &t : texts) {
        char16_t q = t.find(u'"') == std::u16string::npos ? u'"' : t.find(u'\'') == std::u16string::npos ? u'\'' : 0;
        if (!q) return true;
        if (!joined.empty()) joined.push_back(u' ');
        joined += q + t + q;
    }
    return Tokens(joined) == texts;
}

}  // namespace

FUZZ_INITIALIZE_WITH_DEVICE()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Reader r(data, size);
    const std::u16string text = TextOf(r);
    const std::vector<std::u16string> tokens = Tokens(text);

    // Plain text: split at spaces.
    bool plain = true;
    for (char16_t c : text)
        if (c < 0x20 || c == u'"' || c == u'\'' || c == 0x7F) plain = false;
    if (plain) {
        std::vector<std::u16string> split;
        std::u16string cur;
        for (char16_t c : text + u" ") {
            if (c != u' ') {
                cur.push_back(c);
            } else if (!cur.empty()) {
                split.push_back(cur);
                cur.clear();
            }
        }
        FUZZ_CHECK(tokens == split);
    }

    // Quoted and joined, the tokens come back; so do any texts taken as
    // tokens (the input's parts between U+0001 characters).
    FUZZ_CHECK(QuotedRoundTrip(tokens));
    std::vector<std::u16string> parts(1);
    for (char16_t c : text) {
        if (c == 1)
            parts.emplace_back();
        else
            parts.back().push_back(c);
    }
    FUZZ_CHECK(QuotedRoundTrip(parts));

    // Parse: the same tokens reach the handlers.
    std::vector<Call> expect;
    for (const auto &t : tokens) {
        if (t.empty() || (t[0] != u'-' && t[0] != u'/')) {
            expect.push_back({-1, t});
            continue;
        }
        std::u16string rest = t.substr(1);
        int match = -1;
        for (int i = 0; kNames[i]; ++i)
            if (StartsNoCase(rest, kNames[i])) {
                match = i;
                break;
            }
        if (match >= 0)
            expect.push_back({match, rest.substr(std::u16string(kNames[match]).size())});
        else
            expect.push_back({-1, rest});
    }
    g_calls.clear();
    CToolBoxCmdLine cl(text.c_str(), kNames, kHandlers, OnDefault);
    FUZZ_CHECK(cl.Parse());
    FUZZ_CHECK(g_calls == expect);

    fuzz::CheckPlatformHealthy();
    return 0;
}
