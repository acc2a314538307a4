// The modem API library stand-ins: the manifest, loading both libraries side
// by side, and calls end to end through the direct in-process path
// (library -> DirectLink -> the module's vendor QMI service -> back).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ce/files.h"
#include "ce/kernel.h"
#include "ce/loader.h"
#include "kit/sim/qmi_service.h"
#include "kit/sim/ulvo_manifest.h"
#include "kit/sim/ulvo_module.h"
#include "ulvo_fixture.h"

namespace kit::sim::ulvo {
namespace {

using testing::UlvoTest;

// ---------------------------------------------------------------- manifest

TEST(UlvoManifest, OrdinalsAndNamesAreUniqueAndEveryPrototypeParses) {
    // Uniqueness is checked through insert().second, which is false for a value already in the
    // set. The reference library has a set of its own because a shared name may have two lines in
    // the manifest.
    std::set<uint16_t> ordinals;
    std::set<std::string> names;
    std::set<std::string> refNames;
    for (const Function &f : Manifest()) {
        // Only a line belonging to nothing but the reference comes here. The lookup is limited to
        // kLibApi so that it finds the partner line and not this one.
        if (f.libraries == REF) {
            // The reference library's own line: a name UlvoApi has too, under the same ordinal.
            const Function *api = FindByName(f.name, kLibApi);
            ASSERT_NE(api, nullptr) << f.name;
            EXPECT_EQ(api->ordinal, f.ordinal) << f.name;
            EXPECT_EQ(api->libraries, API) << f.name;
        } else {
            EXPECT_TRUE(ordinals.insert(f.ordinal).second) << f.ordinal;
            EXPECT_TRUE(names.insert(f.name).second) << f.name;
        }
        if (f.libraries & kLibRef) {
            EXPECT_TRUE(refNames.insert(f.name).second) << f.name;
        }
        std::vector<Arg> args;
        std::string why;
        ASSERT_TRUE(ParseArgs(f.args, &args, &why)) << f.name << ": " << why;
        EXPECT_EQ(int(args.size()), f.arity) << f.name;
        ASSERT_TRUE(ParseArgs(f.handlerArgs, &args, &why)) << f.name << ": " << why;
        // args is reused from the parse above, so this comparison also relies on ParseArgs
        // replacing the old content. A null f.args counts as no registration, and its handler
        // arguments must then parse to an empty list.
        bool registers = f.args && std::string(f.args).find("cb") != std::string::npos;
        EXPECT_EQ(registers, !args.empty()) << f.name << ": a registration names its handler's arguments";
    }
}

TEST(UlvoManifest, ParserRefusesBrokenShapes) {
    std::vector<Arg> a;
    // The number after @ is the index of the argument that holds the size. So "ob@9" points past
    // the end, "ob@0 io32" at itself, and "b@1 s" and "s ob@0" at a string, which cannot give a
    // size.
    for (const char *bad : {"u7", "ob", "ob@", "ob@9", "b@1 s", "ob@0 io32", "s ob@0", "ob#x", "b#4*2", "zz"})
        EXPECT_FALSE(ParseArgs(bad, &a)) << bad;
    // Here ob@0*272 takes its count from argument 0, the io8, in elements of 272 bytes, and ows@2
    // takes its size from the u16 at index 2. b#3 has a fixed size and needs no other argument.
    ASSERT_TRUE(ParseArgs("io8 ob@0*272 u16 ows@2 b#3", &a));
    ASSERT_EQ(a.size(), 5u);
    EXPECT_EQ(a[0].kind, Kind::InOut);
    EXPECT_EQ(a[0].width, 1);
    EXPECT_EQ(a[1].kind, Kind::OutBytes);
    EXPECT_EQ(a[1].sizeFrom, 0);
    EXPECT_EQ(a[1].element, 272u);
    EXPECT_EQ(a[3].kind, Kind::OutWide);
    EXPECT_EQ(a[4].fixed, 3u);
}

TEST(UlvoManifest, EveryCallerFindsItsFunctions) {
    struct Want {
        const char *name;
        int ordinal;  // -1: bound by name only
        uint8_t caller;
    };
    const Want wants[] = {
        // Flashwright, by name
        {"ZeqWWANConnect", -1, FW}, {"DUZAZOConnect", 84, FW}, {"DUZAZODisconnect", 85, FW},
        {"SetImagesPreference", 163, FW}, {"GetImagesPreference", 162, FW},
        {"ZeqGetImagesPreferenceNoWait", -1, FW}, {"ZeqGetCurrentImages", -1, FW}, {"ResetDevice", 166, FW},
        {"GetImageInfo3KW", -1, FW}, {"SwitchModemToBootMode", 314, FW}, {"ZeqGetFwUpdateStatus", -1, FW},
        // FirmwarePicker
        {"ZeqSetDeviceRemovalCallback", 151, FP}, {"GetStoredImages", 164, FP}, {"GetRfSarState", 215, FP},
        {"SetRfSarState", 214, FP},
        // Simwarden
        {"ReadCardStatus", 317, SW}, {"GetRuimMode", 283, SW}, {"VerifyCardPIN", 318, SW},
        {"UnblockCardPIN", 319, SW}, {"SetCardPINProtection", 320, SW}, {"ChangeCardPIN", 321, SW},
        // Presetdial, by name
        {"GetServingNetwork", 58, PD}, {"GetVoiceNumber", 64, PD}, {"UpgradeFirmware2kW", 147, PD},
        {"SetPower", 120, PD},
        // ApiExerciser
        {"CancelPendingRequest", 177, EX}, {"ZEQOMADMSessionGetInfo", 199, EX},
    };
    for (const Want &w : wants) {
        const Function *f = FindByName(w.name);
        ASSERT_NE(f, nullptr) << w.name;
        if (w.ordinal >= 0) {
            EXPECT_EQ(f->ordinal, w.ordinal) << w.name;
        }
        // callers is a bit mask, because one function can be used by several programs. The test is
        // therefore for the bit and not for equality.
        EXPECT_NE(f->callers & w.caller, 0) << w.name;
    }
    // This counts manifest lines, not distinct names, so a name with a second line for the
    // reference library counts twice if both lines carry the caller's bit.
    auto count = [](uint8_t caller) {
        return std::count_if(Manifest().begin(), Manifest().end(), [&](const Function &f) { return f.callers & caller; });
    };
    EXPECT_EQ(count(FW), 11);
    EXPECT_EQ(count(FP), 8);
    EXPECT_EQ(count(SW), 9);
    EXPECT_EQ(count(PD), 8);
    EXPECT_EQ(Manifest().size(), 215u);  // 203 + the 6 applet-only + the 5 Flashwright binds by name only + REF SendSMS
    EXPECT_EQ(count(EX) - 1, 203);      // SendSMS counted twice
    EXPECT_EQ(FindByName("ZEQOMADMSessionGetInfo")->args, nullptr);  // placeholder
}

// ---------------------------------------------------------------- loading

TEST_F(UlvoTest, BothLibrariesLoadSideBySideAndResolveByNameAndOrdinal) {
    LoadReference();
    ASSERT_NE(api_, ref_);
    for (const Function &f : Manifest()) {
        if (f.libraries == REF) continue;  // the reference's own line of a shared name
        FARPROC byName = GetProcAddressA(api_, f.name);
        // MAKEINTRESOURCEW puts the ordinal into the low 16 bits of the name pointer, which is how
        // GetProcAddress tells an ordinal from a string. Both lookups must end at the same export,
        // since some callers bind by name and others by number.
        FARPROC byOrdinal = GetProcAddressW(api_, MAKEINTRESOURCEW(f.ordinal));
        EXPECT_NE(byName, nullptr) << f.name;
        EXPECT_EQ(byName, byOrdinal) << f.name;
        FARPROC refName = GetProcAddressA(ref_, f.name);
        // Checked in both directions: a function the manifest gives to the reference must be
        // exported, and one it does not give must be absent. The ordinal lookup below is compared
        // with refName itself, so for an absent function both sides are null.
        EXPECT_EQ(refName != nullptr, FindByName(f.name, kLibRef) != nullptr) << f.name;
        EXPECT_EQ(GetProcAddressW(ref_, MAKEINTRESOURCEW(f.ordinal)), refName) << f.name;
        if (refName) {
            // The same address in both would mean one shared implementation, and with it a shared
            // connection.
            EXPECT_NE(refName, byName) << f.name;
        }
    }
    EXPECT_EQ(GetProcAddressW(api_, MAKEINTRESOURCEW(22)), nullptr);
    // The error code belongs to the lookup just above and must be read before another call can
    // replace it.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PROC_NOT_FOUND));
    // Each library keeps its own connection: the reference connects as a second client.
    EXPECT_EQ(Connect(), 0u);
    EXPECT_EQ(Connect(ref_), 0u);
    EXPECT_EQ(link_->OpenClients(), 2u);
    // 84 is the ordinal of DUZAZOConnect. Calls are counted per library, so each connect shows up
    // once under its own library and not as two under one.
    EXPECT_EQ(module_->CountCalls(84, kLibApi), 1u);
    EXPECT_EQ(module_->CountCalls(84, kLibRef), 1u);
    Disconnect(ref_);
    Disconnect();
    EXPECT_EQ(link_->OpenClients(), 0u);
}

TEST_F(UlvoTest, VariantsLackTheExportsTheyOmit) {
    struct Case {
        const char16_t *lib;
        std::vector<const char *> missing;
    };
    const Case cases[] = {
        {u"ulvoapi_nowwanconnect.dll", {"ZeqWWANConnect"}},
        {u"ulvoapi_noimageinfo.dll", {"GetImageInfo3KW"}},
        {u"ulvoapi_nooptional.dll", {"ZeqGetFwUpdateStatus", "ZeqGetImagesPreferenceNoWait", "ZeqGetCurrentImages"}},
    };
    for (const Case &c : cases) {
        // These variants are only searched for exports and never called, so they need no link.
        HMODULE h = LoadLibraryW(c.lib);
        ASSERT_NE(h, nullptr);
        for (const char *name : c.missing) {
            EXPECT_EQ(GetProcAddressA(h, name), nullptr) << name;
            // The ordinal must be gone as well, or a caller binding by number would still reach a
            // function that the name lookup reports as missing. The ordinal comes from the
            // manifest, which lists the function whatever the variant exports.
            EXPECT_EQ(GetProcAddressW(h, MAKEINTRESOURCEW(FindByName(name)->ordinal)), nullptr) << name;
        }
        // Two functions that every variant keeps show that the nulls above come from the omission
        // and not from a library without exports.
        EXPECT_NE(GetProcAddressA(h, "DUZAZOConnect"), nullptr);
        EXPECT_NE(GetProcAddressA(h, "SetImagesPreference"), nullptr);
        FreeLibrary(h);
    }
}

TEST_F(UlvoTest, CallsNeedAConnectionAndAModuleWithTheService) {
    auto getSar = Fn<ULONG (*)(ULONG *)>("GetRfSarState");
    // 77 is a marker: if it is still there after the refused call, the output was not written.
    ULONG sar = 77;
    EXPECT_EQ(getSar(&sar), kStatusNotConnected);
    EXPECT_EQ(sar, 77u);
    // Nothing is connected yet, so the placeholder status is given without regard to the
    // connection.
    EXPECT_EQ(Fn<Pfn0>("ZEQOMADMSessionGetInfo")(), kStatusPlaceholder);
    // A module without the vendor service: the connect finds nothing.
    auto bare = std::make_shared<qmi::QmiModule>();
    auto bareLink = DirectLink::Attach(bare);
    // UseFor redirects the library that is already loaded, so one handle can be tried against a
    // module without the service and then returned to the fixture's link before the next connect.
    ASSERT_TRUE(bareLink->UseFor(api_));
    EXPECT_EQ(Connect(), kStatusNotConnected);
    ASSERT_TRUE(link_->UseFor(api_));
    EXPECT_EQ(Connect(), 0u);
    EXPECT_EQ(getSar(&sar), 0u);
    EXPECT_EQ(sar, 0u);
    // Optional inputs travel with their presence: SetDNSSettings(in* primary, in* secondary).
    ULONG primary = 0x0A000001;
    EXPECT_EQ(Fn<ULONG (*)(const ULONG *, const ULONG *)>("SetDNSSettings")(&primary, nullptr), 0u);
    // A copy of the newest recorded call. Presence is kept apart from the value, so a null pointer
    // stays distinguishable from a pointer to zero.
    CallIn last = module_->Calls().back();
    EXPECT_EQ(last.ordinal, 190);
    EXPECT_TRUE(last.args[0].present);
    EXPECT_EQ(last.args[0].value, primary);
    EXPECT_FALSE(last.args[1].present);
    Disconnect();
    EXPECT_EQ(getSar(&sar), kStatusNotConnected);
}

// ---------------------------------------------------------------- Flashwright's functions

std::vector<uint8_t> Id(uint8_t seed) {
    // The bytes run upwards from the seed, so seeds 0x10 and 0x40 give 10..1F and 40..4F, which
    // have no byte in common, and a mixed-up or shifted id shows in the comparison.
    std::vector<uint8_t> id(16);
    for (size_t i = 0; i < 16; ++i) id[i] = uint8_t(seed + i);
    return id;
}

// An image preference list: count 2, then type, 16-byte id, build-id length and text per image.
std::vector<uint8_t> PreferenceList(uint8_t seed1, const std::string &b1, uint8_t seed2, const std::string &b2) {
    // The 2 is the count and the 0 is already the type of the first image; the 1 pushed further
    // down is the type of the second. The text lengths are single bytes, so a build id can have at
    // most 255 characters.
    std::vector<uint8_t> l = {2, 0};
    auto id1 = Id(seed1), id2 = Id(seed2);
    l.insert(l.end(), id1.begin(), id1.end());
    l.push_back(uint8_t(b1.size()));
    l.insert(l.end(), b1.begin(), b1.end());
    l.push_back(1);
    l.insert(l.end(), id2.begin(), id2.end());
    l.push_back(uint8_t(b2.size()));
    l.insert(l.end(), b2.begin(), b2.end());
    return l;
}

TEST_F(UlvoTest, FlashwrightFunctionsEndToEnd) {
    module_->With([](UlvoState &s) {
        // Type, id and build are those of the first entry in the preference list used below, which
        // is what makes that entry count as stored. The update fields are read back at the end
        // through ZeqGetFwUpdateStatus.
        StoredImage fw;
        fw.type = 0;
        fw.slot = 1;
        std::copy_n(Id(0x10).begin(), 16, fw.id.begin());
        fw.build = "FW1";
        s.images = {fw};
        s.updateResult = 1;
        s.updateImageType = 0;
        s.updateRefData = 0x1234;
        s.updateRefString = "REF-OK";
        s.updateLog = "done";
    });
    // ZeqWWANConnect(0, &u32)
    ULONG dummy = 0;
    EXPECT_EQ(Fn<ULONG (*)(ULONG, ULONG *)>("ZeqWWANConnect")(0, &dummy), 0u);
    EXPECT_EQ(module_->State().connects, 1u);

    // SetImagesPreference: the firmware image is stored, the configuration image is not.
    auto list = PreferenceList(0x10, "FW1", 0x40, "CFG2");
    // 37 is the count byte plus two fixed parts of 18 bytes (type 1, id 16, length 1); 3 and 4 are
    // the lengths of "FW1" and "CFG2", 44 bytes in all.
    ASSERT_EQ(list.size(), 37u + 3 + 4);
    ULONG count = 2;
    uint8_t types[255];
    // The filler shows how far the library writes. With one type returned, types[0] is 1 for the
    // configuration image and types[1] must still be EE.
    std::memset(types, 0xEE, sizeof types);
    auto setPref = Fn<ULONG (*)(ULONG, const BYTE *, ULONG, BYTE, ULONG *, BYTE *)>("SetImagesPreference");
    EXPECT_EQ(setPref(ULONG(list.size()), list.data(), 0, 0xFF, &count, types), 0u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(types[0], 1);
    EXPECT_EQ(types[1], 0xEE);
    // forced: both
    count = 2;
    // count was overwritten with 1 by the previous call, so it is set again first. With the third
    // argument at 1 both types come back, although the firmware image is stored.
    EXPECT_EQ(setPref(ULONG(list.size()), list.data(), 1, 0xFF, &count, types), 0u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(types[0], 0);
    EXPECT_EQ(types[1], 1);

    // GetImagesPreference and the no-wait form give the list back; ZeqGetCurrentImages answers too.
    for (const char *name : {"GetImagesPreference", "ZeqGetImagesPreferenceNoWait", "ZeqGetCurrentImages"}) {
        ULONG size = 256;
        uint8_t buf[257];
        std::memset(buf, 0xEE, sizeof buf);
        EXPECT_EQ(Fn<ULONG (*)(ULONG *, BYTE *)>(name)(&size, buf), 0u) << name;
        // Only the status is checked for this one, since what it returns is not the preference
        // list set above.
        if (std::string(name) == "ZeqGetCurrentImages") continue;
        ASSERT_EQ(size, list.size()) << name;
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + size), list) << name;
        // The list is 44 bytes long, so buf[44] is the first byte past it and must be untouched
        // although the capacity of 256 would allow more.
        EXPECT_EQ(buf[size], 0xEE) << name;
    }

    // GetImageInfo3KW on a file of the device.
    ASSERT_TRUE(CreateDirectoryW(u"\\Images", nullptr));
    // This file gets no imageInfo entry. Its type has to come from its name, and the value
    // returned for it is its length of 600 bytes.
    WriteDeviceFile(u"\\Images\\uqcn.mbn", std::vector<uint8_t>(600, 0x5A));
    module_->With([](UlvoState &s) {
        ImageInfo i;
        i.type = 0;
        std::copy_n(Id(0x10).begin(), 16, i.id.begin());
        i.build = "FW1";
        // The key is in lower case while the file is created and asked for under \Images, so the
        // lookup must not depend on the case of the path.
        s.imageInfo[u"\\images\\amss.mbn"] = i;
    });
    WriteDeviceFile(u"\\Images\\amss.mbn", std::vector<uint8_t>(500, 1));
    auto info = Fn<ULONG (*)(ULONG, ULONG, const WCHAR *, BYTE *, BYTE *, ULONG *, WORD, WCHAR *)>("GetImageInfo3KW");
    {
        uint8_t type = 0xFF, id[16] = {};
        ULONG value = 0;
        // One character more than the capacity of 32 passed below, so build[32] shows a write past
        // the end. Only three characters of the text are compared.
        WCHAR build[33];
        std::fill(std::begin(build), std::end(build), u'#');
        EXPECT_EQ(info(0, 0, u"\\Images\\amss.mbn", &type, id, &value, 32, build), 0u);
        EXPECT_EQ(type, 0);
        EXPECT_EQ(std::vector<uint8_t>(id, id + 16), Id(0x10));
        EXPECT_EQ(std::u16string(build, 3), u"FW1");
        EXPECT_EQ(build[32], u'#');
        type = 0xFF;
        EXPECT_EQ(info(0, 0, u"\\Images\\uqcn.mbn", &type, id, &value, 32, build), 0u);
        EXPECT_EQ(type, 1);  // told by the file name
        EXPECT_EQ(value, 600u);
        // Set back to a marker, because the previous call left 1 here and a failing call must
        // leave the output alone.
        type = 0xFF;
        EXPECT_EQ(info(0, 0, u"\\Images\\none.mbn", &type, id, &value, 32, build), kStatusNoFile);
        EXPECT_EQ(type, 0xFF);
    }

    // ZeqGetFwUpdateStatus
    {
        ULONG rc = 0, ref = 0xFFFFFFFF;
        // refSize goes in as a capacity and comes back as a length. "REF-OK" returns 6, without
        // its terminator, while logSize returns 5 for "done", with it. The buffers are zeroed and
        // have room for one more character, so both can be compared as strings.
        uint8_t type = 0xFF, refSize = 16;
        char refString[17], log[257];
        WORD logSize = 256;
        std::memset(refString, 0, sizeof refString);
        std::memset(log, 0, sizeof log);
        auto st = Fn<ULONG (*)(ULONG *, BYTE *, ULONG *, BYTE *, char *, WORD *, char *)>("ZeqGetFwUpdateStatus");
        EXPECT_EQ(st(&rc, &type, &ref, &refSize, refString, &logSize, log), 0u);
        EXPECT_EQ(rc, 1u);
        EXPECT_EQ(type, 0);
        EXPECT_EQ(ref, 0x1234u);
        EXPECT_EQ(refSize, 6);
        EXPECT_STREQ(refString, "REF-OK");
        EXPECT_EQ(logSize, 5);
        EXPECT_STREQ(log, "done");
    }

    // ResetDevice and SwitchModemToBootMode: counted, and the module acts after the answer.
    std::mutex actsLock;  // the actions run on threads of their own
    std::vector<std::string> acts;
    // The handler holds references to two locals of this test, so no action may still be running
    // when the test returns.
    module_->OnAction([&](const char *w) {
        std::lock_guard lk(actsLock);
        acts.push_back(w);
    });
    EXPECT_EQ(Fn<Pfn0>("ResetDevice")(), 0u);
    EXPECT_EQ(Fn<Pfn0>("SwitchModemToBootMode")(), 0u);
    // Waiting makes sure both actions have been recorded before acts is read without the lock.
    // They may finish in either order, hence the sort.
    module_->WaitActions();
    std::sort(acts.begin(), acts.end());
    EXPECT_EQ(acts, (std::vector<std::string>{"boot", "reset"}));
    EXPECT_EQ(module_->State().resets, 1u);
    EXPECT_EQ(module_->State().bootSwitches, 1u);
    EXPECT_EQ(Disconnect(), 0u);
    EXPECT_EQ(module_->State().disconnects, 1u);
}

// ---------------------------------------------------------------- scripts

TEST_F(UlvoTest, ScriptsSetStatusesAndOutputs) {
    ASSERT_EQ(Connect(), 0u);
    auto getPref = Fn<ULONG (*)(ULONG *, BYTE *)>("GetImagesPreference");
    struct Case {
        const char *what;
        UlvoScript script;
        ULONG status;
        ULONG size;                   // size after the call
        std::vector<uint8_t> buffer;  // first 6 bytes after the call (capacity 4)
    };
    const std::vector<uint8_t> untouched = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    // 162 is the ordinal of GetImagesPreference; output 0 is its size and output 1 its buffer. The
    // buffer has 6 bytes but a capacity of 4 is passed, so the last two must stay EE. A scripted
    // size of 9 is handed back as it is, while the nine bytes are cut to four.
    const Case cases[] = {
        {"1070, outputs untouched", UlvoScript::Status(162, 1070), 1070, 4, untouched},
        {"1071", UlvoScript::Status(162, 1071), 1071, 4, untouched},
        {"897", UlvoScript::Status(162, 897), 897, 4, untouched},
        {"partial write", UlvoScript::Status(162, 0).Out(0, 2).OutBytes(1, {1, 2}), 0, 2,
         {1, 2, 0xEE, 0xEE, 0xEE, 0xEE}},
        {"count beyond capacity, bytes cut", UlvoScript::Status(162, 0).Out(0, 9).OutBytes(1, {1, 2, 3, 4, 5, 6, 7, 8, 9}),
         0, 9, {1, 2, 3, 4, 0xEE, 0xEE}},
        {"only the size written", UlvoScript::Status(162, 0).Out(0, 3), 0, 3, untouched},
        {"error with an output", UlvoScript::Status(162, 1070).Out(0, 0), 1070, 0, untouched},
    };
    for (const Case &c : cases) {
        // Without this the script of the previous case would still be installed for the same
        // function.
        module_->ClearScripts();
        module_->AddScript(c.script);
        ULONG size = 4;
        uint8_t buf[6];
        std::memset(buf, 0xEE, sizeof buf);
        EXPECT_EQ(getPref(&size, buf), c.status) << c.what;
        EXPECT_EQ(size, c.size) << c.what;
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + 6), c.buffer) << c.what;
    }
    // times, skip and the QMI error path (1000 + error).
    module_->ClearScripts();
    // Skip(1) lets the first ResetDevice through, the count of 1 spends the script on the second,
    // and the third is answered normally again.
    module_->AddScript(UlvoScript::Status(166, 1070, 1).Skip(1));
    EXPECT_EQ(Fn<Pfn0>("ResetDevice")(), 0u);
    EXPECT_EQ(Fn<Pfn0>("ResetDevice")(), 1070u);
    EXPECT_EQ(Fn<Pfn0>("ResetDevice")(), 0u);
    module_->WaitActions();
    // This rule works on the QMI message that carries the calls and not on one function. Error 71
    // reaches the caller as 1000 + 71 = 1071, the same form a script would return directly.
    qmi_->AddRule(qmi::QmiRule::Error(kService, kMsgCall, 71));
    EXPECT_EQ(Fn<Pfn0>("ResetDevice")(), 1071u);
    qmi_->AddRule(qmi::QmiRule::Silence(kService, kMsgCall));
    EXPECT_EQ(Fn<Pfn0>("ResetDevice")(), kStatusNoAnswer);
    Disconnect();
}

