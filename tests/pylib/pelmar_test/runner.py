"""Runs one named case of a test script in a session of its own:

    script.py --bin BUILD/bin --work BUILD/some-folder CASE

A case is a function taking the session; a Failure ends it with a screenshot
kept in the work folder and the end of Pelmar's log, and the session's folder
(its prefix, start folder and records) stays where it printed."""

import argparse
import os
import sys

from .checks import Failure
from .session import OPEN, Session


def main(cases, session_class, name_prefix=""):
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("case", choices=sorted(cases))
    args = parser.parse_args()
    bin_dir, work = os.path.abspath(args.bin), os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    try:
        session = session_class(name_prefix + args.case, bin_dir, work)
    except BaseException:
        # Made half-way: what it started ends, its folder stays.
        for half in list(OPEN):
            half.keep = True
            try:
                half.close()
            except Exception:  # a subclass's part of it was never made
                Session.close(half)
        raise
    passed = False
    try:
        cases[args.case](session)
        passed = True
    except Failure as failure:
        print("FAILED:", failure, flush=True)
        session.screenshot("failure")
        session.print_log_tail()
        session.print_desktop_state()
        session.print_threads()
        return 1
    finally:
        # A failed case's folder stays for a look; a passed one's goes.
        session.keep = not passed
        session.close()
    print(f"{args.case}: passed")
    return 0


def cases_of(namespace):
    """The functions named case_* of a module's namespace, by the rest of their name."""
    return {name[len("case_"):]: fn for name, fn in namespace.items() if name.startswith("case_")}


def run(namespace, session_class, name_prefix=""):
    sys.exit(main(cases_of(namespace), session_class, name_prefix))
