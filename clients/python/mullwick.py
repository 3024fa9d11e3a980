"""Drive mullwick from a Python application: start it, hold the meeting programs, duck and
restore them, let them go.

    from mullwick import Mullwick

    with Mullwick(args=["--only", "zoom"]) as mullwick:
        outcome = mullwick.hold()          # HoldOutcome(kind="holding", names=["zoom.us"], ...)
        mullwick.duck(0.25)
        ...                                # speak
        mullwick.restore()
        mullwick.release()
    # leaving the block sends quit and waits for mullwick to end

Standard library only. Every read and every write has a deadline (`timeout`, in seconds); a
call that runs out of it raises NotAnswering, one whose mullwick has ended raises Exited, and a
mullwick that cannot be started raises NotFound. Notices (an output device changed, a rebuilt
takeover, a failed try) may come at any time: each one read is handed to `on_notice` and kept in
the state attributes, and never taken for the answer to another command.
"""
from __future__ import annotations

import os
import selectors
import shutil
import subprocess
import time
from dataclasses import dataclass, field
from typing import IO, Any, Callable, List, Mapping, Optional, Sequence, Union

__all__ = ["Mullwick", "HoldOutcome", "Status", "MullwickError", "NotFound", "Exited",
           "NotAnswering"]


class MullwickError(Exception):
    """Anything that keeps mullwick from answering."""


class NotFound(MullwickError):
    """The mullwick program is missing or cannot be run."""


class Exited(MullwickError):
    """mullwick ended (or closed its output) while it was needed."""

    def __init__(self, message: str, returncode: Optional[int]) -> None:
        super().__init__(message)
        self.returncode = returncode


class NotAnswering(MullwickError, TimeoutError):
    """mullwick did not take a command or answer it within the deadline."""


@dataclass
class HoldOutcome:
    """What a hold came to: "holding" (names), "waiting" (no meeting program plays yet;
    mullwick takes one over by itself when it starts) or "cannot" (reason; it tries again by
    itself, but for "not-allowed")."""
    kind: str
    names: List[str] = field(default_factory=list)
    reason: str = ""


@dataclass
class Status:
    """One status line, read into its parts."""
    state: str            # "idle", "waiting" or "holding"
    held: int             # processes held (0 unless holding)
    gain: float
    wanted: float
    lowest: float
    peak_in: float
    peak_out: float
    output: str           # the default output device's name, or "?"
    line: str             # the line as it came


def parse_status(line: str) -> Status:
    """Reads "status STATE, gain G (wanted T), lowest L, peak in PI, peak out PO, output DEVICE"."""
    body = line[len("status "):]
    state_text, rest = body.split(", gain ", 1)
    gain, rest = rest.split(" (wanted ", 1)
    wanted, rest = rest.split("), lowest ", 1)
    lowest, rest = rest.split(", peak in ", 1)
    peak_in, rest = rest.split(", peak out ", 1)
    peak_out, output = rest.split(", output ", 1)
    state, _, count = state_text.partition(" ")
    return Status(state, int(count) if count else 0, float(gain), float(wanted), float(lowest),
                  float(peak_in), float(peak_out), output, line)


NOTICE_STARTS = ("holding ", "cannot ", "output ")
NOTICES = ("waiting", "released")


