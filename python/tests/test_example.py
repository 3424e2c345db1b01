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


def test_a_check_of_the_output_folder_does_not_turn_the_run_away(tmp_path):
    # scripts/demo takes the folder's lock for a moment to see whether a run
    # writes there; here it is held for longer than such a check takes. A
    # lock held as long as a run's is refused (example_stop_check.sh).
    folder = tmp_path / "out"
    folder.mkdir()
    held = tmp_path / "held"
    checker = subprocess.Popen(["flock", str(folder), "sh", "-c", 'echo held >"$0"; sleep 0.3', str(held)])
    try:
        deadline = time.monotonic() + 30
        while not held.exists() or not held.read_text():
            assert checker.poll() is None and time.monotonic() < deadline, "the check did not take the lock"
            time.sleep(0.01)
        run = run_example(["--reads", "5"], tmp_path, timeout=120)
    finally:
        checker.wait(30)
    assert run.returncode == 0, run.stdout + run.stderr


def started_here(pid, tmp_path):
    try:
        return str(tmp_path).encode() in pathlib.Path("/proc", pid, "cmdline").read_bytes()
    except OSError:
        return False


# A stop signal in every phase of a run. Ctrl-C at a terminal signals the
# whole process group (the stand-in the example started included, were it in
# the group); kill signals the example alone.
#   streaming:  a million reads, through the stand-in the example starts
#   starting:   a stand-in that never says it is ready, nor ends on SIGTERM;
#               ends at once, nothing to write
#   connecting: to a port nothing listens on; ends at once, nothing to write
#   final:      three reads, of which the stand-in returns the first and holds
#               the rest: the run waits for them when the signal comes
#   gone:       the same, with the stand-in frozen once the run waits: the
#               clients are reconnecting, which the library does not cut short
#   statistics: three reads, all returned, and a stand-in that never answers
#               the statistics query at the end (with a long query time-out)
# Bounds, from the signal: a stopped run gives the reads it sent 5 s and the
# end of the connection 2 s more; the rest is the margin for a loaded machine.
# Where the server holds reads, the run must have waited the 5 s for them.
HOLD = "reply kind=GET_FIRST_CALLED_BLOCK with=NONE_PENDING after=1 count=0"
PHASES = {
    # phase: (stand-in options or None for the example's own, extra arguments,
    #         (file, pattern) to wait for in turn, least and most seconds, least FASTQ records)
    "streaming": (None, ["--reads", "1000000"], [("err", r"received [1-9]")], 0, 12, 1),
    "starting": (None, ["--reads", "3"], [("err", r"^never ready$")], 0, 4, 0),
    "connecting": (None, ["--reads", "3"], [("out", r"^connecting to")], 0, 5, 0),
    "final": (["--fault", HOLD], ["--reads", "3"],
              [("err", r"waiting up to 600 s"), ("err", r"received 1")], 4.5, 9, 1),
    "gone": (["--fault", HOLD], ["--reads", "3"],
             [("err", r"waiting up to 600 s"), ("err", r"received 1")], 4.5, 12, 1),
    "statistics": (["--fault", "silent kind=GET_STATISTICS count=0"], ["--reads", "3", "--query-timeout", "60000"],
                   [("out", r"^  output:")], 0, 5, 3),
}


