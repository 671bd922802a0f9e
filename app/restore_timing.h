// restore_timing.h: the timing rules of restoring a lost tunnel, kept apart from any
// window or timer so they can be checked on their own.
//
// RetrySchedule: the pauses between the attempts of one restore, 1, 2, 4, 8
// and 16 seconds, then 30 seconds for every further attempt; a success (or
// the end of the restore) starts it over.
//
// ChangeDebouncer: address changes come in bursts (an interface goes down,
// its addresses go, new ones come). The first change of a burst opens a
// window of 2 seconds; every change inside it belongs to the same burst, and
// when the window has passed the burst counts as one change.
#pragma once

#include "platform.h"

#include <cstddef>

class RetrySchedule {
public:
    // The pause before the next attempt, in milliseconds; each call moves on.
    DWORD NextPauseMs();
    // Back to the first pause.
    void Reset() { m_step = 0; }
    // How many pauses were handed out since the last reset.
    size_t Steps() const { return m_step; }

private:
    size_t m_step = 0;
};

class ChangeDebouncer {
public:
    static constexpr DWORD WindowMs = 2000;

    // A change seen at nowMs. True when it opens a window: the caller arms
    // its timer for WindowMs. False when a window is already open.
    bool Note(ULONGLONG nowMs);
    // The caller's timer fired at nowMs. True once per burst, when a window
    // is open and has passed (the window closes); false otherwise (no
    // window, or a timer that fired early: the caller keeps it running).
    bool Due(ULONGLONG nowMs);
    bool Open() const { return m_open; }
    // Forgets an open window (the watch ended).
    void Clear() { m_open = false; }

private:
    bool m_open = false;
    ULONGLONG m_openedMs = 0;
};
