// network_watch_test.cpp: the watch of network changes against the prefix's
// real iphlpapi. Wine accepts the registrations but reports no change of the
// host's interfaces, so what is checked is what the controller relies on:
// how many registrations were accepted is said (and printed), Stop may be
// called at any time and as often as wanted, a watch started again replaces
// the one before, and nothing is posted once Stop has returned; a run of
// starts and stops leaves no handle behind.
#include "network_watch.h"

#include "helpers.h"

#include <gtest/gtest.h>

namespace {

constexpr UINT ChangeMessage = WM_APP + 9;

class NetworkWatchTest : public ::testing::Test {
protected:
    // The change messages waiting in this thread's queue, taken out.
    size_t TakeChanges() { return posted.Take(ChangeMessage).size(); }

    PostedMessages posted;
    HWND window = posted.Window();
};

TEST_F(NetworkWatchTest, StartSaysHowManyRegistrationsTheSystemTook)
{
    NetworkWatch watch;
    int accepted = watch.Start(window, ChangeMessage);
    printf("registrations accepted: %d of 2\n", accepted);
    EXPECT_GE(accepted, 0);
    EXPECT_LE(accepted, 2);
    // Registering is no change: the system's first call is not passed on.
    Sleep(500);
    EXPECT_EQ(TakeChanges(), 0u);
    watch.Stop();
}

TEST_F(NetworkWatchTest, StopIsSafeAtAnyTimeAndAStartReplacesTheWatchBefore)
{
    NetworkWatch never;
    never.Stop(); // never started
    never.Stop();

    NetworkWatch watch;
    int first = watch.Start(window, ChangeMessage);
    int second = watch.Start(window, ChangeMessage); // the first is stopped first
    EXPECT_EQ(first, second);
    watch.Stop();
    watch.Stop();
    Sleep(500);
    EXPECT_EQ(TakeChanges(), 0u) << "nothing is posted after Stop";

    // Destroyed while running: the destructor stops it.
    {
        NetworkWatch running;
        running.Start(window, ChangeMessage);
    }
    Sleep(200);
    EXPECT_EQ(TakeChanges(), 0u);
}

TEST_F(NetworkWatchTest, ManyStartsAndStopsLeaveNoHandleBehind)
{
    {
        NetworkWatch warm; // the library is loaded once, at the first start
        warm.Start(window, ChangeMessage);
    }
    unsigned before = CountOpenHandles();
    for (int i = 0; i < 200; ++i) {
        NetworkWatch watch;
        watch.Start(window, ChangeMessage);
        watch.Stop();
        watch.Start(window, ChangeMessage);
    }
    unsigned after = CountOpenHandles();
    printf("open handles before 200 watches: %u, after: %u\n", before, after);
    EXPECT_LE(after, before + 2);
    EXPECT_EQ(TakeChanges(), 0u);
}

} // namespace
