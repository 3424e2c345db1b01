"""Shared fixtures of the Python tests: the stand-in basecall server.

`stand_in_server` gives each test a running stand-in on a unique ipc endpoint,
with its control socket and request log, and always stops it afterwards.
`stand_in_server_factory` makes servers with extra options (same clean-up).
Either fails the test when the stand-in noted a request off its connection's
socket (see `socket_notes`).

The binary is $STAND_IN_SERVER when set, else
$QUORVEL_BINARY_DIR/tools/stand_in_server (default build folder: build/).
Standard library only.
"""

import json
import os
import pathlib
import select
import shutil
import socket
import subprocess
import tempfile
import time

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    """tmp_path folders go below one folder of this run, removed at its end:
    pytest's own keeps the last three runs' in the temporary folder. No
    longer a path than pytest's own: sockets are made below it, and a socket
    path has at most 107 bytes."""
    if config.option.basetemp is None:
        config.quorvel_temporary = tempfile.mkdtemp(prefix="quorvel-pytest-")
        config.option.basetemp = config.quorvel_temporary


def pytest_unconfigure(config):
    folder = getattr(config, "quorvel_temporary", None)
    if folder is not None:
        shutil.rmtree(folder, ignore_errors=True)


def address_sanitizer_loaded():
    """True under the sanitizer build, whose allocator keeps freed memory in
    quarantine and reserves address space by the terabyte: memory figures
    and address-space limits mean nothing there."""
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


def proc_status_bytes(field):
    """A memory figure of /proc/self/status ("VmRSS", "VmHWM", ...) in bytes."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


def stand_in_binary():
    explicit = os.environ.get("STAND_IN_SERVER")
    if explicit:
        return pathlib.Path(explicit)
    build = pathlib.Path(os.environ.get("QUORVEL_BINARY_DIR", REPO / "build"))
    return build / "tools" / "stand_in_server"


class StandInServer:
    """The stand-in as a child process; `start` again after `stop` or `kill`
    serves the same endpoint, control socket and request log."""

    def __init__(self, folder, arguments=(), scenario=(), ready_timeout=10.0):
        self.folder = pathlib.Path(folder)
        self.endpoint = "ipc://%s" % (self.folder / "server.ipc")
        self.control_path = str(self.folder / "control.sock")
        self.log_path = self.folder / "requests.jsonl"
        self.arguments = list(arguments)
        self.ready_timeout = ready_timeout
        self.scenario_path = None
        if scenario:
            self.scenario_path = self.folder / "scenario.txt"
            self.scenario_path.write_text("".join(line + "\n" for line in scenario))
        self._process = None

    @property
    def running(self):
        return self._process is not None and self._process.poll() is None

    def start(self):
        if self.running:
            raise RuntimeError("stand-in server already running")
        binary = stand_in_binary()
        if not os.access(binary, os.X_OK):
            raise RuntimeError("stand-in server not found at %s (build target stand_in_server)" % binary)
        command = [str(binary), "--endpoint", self.endpoint, "--control", self.control_path,
                   "--log", str(self.log_path)]
        if self.scenario_path is not None:
            command += ["--scenario", str(self.scenario_path)]
        command += self.arguments
        self._process = subprocess.Popen(command, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        output = b""
        deadline = time.monotonic() + self.ready_timeout
        try:
            while b"\n" not in output or b"READY " not in output:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                readable, _, _ = select.select([self._process.stdout], [], [], left)
                if not readable:
                    break
                chunk = os.read(self._process.stdout.fileno(), 256)
                if not chunk:
                    break  # it ended before it was ready
                output += chunk
        finally:
            self._process.stdout.close()
        if b"READY " not in output:
            self.kill()
            raise RuntimeError("stand-in server did not get ready; it printed: %r" % output)

    def stop(self):
        """SIGTERM, then SIGKILL when it has not ended within 5 s."""
        if self._process is None:
            return
        if self._process.poll() is None:
            self._process.terminate()
            try:
                self._process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        self._process = None

    def kill(self):
        """SIGKILL: a crash, as far as its clients can tell."""
        if self._process is None:
            return
        if self._process.poll() is None:
            self._process.kill()
        self._process.wait()
        self._process = None

    def control(self, command):
        """Sends one command (str, or bytes as they stand); returns the parsed
        answer, raises RuntimeError when the server refuses it."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
            connection.settimeout(10)
            connection.connect(self.control_path)
            connection.sendall((command if isinstance(command, bytes) else command.encode()) + b"\n")
            answer = b""
            while b"\n" not in answer:
                chunk = connection.recv(512)
                if not chunk:
                    raise RuntimeError("no answer from the stand-in's control socket to: " + command)
                answer += chunk
        reply = json.loads(answer.split(b"\n", 1)[0])
        if not reply.get("ok"):
            raise RuntimeError("stand-in refused %r: %s" % (command, reply.get("error")))
        return reply

    def request_log(self):
        """Every request logged so far, in order, as dicts (seq, t_us, kind,
        client_id, value, text, read_tags, block_index, reply, fault, socket,
        socket_note); t_us is the server's monotonic clock in microseconds,
        taken after the request arrived and before its reply went out; socket
        numbers the sockets in the order the server first heard from them;
        socket_note is "connection_moved" for a live connection's request from
        another socket than it last spoke on (once per move), "no_greeting"
        for a socket's first request that is not HEARTBEAT_PING "0", else ""."""
        if not self.log_path.exists():
            return []
        entries = []
        with open(self.log_path, "rb") as log:
            for line in log:
                if not line.endswith(b"\n"):
                    break  # still being written
                entries.append(json.loads(line))
        return entries

    def requests_of(self, kind):
        return [entry for entry in self.request_log() if entry["kind"] == kind]

    def wait_for_log(self, done, timeout=10.0):
        """Polls the log until `done(entries)` holds; returns the entries."""
        deadline = time.monotonic() + timeout
        while True:
            entries = self.request_log()
            if done(entries):
                return entries
            if time.monotonic() >= deadline:
                raise AssertionError("timed out waiting for the stand-in's request log (%d entries)" % len(entries))
            time.sleep(0.01)


