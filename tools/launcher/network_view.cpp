/*
 * Prints the network side of a plugged module in three stages: the adapter list, the device
 * notifications waiting for the NDIS class, and the link state while the simulated module connects
 * and disconnects. The link stage binds a protocol harness to the adapter, changes the module's
 * packet service status and waits for the status indications that follow. It runs only if the
 * adapter is found, so the module has to be attached before the call.
 */
#include "network_view.h"

#include <cstdio>
#include <string>

#include "ce/ndis_control.h"
#include "launcher_common.h"
#include "windows.h"

namespace launcher {

namespace {

void ShowAdapterList() {
    ULONG size = 0;
    // The first call, without a buffer, only asks for the size. An answer other than
    // ERROR_BUFFER_OVERFLOW is shown as no adapters.
    if (GetAdaptersInfo(nullptr, &size) != ERROR_BUFFER_OVERFLOW) {
        std::printf("network adapters (GetAdaptersInfo): none\n");
        return;
    }
    std::string buffer(size, '\0');
    auto *first = reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data());
    if (GetAdaptersInfo(first, &size) != ERROR_SUCCESS) return;
    std::printf("network adapters (GetAdaptersInfo):\n");
    // The entries and their Next links lie inside buffer, which therefore has to live until the
    // loop ends.
    for (PIP_ADAPTER_INFO a = first; a; a = a->Next) {
        std::printf("  %s  \"%s\"  address", a->AdapterName, a->Description);
        for (UINT i = 0; i < a->AddressLength; ++i) std::printf("%s%02X", i ? ":" : " ", a->Address[i]);
        std::printf("\n");
    }
}

const char *Link(bool connected) { return connected ? "connected" : "disconnected"; }

}  // namespace

void ShowNetworkAdapter(kit::sim::AppModePersonality &module) {
    ShowAdapterList();
    const GUID cls = DEVCLASS_NDIS_MINIPORT_GUID;
    // A queue opened for reading, with no limit on the number of messages and at most 512 bytes in
    // each, the size of the buffer m below.
    MSGQUEUEOPTIONS o{sizeof(o), 0, 0, 512, TRUE};
    HANDLE queue = CreateMsgQueue(nullptr, &o);
    // The last TRUE asks for devices already present too, so an adapter attached before this call
    // is still reported.
    HANDLE notes = RequestDeviceNotifications(&cls, queue, TRUE);
    BYTE m[512];
    DWORD got = 0, flags = 0;
    // A timeout of 0 drains what is queued and ends at the first empty read, without waiting for
    // later events.
    while (ReadMsgQueue(queue, m, sizeof(m), &got, 0, &flags)) {
        auto *d = reinterpret_cast<DEVDETAIL *>(m);
        std::printf("device notification (NDIS class): %s %s\n", Narrow(d->szName).c_str(),
                    d->fAttached ? "attached" : "removed");
    }
    // Notifications are stopped before their queue is closed, so that none is sent to a closed
    // handle.
    StopDeviceNotifications(notes);
    CloseMsgQueue(queue);

    auto state = ce::ndis::FindAdapter(u"ZQUlvoUSBNDIS1");
    if (!state) {
        std::printf("no NDIS adapter ZQUlvoUSBNDIS1 (not in network mode, or its start failed)\n");
        return;
    }
    ce::ndis::ProtocolHarness harness;
    harness.Bind(u"ZQUlvoUSBNDIS1", {NdisMedium802_3});
    std::printf("link: %s\n", Link(state->mediaConnected));
    struct Step {
        const char *what;
        uint8_t status;
        bool reconfigure;
    };
    for (const Step &s : {Step{"connect", 2, false}, Step{"disconnect", 1, false},
                          Step{"connect needing reconfiguration", 2, true}}) {
        // The harness keeps adding to one list, so the count before the step marks where this
        // step's statuses begin.
        const size_t before = harness.Statuses().size();
        const DWORD t0 = GetTickCount();
        module.Qmi().SetPacketServiceStatus(s.status, s.reconfigure);
        // A plain step waits for two new entries, the reconfiguring one for four, each for up to 5
        // seconds. Entries marked complete count here but are left out of the printed line.
        harness.WaitStatuses(before + (s.reconfigure ? 4 : 2), 5000);
        std::printf("module %s:", s.what);
        auto statuses = harness.Statuses();
        for (size_t i = before; i < statuses.size(); ++i)
            if (!statuses[i].complete)
                std::printf(" %s", statuses[i].status == NDIS_STATUS_MEDIA_CONNECT ? "MEDIA_CONNECT" : "MEDIA_DISCONNECT");
        // The adapter is looked up again so that the link shown is the one after this step.
        std::printf(" (%u ms); link: %s\n", unsigned(GetTickCount() - t0),
                    Link(ce::ndis::FindAdapter(u"ZQUlvoUSBNDIS1")->mediaConnected));
    }
    harness.Unbind();
}

}  // namespace launcher
