// fetch.h: downloads for the updates, always through Pelmar's own HTTP
// proxy (WinHTTP with the proxy named and no bypass list: a request never
// goes to its origin directly, so an update's traffic takes the tunnel as
// the user's own does, and works where the origin is blocked). Synchronous,
// for the updater's threads only; never on the UI thread.
#pragma once

#include "globals.h"

#include <cstdint>
#include <functional>
#include <string>

// Why a download did not end well.
enum class FetchError {
    None,
    BadAddress, // not an http:// or https:// address WinHTTP can read
    NoAnswer,   // the proxy or the origin did not answer (system error in `error`)
    Status,     // an answer other than 200 (its status in `status`)
    TooLarge,   // more bytes than allowed (said by Content-Length or counted)
    Truncated,  // the answer ended before its Content-Length
    Stopped,    // the sink refused more bytes, or the stop event was set
};

struct FetchResult {
    FetchError error = FetchError::None;
    DWORD systemError = 0;
    DWORD status = 0;
    uint64_t bytes = 0; // of the body, as far as it came
};

struct FetchRequest {
    std::wstring url;
    std::wstring proxy = L"127.0.0.1:8123"; // host:port of the HTTP proxy
    uint64_t limit = 0;                     // the most bytes of body taken
    DWORD timeoutMs = 30000;                // for connecting and for each read
    HANDLE stop = nullptr;                  // set: the download ends (Stopped)
};

// Hands the body to sink piece by piece (sink returns false to stop).
FetchResult Fetch(const FetchRequest& request, const std::function<bool(const char*, size_t)>& sink);
