// Tests of the counting of unanswered keepalives (plinkex/src/keepalive.c):
// when a silent server is asked, when it is given up on, and that a word
// from the server, a late timer or the clock's wrap change that as they
// should. Each case is a script of events at given times.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keepalive.h"

namespace {

const unsigned long P = PLX_KEEPALIVE_PERIOD_MS;

enum class Ev { Heard, Check };

struct Step {
    Ev ev;
    unsigned long at;              // offset from the case's start time
    plx_keepalive_action expected; // for checks
    unsigned long next_in;         // for checks; 0: not compared
};

struct Case {
    const char* name;
    unsigned long start; // the clock at the start (the last word heard)
    std::vector<Step> steps;
};

Step Heard(unsigned long at)
{
    return {Ev::Heard, at, PLX_KEEPALIVE_WAIT, 0};
}
Step Check(unsigned long at, plx_keepalive_action a, unsigned long next_in = 0)
{
    return {Ev::Check, at, a, next_in};
}

const auto WAIT = PLX_KEEPALIVE_WAIT;
const auto SEND = PLX_KEEPALIVE_SEND;
const auto DEAD = PLX_KEEPALIVE_DEAD;

const Case kCases[] = {
    {"silent server: keepalives after one and two periods, given up after three",
     1000,
     {Check(P - 1, WAIT, 1), Check(P, SEND, P), Check(2 * P - 1, WAIT, 1), Check(2 * P, SEND, P),
      Check(3 * P - 1, WAIT, 1), Check(3 * P, DEAD)}},
    {"an answer to the second keepalive starts the count again",
     1000,
     {Check(P, SEND), Check(2 * P, SEND), Heard(2 * P + 300), Check(3 * P, WAIT, 300), Check(3 * P + 300, SEND),
      Check(4 * P + 300, SEND), Check(5 * P + 300, DEAD)}},
    {"traffic keeps it quiet: no keepalive while the server talks",
     1000,
     {Heard(P - 10), Check(P, WAIT, P - 10), Heard(2 * P - 20), Check(2 * P - 10, WAIT, P - 10),
      Check(3 * P - 20, SEND)}},
    {"a late check (sleep, a held-up timer) asks first instead of giving up",
     1000,
     {Check(100 * P, SEND, P), Check(101 * P - 1, WAIT, 1), Check(101 * P, SEND), Check(102 * P, DEAD)}},
    {"a check that comes early after a keepalive waits for the rest of the period",
     1000,
     {Check(P + 500, SEND, P), Check(P + 600, WAIT, P - 100), Check(2 * P + 500, SEND), Check(3 * P + 500, DEAD)}},
    {"across the wrap of a 32-bit tick count",
     0xFFFFFFFFUL - P / 2,
     {Check(P - 1, WAIT, 1), Check(P, SEND), Check(2 * P, SEND), Check(3 * P - 1, WAIT, 1), Check(3 * P, DEAD)}},
};

// The clock is 32 bits wide on Windows (GetTickCount); times are kept in
// that range so that a wrap is the real one.
unsigned long Clock(unsigned long t)
{
    return t & 0xFFFFFFFFUL;
}

std::string ActionName(plx_keepalive_action a)
{
    return a == WAIT ? "wait" : a == SEND ? "send" : "dead";
}

TEST(KeepaliveTest, CountsSilenceAndAnswers)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        plx_keepalive k;
        plx_keepalive_heard(&k, Clock(c.start));
        for (const Step& s : c.steps) {
            unsigned long now = Clock(c.start + s.at);
            if (s.ev == Ev::Heard) {
                plx_keepalive_heard(&k, now);
                continue;
            }
            SCOPED_TRACE("check at +" + std::to_string(s.at) + " ms");
            unsigned long next_in = 0;
            plx_keepalive_action a = plx_keepalive_check(&k, now, &next_in);
            EXPECT_EQ(ActionName(s.expected), ActionName(a));
            EXPECT_GE(next_in, 1UL);
            if (s.next_in) {
                EXPECT_EQ(s.next_in, next_in);
            }
        }
    }
}

// Driven the way plinkex drives it (the first check one period after the
// start, each next one when the previous asked), with the server's last
// word anywhere in the first period: the session ends exactly three periods
// after that word, with two keepalives sent.
TEST(KeepaliveTest, GivesUpThreePeriodsAfterTheLastWord)
{
    for (unsigned long heard_at : {0UL, 1UL, 7000UL, P - 1}) {
        SCOPED_TRACE("last word at +" + std::to_string(heard_at) + " ms");
        plx_keepalive k;
        plx_keepalive_heard(&k, 0);
        plx_keepalive_heard(&k, heard_at);
        unsigned long now = P, next_in = 0;
        int sent = 0;
        plx_keepalive_action a;
        while ((a = plx_keepalive_check(&k, now, &next_in)) != DEAD) {
            sent += a == SEND;
            now += next_in;
            ASSERT_LE(now, heard_at + 3 * P);
        }
        EXPECT_EQ(heard_at + 3 * P, now);
        EXPECT_EQ(2, sent);
    }
}

TEST(KeepaliveTest, DeadLineCarriesTheTimeOutWordOnly)
{
    const std::string line = PLX_KEEPALIVE_DEAD_LINE;
    EXPECT_NE(std::string::npos, line.find("out"));
    for (const char* other : {"granted", "denied", "refused"})
        EXPECT_EQ(std::string::npos, line.find(other)) << other;
}

} // namespace
