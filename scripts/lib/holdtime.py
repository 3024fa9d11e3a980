"""Times "hold" to "holding" in a private PipeWire session: cold (the takeover of the last
release already gone) and warm (right after a release), the median of ROUNDS each. Run by
scripts/pipewire-holdtime.sh."""

import os
import select
import statistics
import subprocess
import sys
import time


def main():
    binary, rounds, cold_wait = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    mullwick = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True, bufsize=1,
                                env=dict(os.environ, MULLWICK_AUDIO="pipewire"))

    def expect(start, seconds=30):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if select.select([mullwick.stdout], [], [], 0.1)[0]:
                line = mullwick.stdout.readline()
                if not line:
                    raise RuntimeError("mullwick ended")
                if line.startswith(start):
                    return time.monotonic()
        raise RuntimeError(f"no {start!r} from mullwick")

    def hold():
        mullwick.stdin.write("hold\n")
        mullwick.stdin.flush()
        sent = time.monotonic()
        return (expect("holding") - sent) * 1000

    expect("ready")
    times = {"cold": [], "warm": []}
    for _ in range(rounds):
        time.sleep(cold_wait)
        times["cold"].append(hold())
        time.sleep(0.5)
        mullwick.stdin.write("release\n")
        mullwick.stdin.flush()
        expect("released")
        times["warm"].append(hold())
        time.sleep(0.5)
        mullwick.stdin.write("release\n")
        mullwick.stdin.flush()
        expect("released")
    mullwick.stdin.write("quit\n")
    mullwick.stdin.flush()
    mullwick.wait()
    for kind, ms in times.items():
        print(f"{kind} hold to holding: median {statistics.median(ms):.0f} ms, "
              f"range {min(ms):.0f}-{max(ms):.0f} ms over {len(ms)}")


if __name__ == "__main__":
    sys.exit(main())
