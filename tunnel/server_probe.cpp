// server_probe.cpp: see server_probe.h.
//
// A probe uses a non-blocking socket and waits in slices of a tenth of a
// second, so a cancelled batch ends quickly. The identification line may be
// preceded by other lines (the protocol allows a server that); a line that
// begins with "SSH-" ends the probe. Text that never brings one, or a
// connection closed without one, is not an SSH server.
#include "server_probe.h"

#include "settings.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <cwchar>

namespace {

// Start sorts a list of entries into distinct hosts in a shared Run, and a few ProbeThreads take
// hosts from it by an atomic index until none is left or the run is cancelled. Each host goes
// through ProbeServer, which resolves the name and tries its addresses in turn with ProbeAddress:
// connect, then read until HoldsIdentification finds its line. Outcomes travel back as window
// messages packed by PackProbe. The targets are filled before the first thread starts and stay
// unchanged afterwards, so they need no lock; what threads change meanwhile is atomic.
constexpr DWORD SliceMs = 100;
// More than any server sends before its identification line.
constexpr size_t MostBeforeLine = 4096;
// Meant as a reserve, hence the flag passed to CreateThread. ProbeAddress alone puts a 4096-byte
// buffer on this stack.
constexpr DWORD ThreadStackBytes = 64 * 1024;
// How long the destructor gives a cancelled batch's threads.
constexpr DWORD EndWaitMs = 300;

// Winsock counts startups per process, so each probe can hold a session of its own beside those of
// other threads. Cleanup runs only after a startup that worked, which keeps the count balanced.
class WinsockSession {
public:
    WinsockSession()
    {
        WSADATA data;
        m_started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~WinsockSession()
    {
        if (m_started)
            WSACleanup();
    }
    WinsockSession(const WinsockSession&) = delete;
    WinsockSession& operator=(const WinsockSession&) = delete;
    explicit operator bool() const { return m_started; }

private:
    bool m_started = false;
};

// Owns the handle and closes it on every return path of ProbeAddress. Copying is deleted because
// two owners would close the same handle twice.
class Socket {
public:
    explicit Socket(SOCKET s)
        : m_socket(s)
    {
    }
    ~Socket()
    {
        if (m_socket != INVALID_SOCKET)
            closesocket(m_socket);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    SOCKET get() const { return m_socket; }
    explicit operator bool() const { return m_socket != INVALID_SOCKET; }

private:
    SOCKET m_socket;
};

// Milliseconds since start, from the performance counter.
DWORD ElapsedMs(const LARGE_INTEGER& start)
{
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    if (frequency.QuadPart <= 0)
        return 0;
    // Multiplying first keeps the fraction: at 10,000,000 ticks a second, 2,500,000 ticks give 250
    // ms, while dividing first would give 0.
    return static_cast<DWORD>((now.QuadPart - start.QuadPart) * 1000 / frequency.QuadPart);
}

// Serves both an error that connect reports at once and one read later from SO_ERROR, so a refusal
// becomes Refused either way.
ProbeResult ResultOfConnectError(int error)
{
    switch (error) {
    case WSAECONNREFUSED:
        return ProbeResult::Refused;
    case WSAETIMEDOUT:
        return ProbeResult::NoAnswer;
    default:
        return ProbeResult::Unreachable;
    }
}

bool Cancelled(const std::atomic<bool>* cancel)
{
    return cancel != nullptr && cancel->load();
}

// Waits until the socket is writable (wantRead false) or readable, or has
// failed, in slices; false at the deadline or on cancel.
enum class Wait { Ready, Failed, Expired };
Wait WaitFor(SOCKET s, bool wantRead, ULONGLONG deadline, const std::atomic<bool>* cancel)
{
    for (;;) {
        ULONGLONG now = GetTickCount64();
        // Checked before each wait, so once the deadline has passed the answer is Expired even if
        // the socket is ready.
        if (now >= deadline || Cancelled(cancel))
            return Wait::Expired;
        ULONGLONG left = deadline - now;
        // With 250 ms left the waits are 100, 100 and 50 ms; cancel is looked at between them.
        DWORD slice = left < SliceMs ? static_cast<DWORD>(left) : SliceMs;
        // select overwrites the sets it is given, so they are built anew for each pass.
        fd_set ready, failed;
        FD_ZERO(&ready);
        FD_ZERO(&failed);
        FD_SET(s, &ready);
        FD_SET(s, &failed);
        timeval timeout{0, static_cast<long>(slice) * 1000};
        // Winsock ignores the first argument. The failed set is needed because Windows reports a
        // failed non-blocking connect there and not as writable; without it a refusal would look
        // like silence until the deadline.
        int n = select(0, wantRead ? &ready : nullptr, wantRead ? nullptr : &ready, &failed, &timeout);
        if (n == SOCKET_ERROR)
            return Wait::Failed;
        if (n == 0)
            continue;
        if (FD_ISSET(s, &failed))
            return Wait::Failed;
        return Wait::Ready;
    }
}

// Whether buffer (length bytes) holds a line that begins with "SSH-".
bool HoldsIdentification(const char* buffer, size_t length)
{
    // For "Hello\r\nSSH-2.0" the line at 0 does not match, its newline is at 6, and the next line
    // at 7 matches. Text such as "xSSH-" does not count, since only line starts are compared.
    for (size_t lineStart = 0; lineStart < length;) {
        if (length - lineStart >= 4 && std::memcmp(buffer + lineStart, "SSH-", 4) == 0)
            return true;
        const void* end = std::memchr(buffer + lineStart, '\n', length - lineStart);
        if (end == nullptr)
            return false;
        lineStart = static_cast<size_t>(static_cast<const char*>(end) - buffer) + 1;
    }
    return false;
}

ProbeOutcome ProbeAddress(const ADDRINFOW& address, ULONGLONG deadline, const std::atomic<bool>* cancel)
{
    Socket s(socket(address.ai_family, address.ai_socktype, address.ai_protocol));
    if (!s)
        return {ProbeResult::Unreachable, 0};
    // Must come before connect, which would otherwise block without regard to the deadline or
    // cancel.
    u_long nonBlocking = 1;
    if (ioctlsocket(s.get(), FIONBIO, &nonBlocking) != 0)
        return {ProbeResult::Unreachable, 0};

    LARGE_INTEGER start;
    QueryPerformanceCounter(&start);
    if (connect(s.get(), address.ai_addr, static_cast<int>(address.ai_addrlen)) == SOCKET_ERROR) {
        int error = WSAGetLastError();
        // These two codes mean the connection is under way; another error is final. A connect that
        // succeeds at once skips this whole block.
        if (error != WSAEWOULDBLOCK && error != WSAEINPROGRESS)
            return {ResultOfConnectError(error), 0};
        Wait connected = WaitFor(s.get(), false, deadline, cancel);
        if (connected == Wait::Expired)
            return {ProbeResult::NoAnswer, 0};
        int socketError = 0;
        int size = sizeof socketError;
        // Being ready does not yet mean connected: the pending error tells success (0) from
        // failure and gives the reason for a failure.
        if (getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&socketError), &size) != 0)
            socketError = WSAGetLastError();
        if (socketError != 0)
            return {ResultOfConnectError(socketError), 0};
        if (connected == Wait::Failed)
            return {ProbeResult::Unreachable, 0};
    }

