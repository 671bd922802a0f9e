#!/usr/bin/env python3
"""How fast a lost tunnel is restored (a benchmark: it prints figures and asserts
none). Pelmar.exe under Wine with the real plinkex.exe and polipo.exe against
a throw-away sshd on 127.0.0.1:

  - the account's session process on the server killed 20 times: seconds
    from each kill to the first page served again through 127.0.0.1:8123,
    median and maximum;
  - the session process stopped (SIGSTOP) 3 times: seconds until plinkex
    gave up on it, and until the page was served again through a new session.

    tests/fixed-ports python3 tests/bench/restore_bench.py --bin build/x64/bin [--kills 20] [--stops 3]

It takes the machine-wide lock of the fixed ports like the end-to-end tests
(run it through tests/fixed-ports) and needs root (sshd, useradd).
"""

import argparse
import os
import signal
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "pylib"))

from pelmar_test.checks import Failure, wait_for  # noqa: E402
from pelmar_test.restore_session import RestoreSession  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--work", default=None)
    parser.add_argument("--kills", type=int, default=20)
    parser.add_argument("--stops", type=int, default=3)
    args = parser.parse_args()
    bin_dir = os.path.abspath(args.bin)
    work = os.path.abspath(args.work or os.path.join(bin_dir, "..", "restore-bench"))
    os.makedirs(work, exist_ok=True)
    s = RestoreSession("restore-bench", bin_dir, work)
    try:
        s.connect_at_start()
        kills = []
        for i in range(args.kills):
            killed = s.kill_session()
            back = s.wait_served(120)
            if not back:
                raise Failure(f"kill {i + 1}: not served again within 120 s")
            kills.append(back - killed)
            print(f"kill {i + 1:2d}: served again after {kills[-1]:.2f} s", flush=True)
        stops, ends = [], []
        for i in range(args.stops):
            client = s.starts.live()
            wait_for(s.session_pids, 30, what=f"stop {i + 1}: a session on the server")
            stopped_pids = s.signal_sessions(signal.SIGSTOP)
            stopped = time.monotonic()
            try:
                ended = wait_for(lambda: client and s.starts.ended_at(client[0]), 120, interval=0.2,
                                 what=f"stop {i + 1}: plinkex ends")
                back = s.wait_served(120)
            finally:
                for pid in stopped_pids:  # the stopped session is of no use any more
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
            stops.append(back - stopped)
            if ended:
                ends.append(ended - stopped)
            print(f"stop {i + 1}: plinkex ended after {ended - stopped if ended else float('nan'):.1f} s,"
                  f" served again after {stops[-1]:.1f} s", flush=True)
        print(f"session killed -> page served again: median {statistics.median(kills):.2f} s,"
              f" max {max(kills):.2f} s over {len(kills)} kills", flush=True)
        if stops:
            print(f"session stopped (SIGSTOP) -> plinkex ended: median {statistics.median(ends):.1f} s,"
                  f" max {max(ends):.1f} s; -> page served again: median {statistics.median(stops):.1f} s,"
                  f" max {max(stops):.1f} s over {len(stops)} stops", flush=True)
        s.exit_clean()
    except Failure as failure:
        print("FAILED:", failure, flush=True)
        return 1
    finally:
        s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
