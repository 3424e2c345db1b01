"""Soak: a Python Quorvel with 4 clients streams reads to the stand-in while a
driver kills and restarts the server and injects time-outs, NOT_READY and
reported read losses. A ledger per read tag then checks that every accepted
read came back exactly once, that every called read carries exactly what the
stand-in computes for it, and that the uncalled ones have a cause the client
allows.

Size: $QUORVEL_SOAK_READS reads (default 20000); scripts/soak runs the full
1000000 by hand.
The figures are printed at the end (pytest -s shows them).
"""

import collections
import ctypes
import gc
import os
import random
import struct
import subprocess
import threading
import time

import numpy as np
import pytest

import conftest

pelmora = pytest.importorskip("pelmora")

NUM_CLIENTS = 4
CONFIG = "si_dna_std.cfg"
# Below this the client returns a read at once without sending it.
SHORT_READ_SAMPLES = 100
# Longer than the default message size of 256000 samples: such a read
# travels in several raw blocks and comes back in several called blocks.
LONG_READ_SAMPLES = 300000
FINISH_TIMEOUT_S = 120
# A killed server is noticed after four polls of the query time-out; a short
# one keeps the soak busy with reads rather than with waiting.
QUERY_TIMEOUT_MS = 250
RESTART_INTERVAL_S = 1.5
MIN_RESTARTS = 3
# Reads the caller keeps in hand before it waits for results.
MAX_IN_FLIGHT = 4000
CHECK_CHUNK = 2000
LEDGER_BYTES_PER_READ = 256


def soak_reads():
    return int(os.environ.get("QUORVEL_SOAK_READS", "20000"))


def expected_calls_binary():
    return conftest.stand_in_binary().parent / "stand_in_expected_calls"


def read_length(tag):
    if tag % 997 == 5:
        return 1 + tag % (SHORT_READ_SAMPLES - 1)
    if tag % 9973 == 17:
        return LONG_READ_SAMPLES
    return 800 + (tag * 7919) % 3200


def read_samples(tag):
    rng = np.random.default_rng(tag)
    return rng.integers(200, 900, size=read_length(tag), dtype=np.int16)


def read_id(tag):
    return "soak-%08d" % tag


def make_read(tag):
    return {
        "read_tag": tag,
        "read_id": read_id(tag),
        "raw_data": read_samples(tag),
        "daq_offset": 10.0,
        "daq_scaling": 0.25,
        "sampling_rate": 5000.0,
        "start_time": tag * 10,
        "channel": 1 + tag % 512,
        "mux": 1 + tag % 4,
    }


def expected_results(tags):
    """{tag: (sequence, qstring, moves)} as the stand-in computes them."""
    payload = bytearray()
    for tag in tags:
        name = read_id(tag).encode()
        samples = read_samples(tag)
        payload += struct.pack("<III", tag, len(name), len(samples)) + name + samples.astype("<i2").tobytes()
    done = subprocess.run([str(expected_calls_binary())], input=bytes(payload), stdout=subprocess.PIPE,
                          check=True)
    results = {}
    for line in done.stdout.decode().splitlines():
        tag, sub_tag, sequence, qstring, moves = line.split(" ")
        assert sub_tag == "0", "the soak runs without read splitting"
        results[int(tag)] = (sequence, qstring, moves)
    return results


def thread_count():
    return len(os.listdir("/proc/self/task"))


def fd_count():
    return len(os.listdir("/proc/self/fd"))


def resident_bytes():
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except OSError:
        pass
    return conftest.proc_status_bytes("VmRSS")


class Ledger:
    """What happened to each read tag."""

    def __init__(self):
        self.accepted = set()
        self.returned = collections.Counter()
        self.uncalled = collections.Counter()
        self.to_check = []
        self.returned_total = 0
        self.checked = 0
        self.problems = []

    def take(self, groups):
        for group in groups:
            for read in group:
                self.take_one(read)
        if len(self.to_check) >= CHECK_CHUNK:
            self.check()

    def take_one(self, read):
        tag = read["read_tag"]
        self.returned[tag] += 1
        self.returned_total += 1
        if self.returned[tag] > 1:
            self.problems.append("read %d returned %d times" % (tag, self.returned[tag]))
        if tag not in self.accepted:
            self.problems.append("read %d returned but never accepted" % tag)
        if read["sub_tag"] != 0:
            self.problems.append("read %d came back with sub tag %d" % (tag, read["sub_tag"]))
        if read["metadata"].get("read_id") != read_id(tag):
            self.problems.append("read %d came back as %r" % (tag, read["metadata"].get("read_id")))
        datasets = read["datasets"]
        if "sequence" not in datasets:
            self.uncalled["short read" if read_length(tag) < SHORT_READ_SAMPLES else "held read given up"] += 1
            return
        if read_length(tag) < SHORT_READ_SAMPLES:
            self.problems.append("short read %d came back called" % tag)
            return
        moves = np.asarray(datasets.get("movement", np.zeros(0, np.uint8))).astype(np.uint8)
        self.to_check.append((tag, datasets["sequence"], datasets.get("qstring", ""),
                              (moves + ord("0")).tobytes().decode()))

    def check(self):
        if not self.to_check:
            return
        expected = expected_results([tag for tag, *_ in self.to_check])
        for tag, sequence, qstring, moves in self.to_check:
            want = expected[tag]
            for name, got, wanted in zip(("sequence", "qstring", "moves"), (sequence, qstring, moves), want):
                if got != wanted:
                    self.problems.append("read %d: %s differs from the stand-in's (%d vs %d characters)" %
                                         (tag, name, len(got), len(wanted)))
        self.checked += len(self.to_check)
        self.to_check = []


