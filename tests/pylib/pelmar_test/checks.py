"""Checks that print what they saw, and waits that are bounded: a wait's
limit guards against hanging and is generous, since the machines running the
tests are small and shared; nothing here measures speed."""

import time


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)
    print("ok:", what, flush=True)


def wait_for(predicate, timeout, interval=0.3):
    """Polls predicate until it returns something true, or timeout seconds
    have passed; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return value
        time.sleep(interval)
