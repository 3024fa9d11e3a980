#!/usr/bin/env python3
"""Runs examples/duck_while_speaking.py against mullwick on the simulator's built-in world (two
meeting programs play) and checks its transcript: held, ducked to 0.25 while it spoke, released,
and mullwick gone with status 0; then once more with nothing to hold, where the client must not
wait for a "released" that never comes; and with no mullwick at the path given, where it says so
in a line and exits with status 1.

    example_client_test.py EXAMPLE MULLWICK
"""
import os
import re
import subprocess
import sys


def run(example, mullwick, *mullwick_arguments):
    env = dict(os.environ, MULLWICK_AUDIO="sim")
    env.pop("MULLWICK_SIM_WORLD", None)
    # Generous: the example's own deadlines are what must hold, not the machine's speed.
    result = subprocess.run([sys.executable, example, "--mullwick", mullwick, "--speak", "1",
                             "--", *mullwick_arguments],
                            capture_output=True, text=True, timeout=120, env=env)
    print(result.stdout, result.stderr, sep="")
    return result


def expect(condition, what, problems):
    if not condition:
        problems.append(what)


def main():
    example, mullwick = sys.argv[1:3]
    problems = []

    held = run(example, mullwick)
    lines = held.stdout.splitlines()
    expect(held.returncode == 0, f"exit status {held.returncode} with programs to hold", problems)
    expect("< holding zoom.us, Google Chrome" in lines, "no holding notice", problems)
    expect(any(re.match(r"< status holding 2, gain 0\.25 \(wanted 0\.25\)", line) for line in lines),
           "no status at gain 0.25 while speaking", problems)
    order = [line for line in lines if line in ("> duck 0.25", "> restore", "> release",
                                                "< released", "> quit")]
    expect(order == ["> duck 0.25", "> restore", "> release", "< released", "> quit"],
           f"commands and replies out of order: {order}", problems)
    expect("mullwick exited with status 0" in lines, "mullwick did not exit with 0", problems)

    idle = run(example, mullwick, "--only", "nothing-plays-this")
    lines = idle.stdout.splitlines()
    expect(idle.returncode == 0, f"exit status {idle.returncode} with nothing to hold", problems)
    expect("< waiting" in lines and "< released" not in lines, "not a plain wait", problems)
    expect("mullwick exited with status 0" in lines, "mullwick did not exit with 0 (idle)", problems)

    missing = run(example, "/nonexistent/mullwick")
    expect(missing.returncode == 1, f"exit status {missing.returncode} with no mullwick", problems)
    expect("Traceback" not in missing.stderr and missing.stderr.startswith("mullwick: "),
           "no plain message for a missing mullwick", problems)

    for problem in problems:
        print("FAILED:", problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
