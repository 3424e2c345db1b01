"""The Python example program, run as a user runs it: it gives up on a
server that does not answer when it said it would and says what to check,
without --server it starts the stand-in of the build folder itself, and
SIGINT or SIGTERM stops it soon and cleanly. Its command-line checks and the
refusal of an output folder another run writes into are covered by
tests/apps/example_usage_check.sh and example_stop_check.sh."""

import os
import pathlib
import re
import signal
import socket
import subprocess
import sys
import time

import pytest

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


def test_unreachable_server_ends_when_it_said_with_a_hint(tmp_path):
    port = unused_local_port()
    started = time.monotonic()
    # Attempts of four 500 ms polls: the second ends at 4 s, after the 3 s
    # window. Never sooner; later only by the margin for a loaded machine.
    run = run_example(["--server", "127.0.0.1:%d" % port, "--reads", "3", "--reconnect-timeout", "3",
                       "--query-timeout", "500"], tmp_path, timeout=60)
    elapsed = time.monotonic() - started
    assert run.returncode == 1, run.stderr
    assert 3.9 < elapsed < 14
    assert "giving up after about 4 s without an answer" in run.stdout
    assert ("could not connect to 127.0.0.1:%d: timed_out. No basecall server answered within about 4 s. "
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


# A stop while reads stream: Ctrl-C at a terminal signals the whole process
# group (the stand-in the example started included, were it in the group);
# kill signals the example alone. A stop while it waits for a server that does
# not answer ends it at once, with nothing to write.
@pytest.mark.parametrize("stop, to_group, server", [
    (signal.SIGINT, True, "stand-in"),
    (signal.SIGTERM, False, "stand-in"),
    (signal.SIGINT, True, "silent"),
    (signal.SIGTERM, False, "silent"),
])
def test_a_stop_signal_ends_the_run_soon_with_what_came_back(tmp_path, stop, to_group, server):
    environment = dict(os.environ, STAND_IN_SERVER=str(stand_in_binary()), TMPDIR=str(tmp_path))
    arguments = ["--reads", "1000000", "--output", str(tmp_path / "out")]
    if server == "silent":
        arguments += ["--server", "127.0.0.1:%d" % unused_local_port()]
    out, err = tmp_path / "run.out", tmp_path / "run.err"
    with open(out, "w") as stdout, open(err, "w") as stderr:
        process = subprocess.Popen([sys.executable, str(EXAMPLE)] + arguments, stdin=subprocess.DEVNULL,
                                   stdout=stdout, stderr=stderr, env=environment, start_new_session=True)
    try:
        # Streaming, or connecting to the silent server.
        ready = re.compile(r"received [1-9]" if server == "stand-in" else r"^connecting to", re.M)
        watched = err if server == "stand-in" else out
        deadline = time.monotonic() + 120
        while not ready.search(watched.read_text()):
            assert process.poll() is None, out.read_text() + err.read_text()
            assert time.monotonic() < deadline, "the run did not get going"
            time.sleep(0.05)
        signalled = time.monotonic()
        if to_group:
            os.killpg(process.pid, stop)
        else:
            process.send_signal(stop)
        # A stopped run waits 5 s at most for the reads it sent; the rest is
        # the margin for a loaded machine.
        code = process.wait(60)
        took = time.monotonic() - signalled
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    said = out.read_text() + err.read_text()
    assert code == 128 + stop, said
    assert took < (15 if server == "stand-in" else 5), said
    for wrong in ("Traceback", "KeyboardInterrupt", "Timeout", "timed_out", "Connection error"):
        assert wrong not in said
    if server == "stand-in":
        assert "stopped by %s after" % stop.name in said
        fastq = (tmp_path / "out" / "reads.fastq").read_text().splitlines()
        assert fastq and len(fastq) % 4 == 0
        assert all(len(sequence) == len(qualities) for sequence, qualities in zip(fastq[1::4], fastq[3::4]))
        assert "called / uncalled: %d / " % (len(fastq) // 4) in said
    else:
        assert "stopped by %s before any read was sent" % stop.name in said
    # The stand-in it started has stopped, and its folder with the socket is gone.
    assert not [pid for pid in os.listdir("/proc") if pid.isdigit() and started_here(pid, tmp_path)]
    assert not list(tmp_path.glob("quorvel-stream-reads.*"))
