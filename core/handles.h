// handles.h: small owners of Windows resources that are closed exactly once:
// kernel handles, registry keys and find handles. Each is move-only; reset()
// closes what it holds and takes the new value, release() gives the value up
// without closing it. Used wherever a function closes something on more than
// one path.
#pragma once

#include "platform.h"

#include <utility>

template <typename Value, typename Traits>
class UniqueResource {
public:
    UniqueResource() = default;
    explicit UniqueResource(Value value)
        : m_value(value)
    {
    }
    ~UniqueResource() { reset(); }
    UniqueResource(UniqueResource&& other) noexcept
        : m_value(other.release())
    {
    }
    UniqueResource& operator=(UniqueResource&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueResource(const UniqueResource&) = delete;
    UniqueResource& operator=(const UniqueResource&) = delete;

    Value get() const { return m_value; }
    explicit operator bool() const { return m_value != Traits::invalid(); }
    // For functions that fill in a new value: closes the old one first.
    Value* put()
    {
        reset();
        return &m_value;
    }
    Value release() { return std::exchange(m_value, Traits::invalid()); }
    void reset(Value value = Traits::invalid())
    {
        Value old = std::exchange(m_value, value);
        if (old != Traits::invalid())
            Traits::close(old);
    }

private:
    Value m_value = Traits::invalid();
};

struct KernelHandleTraits {
    static HANDLE invalid() { return nullptr; }
    static void close(HANDLE handle) { CloseHandle(handle); }
};
// Handles whose failure value is INVALID_HANDLE_VALUE (CreateFileW,
// CreateToolhelp32Snapshot, CreateNamedPipeW).
struct FileHandleTraits {
    static HANDLE invalid() { return INVALID_HANDLE_VALUE; }
    static void close(HANDLE handle) { CloseHandle(handle); }
};
struct RegistryKeyTraits {
    static HKEY invalid() { return nullptr; }
    static void close(HKEY key) { RegCloseKey(key); }
};
struct FindHandleTraits {
    static HANDLE invalid() { return INVALID_HANDLE_VALUE; }
    static void close(HANDLE handle) { FindClose(handle); }
};

using UniqueHandle = UniqueResource<HANDLE, KernelHandleTraits>;
using UniqueFileHandle = UniqueResource<HANDLE, FileHandleTraits>;
using UniqueRegistryKey = UniqueResource<HKEY, RegistryKeyTraits>;
using UniqueFindHandle = UniqueResource<HANDLE, FindHandleTraits>;

// A started process: its two handles and its ids. Empty when nothing runs.
struct ProcessRecord {
    UniqueHandle process;
    UniqueHandle thread;
    DWORD processId = 0;
    DWORD threadId = 0;

    ProcessRecord() = default;
    // Takes over the handles CreateProcessW filled in.
    explicit ProcessRecord(const PROCESS_INFORMATION& started)
        : process(started.hProcess)
        , thread(started.hThread)
        , processId(started.dwProcessId)
        , threadId(started.dwThreadId)
    {
    }
    explicit operator bool() const { return static_cast<bool>(process); }
};