TEST_F(UlvoTest, FailingConnectsAndPerLibraryScripts) {
    LoadReference();
    // The script covers two connects of the first library only: two attempts fail, the third
    // succeeds, and the reference connects at its first try.
    module_->AddScript(UlvoScript::Status(84, 1070, 2).Only(kLibApi));
    EXPECT_EQ(Connect(), 1070u);
    EXPECT_EQ(link_->OpenClients(), 0u);  // a failed connect leaves no client behind
    EXPECT_EQ(Connect(), 1070u);
    EXPECT_EQ(Connect(), 0u);
    EXPECT_EQ(Connect(ref_), 0u);
    // 193 is the ordinal of GetBARMode. Both libraries ask the same module, so the differing
    // results below can only come from the limit to the reference.
    module_->AddScript(UlvoScript::Status(193, 0).Out(0, 5).Only(kLibRef));
    ULONG a = 0, r = 0;
    EXPECT_EQ(Fn<ULONG (*)(ULONG *)>("GetBARMode")(&a), 0u);
    EXPECT_EQ(Fn<ULONG (*)(ULONG *)>("GetBARMode", ref_)(&r), 0u);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(r, 5u);
    Disconnect(ref_);
    Disconnect();
}

TEST_F(UlvoTest, LargeListsTravelInParts) {
    module_->With([](UlvoState &s) {
        // The limits are raised to 60 for each type, which leaves room for the 20 images of each
        // type added here.
        s.maxImages[0] = s.maxImages[1] = 60;
        for (int i = 0; i < 40; ++i) {
            StoredImage im;
            im.type = uint8_t(i % 2);
            im.slot = uint8_t(i);
            std::copy_n(Id(uint8_t(i)).begin(), 16, im.id.begin());
            // Letters repeat after 26 images, so images 1 and 27 share type 1 and the same text of
            // B's; the id, which starts with the image number, is what tells them apart.
            im.build = std::string(50, char('A' + i % 26));
            s.images.push_back(im);
        }
    });
    ASSERT_EQ(Connect(), 0u);
    ULONG size = 3072;
    std::vector<uint8_t> buf(3072, 0);
    EXPECT_EQ(Fn<ULONG (*)(ULONG *, BYTE *)>("GetStoredImages")(&size, buf.data()), 0u);
    // One count byte, 4 bytes for each of the two types, and 40 images of 19 fixed bytes plus 50
    // of text: 1 + 8 + 2760 = 2769, which fits into 3072.
    ASSERT_EQ(size, 1u + 2 * 4 + 40 * (19 + 50));
    EXPECT_EQ(buf[0], 2);
    // The header of the first type takes bytes 1 to 4, and its last byte is the number of images.
    EXPECT_EQ(buf[4], 20);  // images of type 0
    // A large input: an entry to delete.
    std::vector<uint8_t> entry = {1};
    auto id = Id(1);
    entry.insert(entry.end(), id.begin(), id.end());
    entry.push_back(50);
    entry.insert(entry.end(), 50, 'B');
    EXPECT_EQ(Fn<ULONG (*)(ULONG, const BYTE *)>("DeleteStoredImage")(ULONG(entry.size()), entry.data()), 0u);
    EXPECT_EQ(module_->State().images.size(), 39u);
    // The same entry again: it is no longer stored, so the delete fails where it succeeded a
    // moment ago.
    EXPECT_EQ(Fn<ULONG (*)(ULONG, const BYTE *)>("DeleteStoredImage")(ULONG(entry.size()), entry.data()), 1070u);
    // The capacity is kept: a list larger than the buffer is refused.
    size = 256;
    // 2769 bytes do not fit into 256. The module gives an error here and does not cut the list,
    // unlike the scripted bytes in the test above.
    EXPECT_EQ(Fn<ULONG (*)(ULONG *, BYTE *)>("GetStoredImages")(&size, buf.data()), 1070u);
    Disconnect();
}