@pytest.mark.parametrize("stop, to_group, phase", [
    (signal.SIGINT, True, "streaming"),
    (signal.SIGTERM, False, "streaming"),
    (signal.SIGINT, True, "starting"),
    (signal.SIGTERM, False, "starting"),
    (signal.SIGINT, True, "connecting"),
    (signal.SIGTERM, False, "connecting"),
    (signal.SIGINT, True, "final"),
    (signal.SIGTERM, False, "gone"),
    (signal.SIGINT, True, "statistics"),
])
def test_a_stop_signal_ends_the_run_soon_with_what_came_back(tmp_path, stand_in_server_factory, stop, to_group,
                                                             phase):
    stand_in_options, arguments, ready, least, most, least_records = PHASES[phase]
    environment = dict(os.environ, STAND_IN_SERVER=str(stand_in_binary()), TMPDIR=str(tmp_path))
    arguments = arguments + ["--output", str(tmp_path / "out")]
    server = None
    if phase == "starting":
        # Its standard error is the example's; its command line names the
        # test's folder, so that it shows if it is left running.
        never_ready = tmp_path / "never_ready"
        never_ready.write_text("#!/usr/bin/python3\nimport signal, sys, time\n"
                               "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                               "print('never ready', file=sys.stderr, flush=True)\ntime.sleep(600)\n")
        never_ready.chmod(0o755)
        environment["STAND_IN_SERVER"] = str(never_ready)
    elif phase == "connecting":
        arguments += ["--server", "127.0.0.1:%d" % unused_local_port()]
    elif stand_in_options is not None:
        server = stand_in_server_factory(arguments=stand_in_options)
        arguments += ["--server", server.endpoint]
    files = {"out": tmp_path / "run.out", "err": tmp_path / "run.err"}
    with open(files["out"], "w") as stdout, open(files["err"], "w") as stderr:
        process = subprocess.Popen([sys.executable, str(EXAMPLE)] + arguments, stdin=subprocess.DEVNULL,
                                   stdout=stdout, stderr=stderr, env=environment, start_new_session=True)
    frozen = False
    try:
        deadline = time.monotonic() + 120
        for name, pattern in ready:
            while not re.search(pattern, files[name].read_text(), re.M):
                assert process.poll() is None, files["out"].read_text() + files["err"].read_text()
                assert time.monotonic() < deadline, "the run did not reach the phase"
                time.sleep(0.05)
        if phase == "gone":
            os.kill(server._process.pid, signal.SIGSTOP)
            frozen = True
        signalled = time.monotonic()
        if to_group:
            os.killpg(process.pid, stop)
        else:
            process.send_signal(stop)
        code = process.wait(60)
        took = time.monotonic() - signalled
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        if frozen:
            os.kill(server._process.pid, signal.SIGCONT)
    said = files["out"].read_text() + files["err"].read_text()
    assert code == 128 + stop, said
    assert least <= took < most, said
    for wrong in ("Traceback", "KeyboardInterrupt") + (() if phase == "gone" else ("Timeout", "timed_out",
                                                                                     "Connection error")):
        assert wrong not in said
    if phase in ("starting", "connecting"):
        assert "stopped by %s before any read was sent" % stop.name in said
        assert "did not start" not in said
    else:
        assert "stopped by %s after" % stop.name in said
        fastq = (tmp_path / "out" / "reads.fastq").read_text()
        lines = fastq.splitlines()
        assert fastq.endswith("\n") and len(lines) >= 4 * least_records and len(lines) % 4 == 0, fastq
        assert all(header.startswith("@") and separator == "+" and len(sequence) == len(qualities)
                   for header, sequence, separator, qualities in zip(*[iter(lines)] * 4))
        assert "called / uncalled: %d / " % (len(lines) // 4) in said
        sam = (tmp_path / "out" / "reads.sam").read_text()
        assert sam.startswith("@HD") and sam.endswith("\n")
        records = [line.split("\t") for line in sam.splitlines() if not line.startswith("@")]
        assert all(len(fields) >= 11 for fields in records)
        if phase == "streaming":
            # Aligned against the reference the example gives its own stand-in.
            assert sum(1 for fields in records if int(fields[1]) & 0x900 == 0) == len(lines) // 4
        if phase == "gone":
            assert "the connection did not end within 2 s; ending without it" in said
    # The stand-in it started has stopped, and its folder with the socket is gone.
    assert not [pid for pid in os.listdir("/proc") if pid.isdigit() and started_here(pid, tmp_path)]
    assert not list(tmp_path.glob("quorvel-stream-reads.*"))
