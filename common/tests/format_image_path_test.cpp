// The image paths of the firmware store at the edge of their room: 127
// characters and the terminator fit in kPathChars; a path of 128 is refused
// and leaves a terminated beginning, nothing written past the room.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "kit/image_set.h"

namespace {

using kit::imageset::FormatImagePath;
using kit::imageset::kPathChars;

// The text in `out` up to its first terminator, never past its end.
template <size_t N>
std::u16string Text(const WCHAR (&out)[N]) {
    return std::u16string(out, std::find(out, out + N, u'\0'));
}

TEST(FormatImagePath, TakesPathsOfUpTo127CharactersAndRefusesLongerOnes) {
    // "<location>\5\amss.mbn" and "<location>\5_amss.mbn" are both 11
    // characters longer than the location.
    const struct {
        size_t pathChars;
        bool flat;
    } cases[] = {{126, false}, {127, false}, {128, false}, {129, false}, {127, true}, {128, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.pathChars << (c.flat ? " flat" : " in a set folder"));
        const std::u16string location = u"\\" + std::u16string(c.pathChars - 12, u'a');
        const std::u16string path = location + (c.flat ? u"\\5_amss.mbn" : u"\\5\\amss.mbn");
        ASSERT_EQ(path.size(), c.pathChars);
        WCHAR out[kPathChars + 8];
        std::fill(std::begin(out), std::end(out), u'#');
        const bool fits = FormatImagePath(out, location.c_str(), 5, u"amss.mbn", c.flat);
        if (c.pathChars <= kPathChars - 1) {
            EXPECT_TRUE(fits);
            EXPECT_EQ(Text(out), path);
        } else {
            EXPECT_FALSE(fits) << "a path without room for its terminator was taken";
            EXPECT_EQ(out[kPathChars - 1], 0) << "the beginning left behind is not terminated";
            EXPECT_EQ(Text(out), path.substr(0, kPathChars - 1));
        }
        for (size_t i = kPathChars; i < std::size(out); ++i)
            EXPECT_EQ(out[i], u'#') << "written past the room at " << i;
    }
}

}  // namespace