def socket_notes(server):
    """The entries of the server's request log that carry a socket note.

    The stand-in serves a request by its client id whatever socket it comes
    on, since ZeroMQ reconnects a socket by itself after a network drop or a
    restart of the server, and the server then hears it under a new routing
    id. Short of that, a client keeps each connection on the socket that made
    it, and opens each socket with the heartbeat "0": a note in a test that
    broke no transport is a client moving or opening connections wrongly."""
    return [entry for entry in server.request_log() if entry.get("socket_note")]


def describe_socket_notes(noted):
    return "; ".join("#%s %s client %r: %s" % (entry["seq"], entry["kind"], entry["client_id"], entry["socket_note"])
                     for entry in noted[:3]) + ("; ..." if len(noted) > 3 else "")


@pytest.fixture
def stand_in_server_factory():
    """make(arguments=(), scenario=(), socket_notes_expected=False) -> a
    started StandInServer; every server made is stopped and its folder
    removed at the end of the test. The test then fails when the log of a
    server made without socket_notes_expected holds a socket note: only a
    test that drops the transport or restarts the stand-in itself sets it."""
    made = []

    def make(arguments=(), scenario=(), socket_notes_expected=False):
        # A short folder of its own: Unix socket paths are limited to 107 bytes.
        folder = tempfile.mkdtemp(prefix="quorvel-stand-in-", dir="/tmp")
        server = StandInServer(folder, arguments=arguments, scenario=scenario)
        made.append((server, socket_notes_expected))
        server.start()
        return server

    yield make
    noted = []
    for server, notes_expected in made:
        server.stop()
        if not notes_expected:
            noted += socket_notes(server)
        shutil.rmtree(server.folder, ignore_errors=True)
    assert not noted, ("the stand-in noted requests off their connection's socket, or on a socket that did not "
                       "start with the heartbeat: " + describe_socket_notes(noted))


@pytest.fixture
def stand_in_server(stand_in_server_factory):
    return stand_in_server_factory()