// ---------------------------------------------------------------- PIN model

TEST_F(UlvoTest, PinStateMachine) {
    ASSERT_EQ(Connect(), 0u);
    auto verify = Fn<ULONG (*)(const BYTE *, const BYTE *, BYTE *)>("VerifyCardPIN");
    auto unblock = Fn<ULONG (*)(const BYTE *, const BYTE *, BYTE *)>("UnblockCardPIN");
    auto status = Fn<ULONG (*)(ULONG *, BYTE *, void *)>("ReadCardStatus");
    const BYTE app[2] = {1, 0};
    // A request has two leading bytes, the second being the PIN length, and room for 255
    // characters. The temporaries passed below live until the end of the full call expression, so
    // their data pointers stay valid during the call.
    auto pinRequest = [](const std::string &pin) {
        std::vector<uint8_t> r(257, 0);
        r[0] = 1;
        r[1] = uint8_t(pin.size());
        std::copy(pin.begin(), pin.end(), r.begin() + 2);
        return r;
    };
    auto state = [&] {
        ULONG z = 0;
        std::vector<uint8_t> rec(2173, 0);
        EXPECT_EQ(status(&z, rec.data(), nullptr), 0u);
        // The three bytes wanted are at offsets 278 to 280 of the record (9 + 6 + 263); the end of
        // the range is exclusive.
        return std::vector<uint8_t>(rec.begin() + 9 + 6 + 263, rec.begin() + 9 + 6 + 266);  // state, pin, puk retries
    };
    EXPECT_EQ(state(), (std::vector<uint8_t>{1, 3, 10}));
    BYTE retries[2];
    EXPECT_EQ(verify(app, pinRequest("0000").data(), retries), 1000u + kErrIncorrectPin);
    EXPECT_EQ(retries[0], 2);
    EXPECT_EQ(verify(app, pinRequest("1234").data(), retries), 0u);
    // The correct PIN moves the state from 1 to 2 and puts the counter, which had dropped to 2,
    // back to 3.
    EXPECT_EQ(state(), (std::vector<uint8_t>{2, 3, 10}));
    // Two wrong PINs bring the counter from 3 to 1. The third takes it to 0 and already reports
    // blocked instead of incorrect.
    for (int i = 0; i < 2; ++i) verify(app, pinRequest("9").data(), retries);
    EXPECT_EQ(verify(app, pinRequest("9").data(), retries), 1000u + kErrPinBlocked);
    EXPECT_EQ(state(), (std::vector<uint8_t>{4, 0, 10}));
    // Once blocked, even the correct PIN is refused.
    EXPECT_EQ(verify(app, pinRequest("1234").data(), retries), 1000u + kErrPinBlocked);
    // One leading byte and two fields of 256 bytes, each a length and 255 characters: the
    // unblocking code starts at 1 and the new PIN at 257, wherever the first text ends.
    std::vector<uint8_t> ub(513, 0);
    ub[0] = 1;
    ub[1] = 8;
    std::memcpy(&ub[2], "12345678", 8);
    ub[257] = 4;
    std::memcpy(&ub[258], "4321", 4);
    EXPECT_EQ(unblock(app, ub.data(), retries), 0u);
    // Unblocking restores the three PIN tries and goes straight to state 2 without a verify. The
    // last counter stays at 10, since the code was right at the first attempt.
    EXPECT_EQ(state(), (std::vector<uint8_t>{2, 3, 10}));
    EXPECT_EQ(verify(app, pinRequest("4321").data(), retries), 0u);
    Disconnect();
}