    char buffer[MostBeforeLine];
    size_t length = 0;
    for (;;) {
        // Failed is not handled here on purpose of order: recv runs next and its result decides.
        Wait readable = WaitFor(s.get(), true, deadline, cancel);
        if (readable == Wait::Expired)
            return {length > 0 ? ProbeResult::NotSsh : ProbeResult::NoAnswer, 0};
        int n = recv(s.get(), buffer + length, static_cast<int>(sizeof buffer - length), 0);
        if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK)
            continue;
        if (n <= 0)
            return {ProbeResult::NotSsh, 0}; // closed or reset without a line
        length += static_cast<size_t>(n);
        // The whole buffer is searched after each read, so an "SSH-" split between two reads is
        // still found. Four bytes are enough; the rest of the line is not awaited.
        if (HoldsIdentification(buffer, length))
            return {ProbeResult::Answered, ElapsedMs(start)};
        // Without room left another recv would ask for 0 bytes, so a full buffer has to end the
        // loop.
        if (length == sizeof buffer)
            return {ProbeResult::NotSsh, 0};
    }
}

} // namespace

ProbeOutcome ProbeServer(const wchar_t* host, int port, DWORD limitMs, const std::atomic<bool>* cancel)
{
    if (host == nullptr || host[0] == L'\0')
        return {ProbeResult::NoHost, 0};
    if (port < 1 || port > 65535)
        return {ProbeResult::BadPort, 0};
    // Declared before any socket is made, so its cleanup runs after the sockets are closed and the
    // address list is freed.
    WinsockSession winsock;
    if (!winsock)
        return {ProbeResult::Unreachable, 0};

    wchar_t service[8];
    swprintf(service, 8, L"%d", port);
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    ADDRINFOW* found = nullptr;
    int resolved = GetAddrInfoW(host, service, &hints, &found);
    if (resolved != 0) {
        switch (resolved) {
        case WSAHOST_NOT_FOUND:
        case WSANO_DATA:
        case WSATRY_AGAIN:
        case WSANO_RECOVERY:
            return {ProbeResult::NameNotFound, 0};
        default:
            return {ProbeResult::Unreachable, 0};
        }
    }
    // One limit for all the host's addresses; the first that answers counts,
    // otherwise the last one's failure.
    ULONGLONG deadline = GetTickCount64() + limitMs;
    ProbeOutcome outcome{ProbeResult::NoAnswer, 0};
    for (const ADDRINFOW* address = found; address != nullptr; address = address->ai_next) {
        if (Cancelled(cancel))
            break;
        outcome = ProbeAddress(*address, deadline, cancel);
        if (outcome.result == ProbeResult::Answered)
            break;
    }
    FreeAddrInfoW(found);
    // Checked again after the loop, so an answer that arrived just as the batch was cancelled is
    // not reported either.
    if (Cancelled(cancel))
        return {ProbeResult::NoAnswer, 0};
    return outcome;
}

