#!/usr/bin/env python3
"""The Python client module (clients/python/mullwick.py) against mullwick on the simulator's
built-in world: zoom.us and Google Chrome are meeting programs, Music is not.

    python_client_test.py CLIENT_DIR MULLWICK
"""
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

CLIENT_DIR, MULLWICK = sys.argv[1], sys.argv[2]
sys.path.insert(0, CLIENT_DIR)

import mullwick  # noqa: E402  (found through CLIENT_DIR)

SIM = {**os.environ, "MULLWICK_AUDIO": "sim"}
SIM.pop("MULLWICK_SIM_WORLD", None)
# Deadlines for what must come: generous, as a sanitizer build on a busy machine may be slow.
EVENT = 60.0


def stop(pid):
    """Stops the process and waits until every thread of it has stopped: a signal takes effect
    in each thread a moment after kill returns."""
    os.kill(pid, signal.SIGSTOP)
    deadline = time.monotonic() + EVENT
    while time.monotonic() < deadline:
        states = []
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{task}/stat") as stat:
                    states.append(stat.read().rpartition(")")[2].split()[0])
            except FileNotFoundError:
                continue
        if states and all(state in "tT" for state in states):
            return
        time.sleep(0.01)
    raise AssertionError(f"process {pid} did not stop")


def start(*args, **options):
    return mullwick.Mullwick(MULLWICK, args, env=SIM, timeout=EVENT, start_timeout=EVENT,
                             **options)


class Commands(unittest.TestCase):
    def test_hold_duck_restore_release_quit(self):
        notices = []
        with start(on_notice=notices.append) as m:
            outcome = m.hold()
            self.assertEqual(outcome, mullwick.HoldOutcome("holding", ["zoom.us", "Google Chrome"]))
            self.assertEqual(m.holding, ["zoom.us", "Google Chrome"])
            # A second hold while holding gets no answer of its own: the takeover stands.
            self.assertEqual(m.hold().kind, "holding")
            m.duck(0.3)
            status = m.status()
            self.assertEqual((status.state, status.held, status.wanted), ("holding", 2, 0.3))
            self.assertEqual(status.output, "Speakers")
            m.restore()
            self.assertEqual(m.status().wanted, 1.0)
            self.assertTrue(m.release())
            self.assertEqual(m.holding, [])
            self.assertEqual(m.status().state, "idle")
            self.assertFalse(m.release(), "nothing ran, so no released to wait for")
            self.assertEqual(m.quit(), 0)
        self.assertIn("holding zoom.us, Google Chrome", notices)
        self.assertIn("released", notices)

    def test_a_hold_with_nothing_to_take_waits_and_says_so_again(self):
        with start("--only", "nothing-plays-this") as m:
            self.assertEqual(m.hold(), mullwick.HoldOutcome("waiting"))
            self.assertEqual(m.hold(), mullwick.HoldOutcome("waiting"))
            self.assertFalse(m.release())
        self.assertEqual(m.process.returncode, 0)

    def test_a_slow_reader_gets_every_reply_whole_and_in_order(self):
        with start() as m:
            for _ in range(3000):
                m.send("status")
            lines = []
            while len(lines) < 3000:
                line = m.read_line(EVENT)
                self.assertIsNotNone(line, f"only {len(lines)} replies came")
                lines.append(line)
                if len(lines) % 50 == 0:
                    time.sleep(0.01)
            for line in lines:
                self.assertEqual(mullwick.parse_status(line).state, "idle", line)


class NonBlockingOutput(unittest.TestCase):
    def test_a_pipe_non_blocking_at_both_ends_loses_nothing(self):
        # A parent may make its pipe with O_NONBLOCK on both ends; mullwick's end then answers
        # a full pipe with EAGAIN, which must be a wait and not a lost reply.
        read_end, write_end = os.pipe2(os.O_NONBLOCK)
        long_word = "x" * 100_000
        commands = ["status"] * 1500 + [long_word] + ["status"] * 1500
        process = subprocess.Popen([MULLWICK], stdin=subprocess.PIPE, stdout=write_end, env=SIM)
        os.close(write_end)
        try:
            process.stdin.write(("\n".join(commands) + "\n").encode())
            process.stdin.flush()
            # Everything is read before the end of input: at its end mullwick waits only a
            # moment for a client that has not taken its replies.
            data = b""
            deadline = time.monotonic() + EVENT
            while data.count(b"\n") < 1 + len(commands) and time.monotonic() < deadline:
                try:
                    chunk = os.read(read_end, 4096)
                except BlockingIOError:
                    time.sleep(0.001)
                    continue
                if not chunk:
                    break
                data += chunk
                time.sleep(0.0005)  # a slow reader
            process.stdin.close()
            self.assertEqual(process.wait(EVENT), 0)
        finally:
            os.close(read_end)
            if process.poll() is None:
                process.kill()
        lines = data.decode().split("\n")
        self.assertEqual(lines[-1], "", "the last reply lacks its line feed")
        self.assertEqual(lines[0], "ready")
        replies = lines[1:-1]
        self.assertEqual(len(replies), 3001)
        self.assertEqual(replies[1500], "unknown " + long_word)
        for reply in replies[:1500] + replies[1501:]:
            self.assertTrue(reply.startswith("status idle, "), reply[:80])


class Failures(unittest.TestCase):
    def test_a_missing_program_is_not_found(self):
        for program in ("/nonexistent/mullwick", "no-such-mullwick-program"):
            with self.subTest(program=program):
                with self.assertRaises(mullwick.NotFound):
                    mullwick.Mullwick(program, env=SIM)

    def test_a_mullwick_that_cannot_start_has_exited(self):
        with self.assertRaises(mullwick.Exited) as caught:
            start("--only", stderr=subprocess.DEVNULL)  # the reason is not under test
        self.assertEqual(caught.exception.returncode, 2)

    def test_a_mullwick_that_dies_mid_call_has_exited(self):
        m = start()
        m.hold()
        # Stopped, it cannot answer; killed while the call waits, it never will.
        stop(m.process.pid)
        killer = threading.Timer(0.5, os.kill, (m.process.pid, signal.SIGKILL))
        killer.start()
        try:
            with self.assertRaises(mullwick.Exited) as caught:
                m.status(timeout=EVENT)
            self.assertEqual(caught.exception.returncode, -signal.SIGKILL)
            with self.assertRaises(mullwick.Exited):
                m.duck(0.5)
        finally:
            killer.join()
            m.kill()

    def test_a_mullwick_that_does_not_answer_in_time_and_then_does(self):
        with start() as m:
            stop(m.process.pid)
            try:
                with self.assertRaises(mullwick.NotAnswering):
                    m.status(timeout=0.5)
            finally:
                os.kill(m.process.pid, signal.SIGCONT)
            # The late answer to the call that gave up is not taken for this one's.
            m.duck(0.5)
            self.assertEqual(m.status().wanted, 0.5)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
