// restore_timing_test.cpp: the pauses between the attempts of a restore and the
// counting of address changes as bursts.
#include "restore_timing.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(RetrySchedule, DoublesFromOneSecondToSixteenThenStaysAtThirty)
{
    RetrySchedule schedule;
    std::vector<DWORD> pauses;
    for (int i = 0; i < 9; ++i)
        pauses.push_back(schedule.NextPauseMs());
    EXPECT_EQ(pauses, (std::vector<DWORD>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000, 30000}));
    EXPECT_EQ(schedule.Steps(), 9u);
    schedule.Reset(); // a success
    EXPECT_EQ(schedule.NextPauseMs(), 1000u);
    EXPECT_EQ(schedule.NextPauseMs(), 2000u);
}

TEST(ChangeDebouncer, ChangesWithinTwoSecondsOfTheFirstCountAsOne)
{
    // Events at times (ms): 'c' a change (true when it arms the timer),
    // 't' the timer fires (true when the burst is due now).
    struct Event {
        char kind;
        ULONGLONG at;
        bool result;
    };
    struct Case {
        const char* what;
        std::vector<Event> events;
    };
    const Case cases[] = {
        {"one change", {{'c', 100, true}, {'t', 2100, true}, {'t', 4100, false}}},
        {"a burst", {{'c', 0, true}, {'c', 10, false}, {'c', 1500, false}, {'c', 1999, false}, {'t', 2000, true}}},
        {"two bursts", {{'c', 0, true}, {'t', 2000, true}, {'c', 2001, true}, {'c', 3000, false}, {'t', 4001, true}}},
        {"an early tick", {{'c', 0, true}, {'t', 1990, false}, {'c', 1995, false}, {'t', 2005, true}}},
        {"no change", {{'t', 5000, false}}},
        {"the tick count wraps", {{'c', ~0ull - 500, true}, {'t', 1600, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChangeDebouncer debouncer;
        for (const Event& e : c.events) {
            SCOPED_TRACE(e.at);
            EXPECT_EQ(e.kind == 'c' ? debouncer.Note(e.at) : debouncer.Due(e.at), e.result);
        }
    }
}

} // namespace
