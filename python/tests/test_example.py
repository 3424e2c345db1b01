"""The Python example program, run as a user runs it: it gives up on a
server that does not answer within its reconnect window and says what to
check, and without --server it starts the stand-in of the build folder
itself. Its command-line checks are covered by
tests/apps/example_usage_check.sh, which needs no module."""

import os
import pathlib
import socket
import subprocess
import sys
import time

from conftest import REPO, stand_in_binary

EXAMPLE = REPO / "examples" / "stream_reads.py"


def run_example(arguments, tmp_path, timeout):
    environment = dict(os.environ)
    # The stand-in the example starts comes from the build folder the tests use.
    environment["STAND_IN_SERVER"] = str(stand_in_binary())
    # The example's temporary folder goes where the test can see what is left.
    environment["TMPDIR"] = str(tmp_path)
    return subprocess.run([sys.executable, str(EXAMPLE), "--output", str(tmp_path / "out")] + arguments,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout, env=environment)


def unused_local_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_unreachable_server_ends_within_the_window_with_a_hint(tmp_path):
    port = unused_local_port()
    started = time.monotonic()
    # Window 2 s plus one attempt of four 250 ms polls; the time-out is the
    # margin for a loaded machine, far below the library's 300 s default.
    run = run_example(["--server", "127.0.0.1:%d" % port, "--reads", "3", "--reconnect-timeout", "2",
                       "--query-timeout", "250"], tmp_path, timeout=60)
    assert run.returncode == 1, run.stderr
    assert time.monotonic() - started < 30
    assert "giving up after about 3 s without an answer" in run.stdout
    assert ("could not connect to 127.0.0.1:%d: timed_out. No basecall server answered within about 3 s. "
            "Check that the server is running" % port) in run.stderr


def test_without_server_the_example_starts_and_stops_the_stand_in(tmp_path):
    run = run_example(["--reads", "20", "--threads", "2"], tmp_path, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "started the stand-in server on ipc://" in run.stdout
    fastq = (tmp_path / "out" / "reads.fastq").read_text().splitlines()
    assert len(fastq) == 4 * 20
    sam = (tmp_path / "out" / "reads.sam").read_text()
    assert "@SQ" in sam, "the stand-in was given a reference to align against"
    # The stand-in was stopped, and its folder with the socket removed.
    assert not [pid for pid in os.listdir("/proc") if pid.isdigit() and started_here(pid, tmp_path)]
    assert not list(tmp_path.glob("quorvel-stream-reads.*"))


def started_here(pid, tmp_path):
    try:
        return str(tmp_path).encode() in pathlib.Path("/proc", pid, "cmdline").read_bytes()
    except OSError:
        return False
