// fetch.cpp: downloads through the HTTP proxy with WinHTTP; see fetch.h.
#include "fetch.h"

#include <winhttp.h>

#include <vector>

namespace {

// Downloads one address through the named proxy in a single blocking call and hands the body to
// the caller's sink in pieces. Fetch splits the address, opens session, connection and request in
// turn, and checks the status and any declared length before it reads the body. An Internet owns
// each handle, so an early return closes the request first, then the connection, then the session.
// The outcome comes back in a FetchResult; after a failure in the reading loop the sink may
// already hold the beginning of a body.
struct Internet {
    HINTERNET handle = nullptr;
    explicit Internet(HINTERNET h)
        : handle(h)
    {
    }
    ~Internet()
    {
        if (handle)
            WinHttpCloseHandle(handle);
    }
    Internet(const Internet&) = delete;
    Internet& operator=(const Internet&) = delete;
    explicit operator bool() const { return handle != nullptr; }
};

// GetLastError() passed as an argument is read before the caller's Internet objects are destroyed,
// whose closing could change it.
FetchResult Failed(FetchError error, DWORD systemError = 0)
{
    FetchResult r;
    r.error = error;
    r.systemError = systemError;
    return r;
}

// The zero wait only looks at the event; without an event nothing counts as a stop.
bool Stopped(HANDLE stop)
{
    return stop && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0;
}

} // namespace

FetchResult Fetch(const FetchRequest& request, const std::function<bool(const char*, size_t)>& sink)
{
    URL_COMPONENTSW parts{};
    parts.dwStructSize = sizeof parts;
    wchar_t host[256] = L"";
    // Sized by the whole address plus a terminator, so the path cannot outgrow it; the same holds
    // for extra below.
    std::vector<wchar_t> path(request.url.size() + 1);
    parts.lpszHostName = host;
    parts.dwHostNameLength = 256;
    parts.lpszUrlPath = path.data();
    parts.dwUrlPathLength = static_cast<DWORD>(path.size());
    std::vector<wchar_t> extra(request.url.size() + 1);
    parts.lpszExtraInfo = extra.data();
    parts.dwExtraInfoLength = static_cast<DWORD>(extra.size());
    if (!WinHttpCrackUrl(request.url.c_str(), 0, 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) || !host[0])
        return Failed(FetchError::BadAddress);
    // The extra part keeps its question mark: path "/a" and extra "?x=1" give "/a?x=1".
    std::wstring object = std::wstring(path.data()) + extra.data();
    if (object.empty())
        object = L"/";

    // The proxy named, no bypass list: loopback and local names go through
    // it as well.
    Internet session(WinHttpOpen(L"Pelmar-update", WINHTTP_ACCESS_TYPE_NAMED_PROXY, request.proxy.c_str(),
                                 WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session)
        return Failed(FetchError::NoAnswer, GetLastError());
    int timeout = static_cast<int>(request.timeoutMs);
    WinHttpSetTimeouts(session.handle, timeout, timeout, timeout, timeout);
    Internet connection(WinHttpConnect(session.handle, host, parts.nPort, 0));
    if (!connection)
        return Failed(FetchError::NoAnswer, GetLastError());
    Internet call(WinHttpOpenRequest(
        connection.handle, L"GET", object.c_str(), nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
        (parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_REFRESH));
    if (!call)
        return Failed(FetchError::NoAnswer, GetLastError());
    // What is fetched is checked byte by byte: no cache may answer for it.
    const wchar_t headers[] = L"Cache-Control: no-cache\r\nPragma: no-cache";
    if (!WinHttpSendRequest(call.handle, headers, static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(call.handle, nullptr))
        return Failed(FetchError::NoAnswer, GetLastError());
    FetchResult result;
    DWORD size = sizeof result.status;
    WinHttpQueryHeaders(call.handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &result.status, &size, WINHTTP_NO_HEADER_INDEX);
    // If the status query failed, status is still 0 and the answer is refused here too.
    if (result.status != 200) {
        result.error = FetchError::Status;
        return result;
    }
    // Read as text because WINHTTP_QUERY_FLAG_NUMBER yields only 32 bits; the size passed is in
    // bytes, not characters.
    wchar_t lengthText[32] = L"";
    size = sizeof lengthText;
    uint64_t declared = 0;
    bool haveLength = WinHttpQueryHeaders(call.handle, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                                          lengthText, &size, WINHTTP_NO_HEADER_INDEX);
    if (haveLength) {
        declared = wcstoull(lengthText, nullptr, 10);
        // Refused before any body is read; bytes then holds the declared length, not a received
        // one.
        if (declared > request.limit) {
            result.error = FetchError::TooLarge;
            result.bytes = declared;
            return result;
        }
    }
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        // Looked at between reads only, so a stop set during a read takes effect once that read
        // returns.
        if (Stopped(request.stop)) {
            result.error = FetchError::Stopped;
            return result;
        }
        DWORD got = 0;
        if (!WinHttpReadData(call.handle, buffer.data(), static_cast<DWORD>(buffer.size()), &got)) {
            result.error = haveLength ? FetchError::Truncated : FetchError::NoAnswer;
            result.systemError = GetLastError();
            return result;
        }
        if (got == 0)
            break;
        // Counted before the sink sees the piece: with a limit of 100000, pieces of 65536 and
        // 40000 bytes make 105536, and the sink has received only the first.
        result.bytes += got;
        if (result.bytes > request.limit) {
            result.error = FetchError::TooLarge;
            return result;
        }
        if (!sink(buffer.data(), got)) {
            result.error = FetchError::Stopped;
            return result;
        }
    }
    // A connection can end without a read error and still be short; without a declared length, the
    // end is taken as it comes.
    if (haveLength && result.bytes != declared)
        result.error = FetchError::Truncated;
    return result;
}
