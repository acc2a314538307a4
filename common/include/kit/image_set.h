// The image sets of the firmware store as the download-mode driver takes
// them over from the carrier applet: the files of a set and which of them a
// module loads, where the driver looks for each under the handed-over folder
// (the set's folder, then the carrier's fallback folder), and how long their
// paths may be. The applet checks a set with these before it hands it over,
// so that what it accepts is what the driver can load.
#pragma once

#include "ce/types.h"

namespace kit::imageset {

// Room of an image path, terminator included: at most 127 characters.
inline constexpr DWORD kPathChars = 128;

// The files of a set, in the order they are downloaded.
inline constexpr const WCHAR *kAmss = u"amss.mbn";
inline constexpr const WCHAR *kApps = u"apps.mbn";
inline constexpr const WCHAR *kUqcn = u"uqcn.mbn";
inline constexpr const WCHAR *kFiles[] = {kAmss, kApps, kUqcn};

// The folder of set `index` under a carrier folder: its number as a signed
// decimal (an index of 2^31 or more names a folder with a minus sign), as
// in every image path.
inline constexpr const WCHAR *kSetFolderFormat = u"%s\\%d";

// The folder, beside the numbered sets, where the driver looks for a file
// the set's own folder lacks: "6" for amss.mbn and uqcn.mbn of a module of
// the older product, "UMTS" otherwise.
inline constexpr const WCHAR *kFallbackFolder = u"UMTS";
inline constexpr const WCHAR *kOlderFallbackFolder = u"6";

// True for the one location whose sets lie flat in it ("\windows", any case).
bool IsFlatLocation(LPCWSTR location);

// Whether the driver loads `file` into a module: a module of the older
// product (the one older download product id) takes no apps.mbn.
bool LoadsFile(LPCWSTR file, bool olderProduct);

// The fallback folder of `file` for a module of the older product or not.
LPCWSTR FallbackFolder(LPCWSTR file, bool olderProduct);

// The path of `file` of set `index` under `location` into `out` (room for
// kPathChars): "<location>\<index>\<file>", or "<location>\<index>_<file>"
// when `flat`. False when it does not fit (`out` then holds a terminated
// beginning of it).
bool FormatImagePath(WCHAR *out, LPCWSTR location, DWORD index, LPCWSTR file, bool flat);

// The path of `file` in its fallback folder under `location` into `out`
// (room for kPathChars): "<location>\<folder>\<file>", or
// "<location>\<folder>_<file>" when `flat`. False when it does not fit
// (`out` then holds a terminated beginning of it).
bool FormatFallbackPath(WCHAR *out, LPCWSTR location, LPCWSTR file, bool olderProduct, bool flat);

}  // namespace kit::imageset
