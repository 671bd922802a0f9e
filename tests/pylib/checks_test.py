#!/usr/bin/env python3
"""The waits of pelmar_test.checks: a condition that comes is returned (and
said, with what=), one that never comes fails the test after the limit with
what was awaited, having shown what was seen instead; stays_away fails at
the first sign of what must not happen and passes when it never comes."""

import time
import unittest

from pelmar_test.checks import Failure, stays_away, wait_for


class Waits(unittest.TestCase):
    def test_a_condition_that_comes_is_returned(self):
        began = time.monotonic()
        self.assertEqual(wait_for(lambda: time.monotonic() - began > 0.2 and "came", 5, interval=0.05), "came")

    def test_a_condition_that_never_comes_fails_with_what_was_awaited(self):
        seen = []
        began = time.monotonic()
        with self.assertRaises(Failure) as failed:
            wait_for(lambda: None, 0.5, interval=0.05, what="the green icon", otherwise=lambda: seen.append(1))
        waited = time.monotonic() - began
        print(f"failed after {waited:.2f} s (limit 0.5 s)", flush=True)
        self.assertIn("the green icon", str(failed.exception))
        self.assertGreaterEqual(waited, 0.5)
        self.assertEqual(seen, [1], "what was seen instead is shown once")

    def test_a_bare_wait_fails_too(self):
        with self.assertRaises(Failure):
            wait_for(lambda: False, 0.2, interval=0.05)

    def test_stays_away_fails_when_the_thing_happens(self):
        began = time.monotonic()
        with self.assertRaises(Failure) as failed:
            stays_away(lambda: time.monotonic() - began > 0.2, 5, "no start page", interval=0.05)
        self.assertEqual(str(failed.exception), "no start page")
        self.assertLess(time.monotonic() - began, 5, "at the first sign, not at the end")
        stays_away(lambda: False, 0.3, "nothing happens", interval=0.05)


if __name__ == "__main__":
    unittest.main(verbosity=2)
