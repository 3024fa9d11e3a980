#!/usr/bin/env python3
"""A controlling application in a few lines: start mullwick, hold the meeting programs, duck them
while we "speak", bring them back and let them go.

    python3 examples/duck_while_speaking.py [--mullwick PATH] [--speak SECONDS] [-- MULLWICK-ARGS]

mullwick is taken from --mullwick, else $MULLWICK, else the PATH. Arguments after "--" go to
mullwick (for example "-- --only chromium"). It speaks through the client module
clients/python/mullwick.py (standard library only), which puts a deadline on every read and write
and tells notices apart from answers.
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "clients", "python"))
from mullwick import Mullwick, MullwickError  # noqa: E402  (found through the path above)


def speak(seconds):
    """Stands for the application's own speech: a text-to-speech call, a recorded cue."""
    print(f"(speaking for {seconds} s)")
    time.sleep(seconds)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mullwick", default=os.environ.get("MULLWICK") or "mullwick")
    parser.add_argument("--speak", type=float, default=2.0, help="seconds of speech")
    parser.add_argument("rest", nargs="*", help="arguments for mullwick, after --")
    options = parser.parse_args()

    def said(line):
        print(f"< {line}")

    try:
        with Mullwick(options.mullwick, options.rest, on_notice=said) as mullwick:
            print("> hold")
            outcome = mullwick.hold()
            if outcome.kind == "waiting":
                print("no meeting program plays now; mullwick takes it over when one starts")
            elif outcome.kind == "cannot":
                print("mullwick cannot take the programs over now; it tries again by itself")

            # Duck, and speak once the fall (one second) has mostly happened.
            print("> duck 0.25")
            mullwick.duck(0.25)
            time.sleep(0.5)
            speak(options.speak)
            said(mullwick.status().line)

            # Bring the meeting back (a rise of 1.5 seconds), then let the programs go.
            print("> restore")
            mullwick.restore()
            time.sleep(1.6)
            print("> release")
            mullwick.release()
            print("> quit")
            status = mullwick.quit()
    except MullwickError as error:
        print(f"mullwick: {error}", file=sys.stderr)
        return 1
    print(f"mullwick exited with status {status}")
    return 0 if status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
