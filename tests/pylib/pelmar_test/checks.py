"""Checks that print what they saw, and waits that are bounded: a wait's
limit guards against hanging and is generous, since the machines running the
tests are small and shared; nothing here measures speed. A wait whose
condition never comes fails the test: no caller can pass by forgetting to
look at what a wait returned."""

import time


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)
    print("ok:", what, flush=True)


def wait_for(predicate, timeout, interval=0.3, what=None, otherwise=None):
    """Polls predicate until it returns something true and returns that value
    (saying "ok: what" when what is given). When timeout seconds pass first
    the test fails: otherwise, when given, is called to show what was seen
    instead, then Failure is raised naming what was awaited."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            if what:
                print("ok:", what, flush=True)
            return value
        if time.monotonic() >= deadline:
            if otherwise:
                otherwise()
            raise Failure(f"{what or 'the awaited condition'} (not within {timeout} s)")
        time.sleep(interval)


def stays_away(predicate, seconds, what, interval=0.3):
    """The opposite wait: polls predicate for seconds and fails the test the
    moment it returns something true ("what" says what must not happen)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            raise Failure(what)
        time.sleep(interval)
    print("ok:", what, flush=True)