// ---------------------------------------------------------------- handlers

struct HandlerLog {
    HANDLE event = nullptr;
    // Written on the library's thread and read on the test's, hence atomic. The start value of
    // reentered is not a success, so a handler that never made its call cannot pass the check for
    // 0.
    std::atomic<DWORD> thread{0};
    std::atomic<ULONG> value{0};
    std::atomic<ULONG> reentered{0xFFFFFFFF};
    HMODULE lib = nullptr;
};
// A handler receives only a number and no context pointer, so it finds its log here. It must be
// set before a handler is registered and stay valid until none can run any more.
HandlerLog *g_log = nullptr;

// The call back into the library would hang if the library held a lock or waited for this same
// thread while running handlers; the test would then see its 5 second wait time out. SetEvent
// comes last so that every field is filled when the test wakes up.
void PowerHandler(ULONG mode) {
    g_log->thread = GetCurrentThreadId();
    g_log->value = mode;
    ULONG sar = 0;
    auto get = reinterpret_cast<ULONG (*)(ULONG *)>(reinterpret_cast<void (*)()>(GetProcAddressA(g_log->lib, "GetRfSarState")));
    g_log->reentered = get(&sar);  // calls the library again from its own thread
    SetEvent(g_log->event);
}

// The same steps as PowerHandler, but here the inner call runs while the module is gone, so it has
// to return with an error instead of blocking.
void RemovalHandler(ULONG code) {
    g_log->thread = GetCurrentThreadId();
    g_log->value = code;
    ULONG sar = 0;
    auto get = reinterpret_cast<ULONG (*)(ULONG *)>(reinterpret_cast<void (*)()>(GetProcAddressA(g_log->lib, "GetRfSarState")));
    g_log->reentered = get(&sar);
    SetEvent(g_log->event);
}

