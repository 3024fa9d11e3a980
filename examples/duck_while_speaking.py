#!/usr/bin/env python3
"""A controlling application in a few lines: start mullwick, hold the meeting programs, duck them
while we "speak", bring them back and let them go.

    python3 examples/duck_while_speaking.py [--mullwick PATH] [--speak SECONDS] [-- MULLWICK-ARGS]

mullwick is taken from --mullwick, else $MULLWICK, else the PATH. Arguments after "--" go to
mullwick (for example "-- --only chromium"). Standard library only (Python 3 from Debian).

Every reply is read with a deadline and nothing here ever waits without one: mullwick's output is
read without blocking, and a command is written only when its pipe has room. Notices ("output",
"holding" after a rebuild, "cannot") may come at any time, so a reply is looked for among the
lines that arrive, never assumed to be the next one.
"""
import argparse
import os
import selectors
import shutil
import subprocess
import sys
import time


class Mullwick:
    """mullwick as a child process, spoken to one line at a time."""

    def __init__(self, program, arguments):
        self.process = subprocess.Popen([program, *arguments], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, bufsize=0)
        os.set_blocking(self.process.stdout.fileno(), False)
        os.set_blocking(self.process.stdin.fileno(), False)
        self.pending = b""
        self.ended = False

    def send(self, command, timeout=5.0):
        """Writes one command line; raises TimeoutError when mullwick takes none of it in time."""
        data = (command + "\n").encode()
        deadline = time.monotonic() + timeout
        with selectors.DefaultSelector() as selector:
            selector.register(self.process.stdin, selectors.EVENT_WRITE)
            while data:
                left = deadline - time.monotonic()
                if left <= 0 or not selector.select(left):
                    raise TimeoutError(f"mullwick did not take {command!r}")
                try:
                    data = data[os.write(self.process.stdin.fileno(), data):]
                except BlockingIOError:
                    continue
        print(f"> {command}")

    def line(self, timeout):
        """The next line mullwick writes, or None when none comes in time or its output ended."""
        deadline = time.monotonic() + timeout
        with selectors.DefaultSelector() as selector:
            selector.register(self.process.stdout, selectors.EVENT_READ)
            while b"\n" not in self.pending:
                left = deadline - time.monotonic()
                if self.ended or left <= 0 or not selector.select(left):
                    return None
                try:
                    chunk = os.read(self.process.stdout.fileno(), 65536)
                except BlockingIOError:
                    continue
                if not chunk:
                    self.ended = True
                self.pending += chunk
        raw, self.pending = self.pending.split(b"\n", 1)
        text = raw.decode("utf-8", "replace")
        print(f"< {text}")
        return text

    def wait_for(self, accept, timeout):
        """The first line for which accept(line) is true, reading every line before it; None
        when none comes in time."""
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            text = self.line(left)
            if text is None:
                return None
            if accept(text):
                return text
        return None

    def read_for(self, seconds):
        """Reads (and shows) whatever mullwick says for this long: the notices between commands."""
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            if self.line(left) is None and self.ended:
                return

    def finish(self, timeout=10.0):
        """Sends quit and waits for the exit; ends the process if it does not go in time."""
        try:
            self.send("quit")
        except (TimeoutError, BrokenPipeError):
            pass
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()


def speak(seconds):
    """Stands for the application's own speech: a text-to-speech call, a recorded cue."""
    print(f"(speaking for {seconds} s)")
    time.sleep(seconds)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mullwick", default=os.environ.get("MULLWICK") or shutil.which("mullwick"))
    parser.add_argument("--speak", type=float, default=2.0, help="seconds of speech")
    parser.add_argument("rest", nargs="*", help="arguments for mullwick, after --")
    options = parser.parse_args()
    if not options.mullwick:
        sys.exit("no mullwick: pass --mullwick PATH or set MULLWICK")

    mullwick = Mullwick(options.mullwick, options.rest)
    try:
        if mullwick.wait_for(lambda text: text == "ready", 10.0) is None:
            sys.exit("mullwick did not say ready")

        mullwick.send("hold")
        answer = mullwick.wait_for(
            lambda text: text.startswith(("holding ", "cannot ")) or text == "waiting", 10.0)
        if answer is None:
            sys.exit("no answer to hold")
        if answer == "waiting":
            print("no meeting program plays now; mullwick takes it over when one starts")
        elif answer.startswith("cannot "):
            print("mullwick cannot take the programs over now; it tries again by itself")

        # Duck, and speak once the fall (one second) has mostly happened.
        mullwick.send("duck 0.25")
        mullwick.read_for(0.5)
        speak(options.speak)
        mullwick.send("status")
        mullwick.wait_for(lambda text: text.startswith("status "), 5.0)

        # Bring the meeting back (a rise of 1.5 seconds), then let the programs go.
        mullwick.send("restore")
        mullwick.read_for(1.6)
        mullwick.send("release")
        if answer.startswith("holding "):
            if mullwick.wait_for(lambda text: text == "released", 5.0) is None:
                sys.exit("no released after release")
    finally:
        status = mullwick.finish()
    print(f"mullwick exited with status {status}")
    return 0 if status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
