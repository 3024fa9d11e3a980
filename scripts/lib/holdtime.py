"""Times "hold" to "holding" in a private PipeWire session: cold (the takeover of the last
release already gone) and warm (right after a release), the median of ROUNDS each. Run by
scripts/pipewire-holdtime.sh."""

import statistics
import sys
import time

from client import start, until


def main():
    binary, rounds, cold_wait = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    mullwick = start(binary)

    def hold():
        mullwick.send("hold")
        sent = time.monotonic()
        return (until(mullwick, "holding") - sent) * 1000

    def release():
        mullwick.send("release")
        until(mullwick, "released")

    times = {"cold": [], "warm": []}
    for _ in range(rounds):
        time.sleep(cold_wait)
        times["cold"].append(hold())
        time.sleep(0.5)
        release()
        times["warm"].append(hold())
        time.sleep(0.5)
        release()
    mullwick.quit()
    for kind, ms in times.items():
        print(f"{kind} hold to holding: median {statistics.median(ms):.0f} ms, "
              f"range {min(ms):.0f}-{max(ms):.0f} ms over {len(ms)}")


if __name__ == "__main__":
    sys.exit(main())