class FaultDriver(threading.Thread):
    """Kills and restarts the server every few seconds; in between injects
    silence (a time-out), NOT_READY and a reported loss of held reads.
    NOT_READY goes only where the client takes it as "later": answering a
    pull or a later block of a read with it ends the client's worker."""

    FAULTS = [
        "fault not_ready kind=PASS_READ_BATCH count=3",
        "fault not_ready kind=PASS_FIRST_RAW_BLOCK count=2",
        "fault silent kind=GET_FIRST_CALLED_BLOCK count=1",
        "fault silent kind=PASS_READ_BATCH count=1",
        "fault silent kind=HEARTBEAT_PING count=1",
        "fault lose_reads kind=GET_FIRST_CALLED_BLOCK count=1",
    ]

    def __init__(self, server, seed):
        super().__init__(name="soak-fault-driver", daemon=True)
        self.server = server
        self.random = random.Random(seed)
        self.stopping = threading.Event()
        self.restarts = 0
        self.faults = collections.Counter()
        self.error = None

    def run(self):
        try:
            while not self.stopping.wait(RESTART_INTERVAL_S / 3):
                fault = self.random.choice(self.FAULTS)
                self.server.control(fault)
                self.faults[fault.split()[1]] += 1
                if self.stopping.wait(RESTART_INTERVAL_S / 3):
                    break
                # Leave the pulls unanswered for a moment first, so that the
                # server dies holding reads the clients must resubmit.
                self.server.control("fault silent kind=GET_FIRST_CALLED_BLOCK count=0")
                if self.stopping.wait(RESTART_INTERVAL_S / 3):
                    break
                self.server.kill()
                time.sleep(self.random.uniform(0.0, 0.3))
                self.start_server()
                self.restarts += 1
        except Exception as error:  # reported by the test
            self.error = error
            print("soak: fault driver failed: %r" % error, flush=True)

    def start_server(self):
        # A loaded machine can make one start miss its ready time-out.
        for attempt in range(3):
            try:
                self.server.start()
                return
            except RuntimeError:
                if attempt == 2:
                    raise

    def stop(self):
        """Leaves a healthy server behind: the driver may have been stopped
        between arming a lasting silence and the kill that ends it, and a
        server that never answers a pull again would make every client's
        finish run out its time."""
        self.stopping.set()
        self.join(timeout=30)
        if self.server.running:
            self.server.control("clear_faults")
        else:
            self.server.start()


def resubmissions(server):
    """Read sends the server accepted beyond the first of each tag."""
    sends = collections.Counter()
    for entry in server.request_log():
        accepted_block = entry["kind"] == "PASS_FIRST_RAW_BLOCK" and entry["reply"] == "RAW_BLOCK_ACCEPTED"
        accepted_batch = entry["kind"] == "PASS_READ_BATCH" and entry["reply"] == "BATCH_ACCEPTED"
        if accepted_block or accepted_batch:
            sends.update(entry["read_tags"])
    return sum(count - 1 for count in sends.values())


def stream(client, ledger, count, driver):
    """Passes reads 0..count-1 in turn singly and in batches of 1 to 16,
    collecting results as it goes; retries what was not accepted. Stops
    early when the driver has failed, which leaves the server down."""
    chooser = random.Random(13)
    tag = 0
    while tag < count and driver.error is None:
        in_flight = len(ledger.accepted) - ledger.returned_total
        if in_flight >= MAX_IN_FLIGHT:
            ledger.take(client.get_completed_reads())
            time.sleep(0.005)
            continue
        size = min(chooser.choice((1, 1, 4, 16)), count - tag)
        batch = [make_read(t) for t in range(tag, tag + size)]
        if size == 1:
            result = client.pass_read(batch[0], 100)
        else:
            result = client.pass_reads(batch, 100)
        assert result != pelmora.Quorvel.pass_read_result.bad_read, "read %d refused as bad" % tag
        if result == pelmora.Quorvel.pass_read_result.read_accepted:
            ledger.accepted.update(range(tag, tag + size))
            tag += size
        else:
            ledger.take(client.get_completed_reads())
        if tag % 256 < size:
            ledger.take(client.get_completed_reads())


