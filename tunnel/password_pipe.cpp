// password_pipe.cpp: see password_pipe.h.
#include "password_pipe.h"

#include "process_utils.h"

#include <vector>

namespace {

// How long the pipe waits for its client to connect, and then to read and
// close its end.
constexpr DWORD PasswordHandoverMs = 60000;

// Waits for an overlapped operation on the pipe, at most until the client
// ends or the hand-over's time is up; cancels it when it did not complete.
bool AwaitPipe(PasswordHandover& handover, OVERLAPPED& pending, DWORD& transferred)
{
    HANDLE waits[] = {pending.hEvent, handover.client.get()};
    DWORD woke = WaitForMultipleObjects(2, waits, FALSE, PasswordHandoverMs);
    if (woke != WAIT_OBJECT_0) {
        CancelIo(handover.pipe.get());
        GetOverlappedResult(handover.pipe.get(), &pending, &transferred, TRUE);
        return false;
    }
    return GetOverlappedResult(handover.pipe.get(), &pending, &transferred, FALSE) != FALSE;
}

// Hands the password to the first connection that comes from the launched
// client; any other connection is dropped unanswered. Then waits until the
// client has read it and closed its end, closes the pipe and wipes the copy.
DWORD WINAPI PasswordHandoverThread(LPVOID parameter)
{
    std::unique_ptr<PasswordHandover> handover(static_cast<PasswordHandover*>(parameter));
    UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE pipe = handover->pipe.get();
    bool served = false;
    while (event && !served) {
        OVERLAPPED pending{};
        pending.hEvent = event.get();
        DWORD transferred = 0;
        bool connected = ConnectNamedPipe(pipe, &pending) != FALSE;
        if (!connected) {
            DWORD error = GetLastError();
            if (error == ERROR_PIPE_CONNECTED)
                connected = true;
            else if (error == ERROR_IO_PENDING)
                connected = AwaitPipe(*handover, pending, transferred);
        }
        if (!connected)
            break;
        ULONG peer = 0;
        if (!GetNamedPipeClientProcessId(pipe, &peer) || peer != handover->clientId) {
            DisconnectNamedPipe(pipe);
            continue;
        }
        ResetEvent(event.get());
        pending = OVERLAPPED{};
        pending.hEvent = event.get();
        bool wrote = WriteFile(pipe, handover->line.data(), static_cast<DWORD>(handover->line.size()), nullptr,
                               &pending) != FALSE;
        if (!wrote && GetLastError() == ERROR_IO_PENDING)
            wrote = AwaitPipe(*handover, pending, transferred);
        served = true;
        if (wrote) {
            // The client reads its line and closes its end: the read below
            // then fails, and only then is the pipe closed (closing it first
            // could drop what was written but not yet read).
            char ignored;
            ResetEvent(event.get());
            pending = OVERLAPPED{};
            pending.hEvent = event.get();
            if (ReadFile(pipe, &ignored, 1, nullptr, &pending) || GetLastError() == ERROR_IO_PENDING)
                AwaitPipe(*handover, pending, transferred);
        }
        DisconnectNamedPipe(pipe);
    }
    return 0; // the hand-over's end wipes the password
}

// The pipe of OpenPasswordPipe; empty when it could not be made.
UniqueFileHandle CreatePasswordPipe(std::wstring& name)
{
    unsigned char random[16];
    if (!RandomBytes(random, sizeof random))
        return UniqueFileHandle();
    static const wchar_t hex[] = L"0123456789abcdef";
    name = L"\\\\.\\pipe\\pelmar-";
    for (unsigned char b : random) {
        name += hex[b >> 4];
        name += hex[b & 15];
    }
    SecureZeroMemory(random, sizeof random);

    std::vector<unsigned char> user;
    if (!CurrentUserSid(user))
        return UniqueFileHandle();
    PSID sid = user.data();
    DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    std::vector<unsigned char> aclStorage(aclSize);
    auto* acl = reinterpret_cast<PACL>(aclStorage.data());
    SECURITY_DESCRIPTOR descriptor;
    if (!InitializeAcl(acl, aclSize, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_READ | GENERIC_WRITE, sid) ||
        !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE))
        return UniqueFileHandle();
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = &descriptor;
    attributes.bInheritHandle = FALSE;
    return UniqueFileHandle(CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 512, 512, 0, &attributes));
}

} // namespace

PasswordHandover::~PasswordHandover() = default; // the line wipes itself

bool OpenPasswordPipe(PasswordHandover& handover, std::wstring& name)
{
    handover.pipe = CreatePasswordPipe(name);
    return static_cast<bool>(handover.pipe);
}

UniqueHandle StartPasswordHandover(std::unique_ptr<PasswordHandover> handover, HANDLE client, DWORD clientId)
{
    handover->clientId = clientId;
    if (!DuplicateHandle(GetCurrentProcess(), client, GetCurrentProcess(), handover->client.put(), SYNCHRONIZE, FALSE,
                         0))
        return UniqueHandle();
    UniqueHandle thread(CreateThread(nullptr, 0, PasswordHandoverThread, handover.get(), 0, nullptr));
    if (thread)
        handover.release(); // the thread owns it now
    return thread;
}