LPARAM PackProbe(ProbeOutcome outcome)
{
    // Capped so that the figure cannot be cut to its low bits: 70000 becomes 65535, not 4464.
    // Answered (1) with 250 ms packs to 0x000100FA.
    DWORD ms = outcome.ms > 0xFFFF ? 0xFFFF : outcome.ms;
    return static_cast<LPARAM>(MAKELONG(ms, static_cast<WORD>(outcome.result)));
}

ProbeOutcome UnpackProbe(LPARAM packed)
{
    DWORD value = static_cast<DWORD>(packed);
    return {static_cast<ProbeResult>(HIWORD(value)), LOWORD(value)};
}

// Held by shared_ptr from the ServerProbes object and from each thread, so a thread that outlives
// the object still has valid targets and flags.
struct ServerProbes::Run {
    HWND window;
    UINT resultMessage;
    UINT doneMessage;
    WORD batch;
    int port;
    // Distinct hosts, each with the entries that name it.
    struct Target {
        std::wstring host;
        std::vector<WORD> entries;
    };
    std::vector<Target> targets;
    std::atomic<size_t> next{0};
    std::atomic<size_t> working{0};
    std::atomic<bool> cancel{false};

    void Post(const Target& target, ProbeOutcome outcome) const
    {
        for (WORD entry : target.entries)
            PostMessageW(window, resultMessage, MAKEWPARAM(entry, batch), PackProbe(outcome));
    }
};

namespace {

// Takes over the heap-allocated reference from Start and frees it on return. Each thread takes
// hosts until the index passes the end.
DWORD WINAPI ProbeThread(LPVOID parameter)
{
    std::unique_ptr<std::shared_ptr<ServerProbes::Run>> held(
        static_cast<std::shared_ptr<ServerProbes::Run>*>(parameter));
    ServerProbes::Run& run = **held;
    for (;;) {
        // The atomic increment hands each index to one thread only, so no host is probed twice.
        size_t i = run.next++;
        if (i >= run.targets.size() || run.cancel)
            break;
        const ServerProbes::Run::Target& target = run.targets[i];
        ProbeOutcome outcome = ProbeServer(target.host.c_str(), run.port, ProbeLimitMs, &run.cancel);
        if (run.cancel)
            break;
        run.Post(target, outcome);
    }
    // Results are posted before the count drops, so whoever brings it to 0 posts the done message
    // behind them all. A cancelled run posts none.
    if (--run.working == 0 && !run.cancel)
        PostMessageW(run.window, run.doneMessage, run.batch, 0);
    return 0;
}

} // namespace