def test_soak_with_restarts_and_faults(stand_in_server_factory):
    if not os.access(expected_calls_binary(), os.X_OK):
        pytest.skip("stand_in_expected_calls not built")
    count = soak_reads()
    # The server is killed at random moments, perhaps between two set-up
    # requests of a client's socket, which carries on with the next one on
    # the restarted server: a socket that did not start with the heartbeat,
    # to a server that never saw it. Checked below for anything else.
    server = stand_in_server_factory(socket_notes_expected=True)

    # Warm up once so that what the process keeps for good (the tracing
    # worker, the module's tables) is in the baseline.
    warm = pelmora.Quorvel(server.endpoint, CONFIG, 1)
    assert warm.set_params({"query_timeout": QUERY_TIMEOUT_MS}) == pelmora.Quorvel.result.success
    del warm
    gc.collect()
    threads_before = thread_count()
    fds_before = fd_count()
    memory_before = resident_bytes()

    started = time.monotonic()
    ledger = Ledger()
    client = pelmora.Quorvel(server.endpoint, CONFIG, NUM_CLIENTS)
    assert client.set_params({"query_timeout": QUERY_TIMEOUT_MS, "reconnect_timeout": 120,
                              "move_enabled": True}) == pelmora.Quorvel.result.success
    assert client.connect() == pelmora.Quorvel.result.success, client.get_error_message()

    driver = FaultDriver(server, seed=count)
    driver.start()
    try:
        stream(client, ledger, count, driver)
        # A small run may outpace the driver: keep collecting until the
        # server has been killed under the client a few times.
        deadline = time.monotonic() + MIN_RESTARTS * RESTART_INTERVAL_S * 3
        while driver.restarts < MIN_RESTARTS and driver.is_alive() and time.monotonic() < deadline:
            ledger.take(client.get_completed_reads())
            time.sleep(0.05)
    finally:
        driver.stop()
    assert driver.error is None, "fault driver failed: %r" % driver.error

    finish_started = time.monotonic()
    finish_result = client.finish(FINISH_TIMEOUT_S)
    finish_seconds = time.monotonic() - finish_started
    error_message = client.get_error_message()
    ledger.take(client.get_completed_reads())
    ledger.check()
    # finish has ended the connections already; this only must not hang.
    client.disconnect()
    del client
    gc.collect()
    wall = time.monotonic() - started

    # The server must be stopped before the fd count: nothing of ours is
    # open in it, but its pipes are ours until it has ended.
    resent = resubmissions(server)
    server.stop()
    time.sleep(0.2)
    threads_after = thread_count()
    fds_after = fd_count()
    memory_after = resident_bytes()

    missing = len(ledger.accepted) - len(ledger.returned)
    print("\nsoak: %d reads in, %d out (%d checked against the stand-in), %d missing" %
          (len(ledger.accepted), ledger.returned_total, ledger.checked, missing))
    print("soak: %d restarts survived, faults injected %s, %d resubmissions" %
          (driver.restarts, dict(driver.faults), resent))
    print("soak: uncalled by cause %s" % dict(ledger.uncalled))
    print("soak: finish %.2f s (bound %d s), wall %.1f s" % (finish_seconds, NUM_CLIENTS * FINISH_TIMEOUT_S, wall))
    print("soak: threads %d -> %d, fds %d -> %d, resident %.1f MB -> %.1f MB" %
          (threads_before, threads_after, fds_before, fds_after, memory_before / 2**20, memory_after / 2**20))

    if ledger.uncalled["held read given up"]:
        # A read handed back uncalled is a failed run, and the message says why.
        assert finish_result == pelmora.Quorvel.result.not_ready, error_message
        assert "came back uncalled" in error_message, error_message
    else:
        assert finish_result == pelmora.Quorvel.result.success, error_message
    assert finish_seconds <= NUM_CLIENTS * FINISH_TIMEOUT_S
    assert ledger.problems == [], ledger.problems[:20]
    assert len(ledger.accepted) == count
    assert missing == 0, sorted(set(ledger.accepted) - set(ledger.returned))[:20]
    short_reads = sum(1 for tag in range(count) if read_length(tag) < SHORT_READ_SAMPLES)
    assert ledger.uncalled["short read"] == short_reads
    if ledger.uncalled["held read given up"]:
        # Only a reported loss or the resubmission limit gives held reads up.
        assert driver.faults["lose_reads"] > 0 or driver.restarts > 10
    assert driver.restarts >= MIN_RESTARTS
    # A restarted server never made the ids it hears of, so no restart moves
    # a connection: a move is a client that took a connection to a socket of
    # its own making.
    moved = [entry for entry in conftest.socket_notes(server) if entry["socket_note"] != "no_greeting"]
    assert not moved, conftest.describe_socket_notes(moved)
    assert threads_after <= threads_before
    assert fds_after <= fds_before
    # Freed memory may stay with the allocator in part, and the ledger itself
    # holds a few hundred bytes per read; a leak of every read would be
    # hundreds of megabytes at the CI size. The address sanitizer's allocator
    # keeps freed memory in quarantine, so the figure means nothing there.
    if not conftest.address_sanitizer_loaded():
        assert memory_after - memory_before < 64 * 2**20 + LEDGER_BYTES_PER_READ * count