TEST_F(UlvoTest, HandlersRunOnTheLibraryThreadAndMayCallTheLibrary) {
    HandlerLog log;
    // An auto-reset event: the first successful wait clears it, so the later wait that expects a
    // time-out does not see the old signal.
    log.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    log.lib = api_;
    g_log = &log;
    ASSERT_EQ(Connect(), 0u);
    auto setPowerCb = Fn<ULONG (*)(void (*)(ULONG))>("SetPowerCallback");
    EXPECT_EQ(setPowerCb(PowerHandler), 0u);
    module_->Indicate(121, {4});
    ASSERT_EQ(WaitForSingleObject(log.event, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(log.value, 4u);
    EXPECT_NE(log.thread, GetCurrentThreadId());
    EXPECT_EQ(log.reentered, 0u);
    // Cleared: further indications reach nobody.
    EXPECT_EQ(setPowerCb(nullptr), 0u);
    module_->Indicate(121, {3});
    ULONG sar = 0;
    EXPECT_EQ(Fn<ULONG (*)(ULONG *)>("GetRfSarState")(&sar), 0u);  // the indication has been read by now
    // The time-out shows that the handler did not run again, and the value, still 4 and not 3,
    // confirms it.
    EXPECT_EQ(WaitForSingleObject(log.event, 100), DWORD(WAIT_TIMEOUT));
    EXPECT_EQ(log.value, 4u);
    // The connection is closed before g_log is cleared, because a handler running late would
    // follow the null pointer.
    Disconnect();
    g_log = nullptr;
    CloseHandle(log.event);
}

TEST_F(UlvoTest, RemovalHandlerAndReconnect) {
    HandlerLog log;
    log.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    log.lib = api_;
    g_log = &log;
    ASSERT_EQ(Connect(), 0u);
    EXPECT_EQ(Fn<ULONG (*)(void (*)(ULONG))>("ZeqSetDeviceRemovalCallback")(RemovalHandler), 0u);
    // The registration is known to the module as well, filed under the library and the ordinal 151
    // of ZeqSetDeviceRemovalCallback.
    EXPECT_EQ(module_->State().registrations[kLibApi].count(151), 1u);
    link_->Remove();
    ASSERT_EQ(WaitForSingleObject(log.event, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(log.value, kRemovalCode);
    EXPECT_NE(log.thread, GetCurrentThreadId());
    // Either status is accepted, since both say that the module cannot be reached from inside the
    // handler.
    EXPECT_TRUE(log.reentered == kStatusDeviceGone || log.reentered == kStatusNotConnected) << log.reentered;
    EXPECT_EQ(Connect(), kStatusNotConnected);  // the module is away
    link_->Restore();
    // The library recovers without being reloaded: after the module returns, a new connect on the
    // same handle is enough.
    EXPECT_EQ(Connect(), 0u);
    Disconnect();
    // A disconnect is no removal.
    EXPECT_EQ(WaitForSingleObject(log.event, 100), DWORD(WAIT_TIMEOUT));
    g_log = nullptr;
    CloseHandle(log.event);
}

}  // namespace
}  // namespace kit::sim::ulvo