ServerProbes::ServerProbes(HWND window, UINT resultMessage, UINT doneMessage)
    : m_window(window)
    , m_resultMessage(resultMessage)
    , m_doneMessage(doneMessage)
{
}

ServerProbes::~ServerProbes()
{
    Cancel();
}

// Sets the flag first, then waits for the threads with a limit, so the caller is not held up by a
// slow name lookup. Closing a handle does not end its thread. Does no harm when no batch exists.
void ServerProbes::Cancel()
{
    if (m_run)
        m_run->cancel = true;
    if (!m_threads.empty()) {
        WaitForMultipleObjects(static_cast<DWORD>(m_threads.size()), m_threads.data(), TRUE, EndWaitMs);
        for (HANDLE thread : m_threads)
            CloseHandle(thread);
        m_threads.clear();
    }
    m_run.reset();
}

WORD ServerProbes::Start(const std::vector<std::wstring>& entries, int port)
{
    Cancel();
    // The number wraps from 65535 to 1, as 0 stands for no batch. Messages of an older batch still
    // in the queue can be told apart by it.
    if (++m_batch == 0)
        m_batch = 1;
    auto run = std::make_shared<Run>();
    run->window = m_window;
    run->resultMessage = m_resultMessage;
    run->doneMessage = m_doneMessage;
    run->batch = m_batch;
    run->port = port;

    // The index travels in a WORD, so entries past 65535 are not taken.
    for (size_t i = 0; i < entries.size() && i <= 0xFFFF; ++i) {
        WORD entry = static_cast<WORD>(i);
        wchar_t host[ServerCapacity];
        if (!ServerEntryHost(entries[i].c_str(), host, ServerCapacity) || host[0] == L'\0') {
            PostMessageW(m_window, m_resultMessage, MAKEWPARAM(entry, m_batch), PackProbe({ProbeResult::NoHost, 0}));
            continue;
        }
        if (port < 1 || port > 65535) {
            PostMessageW(m_window, m_resultMessage, MAKEWPARAM(entry, m_batch), PackProbe({ProbeResult::BadPort, 0}));
            continue;
        }
        // The port is the same for the whole batch, so the host alone decides. "Alpha" at entry 0
        // and "alpha" at entry 3 become one target with entries 0 and 3.
        Run::Target* same = nullptr;
        for (Run::Target& target : run->targets) {
            if (lstrcmpiW(target.host.c_str(), host) == 0)
                same = &target;
        }
        if (same != nullptr)
            same->entries.push_back(entry);
        else
            run->targets.push_back({host, {entry}});
    }

    // The starter holds one count of its own, so the batch cannot be
    // reported done before every thread it makes has been counted.
    size_t threads = run->targets.size() < ProbesAtOnce ? run->targets.size() : ProbesAtOnce;
    run->working = 1;
    for (size_t i = 0; i < threads; ++i) {
        auto* held = new std::shared_ptr<Run>(run);
        // Counted before the thread exists, because it may finish and count itself down before
        // CreateThread returns. On failure both the count and the reference are taken back here.
        ++run->working;
        HANDLE thread =
            CreateThread(nullptr, ThreadStackBytes, ProbeThread, held, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (thread == nullptr) {
            delete held;
            --run->working;
            continue;
        }
        m_threads.push_back(thread);
    }
    if (m_threads.empty()) {
        // Not one thread: every host counts as not answering.
        for (const Run::Target& target : run->targets)
            run->Post(target, {ProbeResult::NoAnswer, 0});
    }
    // Gives up the starter's own count. If the threads have already finished, or none was needed,
    // the done message comes from here, otherwise from the last thread.
    if (--run->working == 0)
        PostMessageW(m_window, m_doneMessage, m_batch, 0);
    m_run = std::move(run);
    return m_batch;
}
