// restore_timing.cpp: see restore_timing.h.
#include "restore_timing.h"

namespace {

// Works on times passed in by the caller and reads no clock itself.
constexpr DWORD PausesMs[] = {1000, 2000, 4000, 8000, 16000};
constexpr DWORD LongestPauseMs = 30000;

} // namespace

DWORD RetrySchedule::NextPauseMs()
{
    size_t step = m_step++;
    return step < sizeof PausesMs / sizeof PausesMs[0] ? PausesMs[step] : LongestPauseMs;
}

bool ChangeDebouncer::Note(ULONGLONG nowMs)
{
    if (m_open)
        return false;
    m_open = true;
    m_openedMs = nowMs;
    return true;
}

bool ChangeDebouncer::Due(ULONGLONG nowMs)
{
    // With a window opened at 5000, a timer at 6999 gets false and leaves it open; one at 7000
    // closes it.
    if (!m_open || nowMs - m_openedMs < WindowMs)
        return false;
    m_open = false;
    return true;
}
