// Tests of when a channel's window may grow (plinkex/src/window.c): only
// after a window adjustment's answer, only while that round trip is close to
// the shortest seen (nothing queues on the way), not on answers that predate
// the last growth, and across the wrap of the clock. Each case is a script
// of events at given times. And the clock that times those round trips
// (plinkex/src/clock.c).
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "clock.h"
#include "window.h"

namespace {

enum class Ev { Opened, Answered, Grew, MayGrow };

struct Step {
    Ev ev;
    unsigned long at;   // offset from the case's start (the channel asked for)
    unsigned long sent; // for answers: when the request went out
    bool expected;      // for MayGrow
};

Step Opened(unsigned long at)
{
    return {Ev::Opened, at, 0, false};
}
Step Answered(unsigned long sent, unsigned long at)
{
    return {Ev::Answered, at, sent, false};
}
Step Grew(unsigned long at)
{
    return {Ev::Grew, at, 0, false};
}
Step MayGrow(unsigned long at, bool expected)
{
    return {Ev::MayGrow, at, 0, expected};
}

struct Case {
    const char* name;
    unsigned long start;
    std::vector<Step> steps;
};

const Case kCases[] = {
    {"nothing measured: no growth, the opening alone is not enough",
     1000,
     {MayGrow(0, false), Opened(250), MayGrow(300, false)}},
    {"answers as quick as the opening: the window holds the channel back",
     1000,
     {Opened(250), Answered(400, 650), MayGrow(700, true), Answered(700, 965), MayGrow(970, true)}},
    {"answers slowed by a queue (more than a sixteenth): no growth",
     1000,
     {Opened(250), Answered(400, 680), MayGrow(700, false)}},
    {"the queue drains: growth again",
     1000,
     {Opened(250), Answered(400, 700), MayGrow(710, false), Answered(800, 1050), MayGrow(1060, true)}},
    {"an opening slowed by the far side: answers set a shorter shortest",
     1000,
     {Opened(600), Answered(700, 950), MayGrow(960, true), Answered(1000, 1400), MayGrow(1410, false)}},
    {"after a growth: old answers and answers within a round trip say nothing",
     1000,
     {Opened(250), Answered(400, 650), Grew(660), MayGrow(661, false), Answered(600, 850), MayGrow(860, false),
      Answered(800, 1050), MayGrow(1060, false), Answered(910, 1160), MayGrow(1170, true)}},
    {"after a growth, a later answer slowed by the queue it built: no growth",
     1000,
     {Opened(250), Answered(400, 650), Grew(660), Answered(1000, 1400), MayGrow(1410, false)}},
    {"across the wrap of a 32-bit tick count",
     0xFFFFFFFFUL - 300,
     {Opened(250), Answered(290, 540), MayGrow(545, true), Grew(550), Answered(560, 810), MayGrow(815, false),
      Answered(820, 1070), MayGrow(1075, true)}},
};

// The clock is 32 bits wide on Windows (GetTickCount).
unsigned long Clock(unsigned long t)
{
    return t & 0xFFFFFFFFUL;
}

TEST(WindowTest, GrowsOnlyWhileNothingQueues)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        plx_window w;
        plx_window_init(&w, Clock(c.start));
        for (const Step& s : c.steps) {
            unsigned long now = Clock(c.start + s.at);
            switch (s.ev) {
            case Ev::Opened:
                plx_window_opened(&w, now);
                break;
            case Ev::Answered:
                plx_window_answered(&w, Clock(c.start + s.sent), now);
                break;
            case Ev::Grew:
                plx_window_grew(&w, now);
                break;
            case Ev::MayGrow:
                EXPECT_EQ(s.expected, plx_window_may_grow(&w) != 0) << "at +" << s.at << " ms";
                break;
            }
        }
    }
}

// The round trips' clock counts single milliseconds, not in the steps of
// mostly 16 ms that GetTickCount makes, and at the rate of the tick count:
// over the same sleep the two differ by two of its steps at most.
TEST(WindowTest, TheClockCountsSingleMillisecondsAtTheTickRate)
{
    unsigned long smallest = 0xFFFFFFFFUL;
    unsigned long last = plx_clock_ms();
    for (int changes = 0; changes < 20;) {
        unsigned long now = plx_clock_ms();
        unsigned long step = Clock(now - last);
        ASSERT_LT(step, 0x80000000UL) << "the clock went back";
        if (step > 0) {
            smallest = std::min(smallest, step);
            ++changes;
        }
        last = now;
    }
    EXPECT_EQ(smallest, 1UL);

    DWORD tickBefore = GetTickCount();
    unsigned long before = plx_clock_ms();
    Sleep(200);
    unsigned long clockTook = Clock(plx_clock_ms() - before);
    DWORD tickTook = GetTickCount() - tickBefore;
    printf("200 ms asleep: clock %lu ms, tick count %lu ms\n", clockTook, static_cast<unsigned long>(tickTook));
    EXPECT_GE(clockTook, 190UL);
    EXPECT_LE(clockTook > tickTook ? clockTook - tickTook : tickTook - clockTook, 32UL);
}

} // namespace
