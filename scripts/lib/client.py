"""What the measuring scripts share: mullwick on PipeWire, driven through the Python client
module in clients/python, as a controlling application drives it."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "clients", "python"))
from mullwick import Mullwick  # noqa: E402  (found through the path above)


def start(binary):
    """mullwick on PipeWire, once it said "ready"; its diagnostics are dropped."""
    return Mullwick(binary, env=dict(os.environ, MULLWICK_AUDIO="pipewire"),
                    stderr=subprocess.DEVNULL)


def until(mullwick, start_of_line, seconds=30):
    """Reads lines until one starts with `start_of_line`; the time it came. Raises when none
    does within `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        line = mullwick.read_line(max(deadline - time.monotonic(), 0.0))
        if line is None:
            raise RuntimeError(f"no {start_of_line!r} from mullwick within {seconds} s")
        if line.startswith(start_of_line):
            return time.monotonic()
