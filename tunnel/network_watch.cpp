// network_watch.cpp: see network_watch.h.
#include "network_watch.h"

#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <initializer_list>

namespace {

using InterfaceChange = DWORD(WINAPI*)(ADDRESS_FAMILY, PIPINTERFACE_CHANGE_CALLBACK, PVOID, BOOLEAN, HANDLE*);
using AddressChange = DWORD(WINAPI*)(ADDRESS_FAMILY, PUNICAST_IPADDRESS_CHANGE_CALLBACK, PVOID, BOOLEAN, HANDLE*);
using CancelChange = DWORD(WINAPI*)(HANDLE);

HMODULE IpHelper()
{
    static HMODULE module = LoadLibraryW(L"iphlpapi.dll");
    return module;
}

template <typename Function>
Function Lookup(const char* name)
{
    HMODULE module = IpHelper();
    return module ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

} // namespace

// Where the callbacks post; it lives from Start to the end of Stop, which
// returns only after the system has stopped calling back.
struct NetworkWatch::Target {
    HWND window;
    UINT message;
};

namespace {

void Post(PVOID context, MIB_NOTIFICATION_TYPE type)
{
    // The first call some systems make at registration is not a change.
    if (type == MibInitialNotification || context == nullptr)
        return;
    auto* target = static_cast<const NetworkWatch::Target*>(context);
    PostMessageW(target->window, target->message, 0, 0);
}

void WINAPI InterfaceChanged(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE type)
{
    Post(context, type);
}

void WINAPI AddressChanged(PVOID context, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE type)
{
    Post(context, type);
}

} // namespace

NetworkWatch::~NetworkWatch()
{
    Stop();
}

int NetworkWatch::Start(HWND window, UINT message)
{
    Stop();
    m_target = new Target{window, message};
    int accepted = 0;
    if (auto notify = Lookup<InterfaceChange>("NotifyIpInterfaceChange")) {
        HANDLE notice = nullptr;
        if (notify(AF_UNSPEC, InterfaceChanged, m_target, FALSE, &notice) == NO_ERROR && notice != nullptr) {
            m_interfaceNotice = notice;
            ++accepted;
        }
    }
    if (auto notify = Lookup<AddressChange>("NotifyUnicastIpAddressChange")) {
        HANDLE notice = nullptr;
        if (notify(AF_UNSPEC, AddressChanged, m_target, FALSE, &notice) == NO_ERROR && notice != nullptr) {
            m_addressNotice = notice;
            ++accepted;
        }
    }
    return accepted;
}

void NetworkWatch::Stop()
{
    // CancelMibChangeNotify2 waits for a callback that is running, so the
    // target can go afterwards.
    auto cancel = Lookup<CancelChange>("CancelMibChangeNotify2");
    bool registered = m_interfaceNotice != nullptr || m_addressNotice != nullptr;
    for (HANDLE* notice : {&m_interfaceNotice, &m_addressNotice}) {
        if (*notice != nullptr && cancel)
            cancel(*notice);
        *notice = nullptr;
    }
    // Without a way to cancel (never seen: the two registrations and the
    // cancellation come together) the target is left in place rather than
    // freed under a callback.
    if (cancel || !registered)
        delete m_target;
    m_target = nullptr;
}