class Mullwick:
    """mullwick as a child process, spoken to one line at a time. Starts it and waits for
    "ready"; raises NotFound, Exited or NotAnswering when that does not come. Its standard error
    (diagnostics, one line each) goes where `stderr` says: by default, to ours. Calls are made
    one at a time, from one thread."""

    def __init__(self, program: str = "mullwick", args: Sequence[str] = (), *,
                 env: Optional[Mapping[str, str]] = None, timeout: float = 5.0,
                 start_timeout: float = 10.0,
                 on_notice: Optional[Callable[[str], None]] = None,
                 stderr: Optional[Union[int, IO[Any]]] = None) -> None:
        self.timeout = timeout
        self.on_notice = on_notice
        # What the notices read so far say.
        self.holding: List[str] = []    # names of the programs held now; empty when none
        self.output: Optional[str] = None
        self.last_cannot: Optional[str] = None
        self._pending = b""
        self._ended = False
        self._status_sent = 0
        self._status_seen = 0
        path = program if os.sep in program else shutil.which(program)
        if path is None:
            raise NotFound(f"no {program!r} on the PATH")
        try:
            self.process = subprocess.Popen([path, *args], stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE, stderr=stderr, bufsize=0,
                                            env=None if env is None else dict(env))
        except OSError as error:
            raise NotFound(f"cannot run {path!r}: {error.strerror}") from error
        assert self.process.stdin is not None and self.process.stdout is not None
        self._in = self.process.stdin.fileno()
        self._out = self.process.stdout.fileno()
        os.set_blocking(self._in, False)
        os.set_blocking(self._out, False)
        try:
            self._wait_for(lambda text: text == "ready", start_timeout, "ready")
        except MullwickError:
            self.kill()
            raise

    # --- commands ---

    def hold(self, timeout: Optional[float] = None) -> HoldOutcome:
        """Takes over the meeting programs; returns what came of it. A hold while holding gets
        no answer of its own, so a status line follows every hold: whatever answer precedes it
        belongs to this hold, and none means the takeover running already stands."""
        deadline = self._deadline(timeout)
        self.send("hold", deadline)
        answers: List[str] = []
        status = self._status(deadline, answers)
        for line in reversed(answers):
            if line == "waiting":
                return HoldOutcome("waiting")
            if line.startswith("cannot "):
                return HoldOutcome("cannot", reason=line[len("cannot "):])
            if line.startswith("holding "):
                return HoldOutcome("holding", names=self.holding[:])
        if status.state == "holding":
            return HoldOutcome("holding", names=self.holding[:])
        return HoldOutcome("waiting")

    def duck(self, level: float = 0.25, timeout: Optional[float] = None) -> None:
        """Falls to `level` (a linear gain, 0 ... 1) in one second. Not answered."""
        self.send(f"duck {float(level)!r}", self._deadline(timeout))

    def restore(self, timeout: Optional[float] = None) -> None:
        """Rises back to full gain in 1.5 seconds. Not answered."""
        self.send("restore", self._deadline(timeout))

    def status(self, timeout: Optional[float] = None) -> Status:
        """The status line, read into its parts; restarts mullwick's meter window."""
        return self._status(self._deadline(timeout), [])

    def release(self, timeout: Optional[float] = None) -> bool:
        """Gives the programs back; waits for "released" when a takeover ran. True when one
        did."""
        deadline = self._deadline(timeout)
        self.send("release", deadline)
        # Answered before the programs go back (0.08 s after the release).
        if self._status(deadline, []).state != "holding":
            return False
        self._wait_for(lambda text: text == "released", deadline - time.monotonic(), "released")
        return True

    def quit(self, timeout: Optional[float] = None) -> int:
        """Gives the programs back and waits for mullwick to end; its exit status."""
        deadline = self._deadline(timeout)
        if self.process.poll() is None and not self._ended:
            try:
                self.send("quit", deadline)
            except Exited:
                pass
        # Reads on while it ends: a client that stopped reading would hold it up for 0.2 s.
        while not self._ended and self._line(deadline - time.monotonic()) is not None:
            pass
        try:
            return self.process.wait(max(deadline - time.monotonic(), 0.0))
        except subprocess.TimeoutExpired as error:
            raise NotAnswering("mullwick did not end after quit") from error

    def kill(self) -> None:
        """Ends mullwick at once (its guardian gives the programs back)."""
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self._close_pipes()

    def __enter__(self) -> "Mullwick":
        return self

    def __exit__(self, *exception: object) -> None:
        try:
            self.quit()
        except MullwickError:
            self.kill()
        finally:
            self._close_pipes()

    # --- lines ---

    def send(self, command: str, deadline: Optional[float] = None) -> None:
        """Writes one command line, by the deadline (time.monotonic()); raises NotAnswering when
        mullwick takes none of it in time, Exited when it is gone."""
        if "\n" in command or "\r" in command:
            raise ValueError("a command is one line")
        if deadline is None:
            deadline = self._deadline(None)
        data = (command + "\n").encode()
        with selectors.DefaultSelector() as selector:
            selector.register(self._in, selectors.EVENT_WRITE)
            while data:
                left = deadline - time.monotonic()
                if left <= 0 or not selector.select(left):
                    raise NotAnswering(f"mullwick did not take {command!r} in time")
                try:
                    data = data[os.write(self._in, data):]
                except BlockingIOError:
                    continue
                except (BrokenPipeError, ValueError) as error:
                    raise self._exited(f"mullwick ended before it took {command!r}") from error
        if command == "status":
            self._status_sent += 1

    def read_line(self, timeout: Optional[float] = None) -> Optional[str]:
        """The next line mullwick writes, or None when none comes in time. Raises Exited once
        its output has ended."""
        line = self._line(self.timeout if timeout is None else timeout)
        if line is None and self._ended:
            raise self._exited("mullwick ended")
        return line

    def _deadline(self, timeout: Optional[float]) -> float:
        return time.monotonic() + (self.timeout if timeout is None else timeout)

    def _status(self, deadline: float, before: List[str]) -> Status:
        """Sends status and reads up to its own answer (a status that an earlier call gave up
        on is passed over); the lines before it go to `before`."""
        self.send("status", deadline)
        mine = self._status_sent
        while True:
            text = self._wait_for(lambda line: True, deadline - time.monotonic(), "status")
            if not text.startswith("status "):
                before.append(text)
                continue
            self._status_seen += 1
            if self._status_seen == mine:
                return parse_status(text)

    def _wait_for(self, accept: Callable[[str], bool], timeout: float, what: str) -> str:
        deadline = time.monotonic() + timeout
        while True:
            text = self._line(deadline - time.monotonic())
            if text is None:
                if self._ended:
                    raise self._exited(f"mullwick ended before {what!r}")
                raise NotAnswering(f"no {what!r} from mullwick in time")
            if accept(text):
                return text

    def _line(self, timeout: float) -> Optional[str]:
        deadline = time.monotonic() + timeout
        with selectors.DefaultSelector() as selector:
            selector.register(self._out, selectors.EVENT_READ)
            while b"\n" not in self._pending:
                left = deadline - time.monotonic()
                if self._ended or left <= 0 or not selector.select(left):
                    return None
                try:
                    chunk = os.read(self._out, 65536)
                except BlockingIOError:
                    continue
                if not chunk:
                    self._ended = True
                self._pending += chunk
        raw, self._pending = self._pending.split(b"\n", 1)
        text = raw.decode("utf-8", "replace")
        self._note(text)
        return text

    def _note(self, text: str) -> None:
        if text.startswith("holding "):
            self.holding = text[len("holding "):].split(", ")
        elif text in ("released", "waiting"):
            self.holding = []
        elif text.startswith("cannot "):
            self.holding = []
            self.last_cannot = text[len("cannot "):]
        elif text.startswith("output "):
            self.output = text[len("output "):]
        else:
            return
        if self.on_notice is not None:
            self.on_notice(text)

    def _exited(self, message: str) -> Exited:
        try:
            code: Optional[int] = self.process.wait(2.0)
        except subprocess.TimeoutExpired:
            code = None
        if code is not None:
            message += f" (exit status {code})"
        return Exited(message, code)

    def _close_pipes(self) -> None:
        for pipe in (self.process.stdin, self.process.stdout):
            if pipe is not None and not pipe.closed:
                try:
                    pipe.close()
                except OSError:
                    pass
