"""The client class against the stand-in server, end to end."""

import os
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import pytest

import pelmora

Quorvel = pelmora.Quorvel
CONFIG = "si_dna_std.cfg"
NOBODY = "ipc:///tmp/pelmora-nobody-listens"

ALIGN_RESULTS_LAYOUT = [
    ("genome", "|S254", 0), ("direction", "|S2", 254), ("genome_start", "<i4", 256), ("genome_end", "<i4", 260),
    ("strand_start", "<i4", 264), ("strand_end", "<i4", 268), ("num_events", "<i4", 272),
    ("num_insertions", "<i4", 276), ("num_deletions", "<i4", 280), ("num_aligned", "<i4", 284),
    ("num_correct", "<i4", 288), ("coverage", "<f4", 292), ("identity", "<f4", 296), ("accuracy", "<f4", 300),
    ("score", "<i4", 304), ("bed_hits", "<i4", 308), ("mapping_quality", "<i4", 312),
    ("secondary_alignment", "|u1", 316), ("supplementary_alignment", "|u1", 317)]


def make_read(tag, samples, **extra):
    signal = (np.arange(samples) * 37 % 300 + 400).astype(np.int16)
    read = {"read_tag": tag, "read_id": "read-%d" % tag, "raw_data": signal, "daq_offset": 4.0,
            "daq_scaling": 0.25, "sampling_rate": 5000.0, "start_time": 1000 + tag}
    read.update(extra)
    return read


def collect(client, count, timeout=20.0):
    groups, deadline = [], time.monotonic() + timeout
    while sum(len(group) for group in groups) < count:
        assert time.monotonic() < deadline, "only %d of %d reads came back" % (len(groups), count)
        groups += client.get_completed_reads()
        time.sleep(0.02)
    return groups


@pytest.fixture
def reference():
    with tempfile.NamedTemporaryFile(prefix="pelmora-ref-", suffix=".fa") as handle:
        handle.write(b">chr1\nACGT\n")
        handle.flush()
        yield handle.name


def test_reads_come_back_as_dicts(stand_in_server, reference):
    client = Quorvel(stand_in_server.endpoint, CONFIG)
    assert client.set_params({"move_enabled": True}) == Quorvel.success
    assert client.get_completed_reads() == []
    assert client.connect() == Quorvel.success
    assert client.get_status() == Quorvel.connected and repr(client) == "Quorvel(status=connected)"
    config, result = client.get_basecalling_config()
    assert result == Quorvel.success and config["config_name"] == CONFIG

    short = make_read(1, 60, channel=12, mux=-1, run_id="", end_reason="signal_positive",
                      raw_data=np.arange(120, dtype=np.int16)[::-2])
    assert client.pass_read(short) == Quorvel.read_accepted
    assert client.pass_reads([make_read(2, 4000), make_read(3, 3000)]) == Quorvel.read_accepted
    assert client.finish(20) == Quorvel.success
    reads = {group[0]["read_tag"]: group for group in collect(client, 3)}
    assert sorted(reads) == [1, 2, 3] and all(len(group) == 1 for group in reads.values())

    # Too short to call: it comes back as it went in.
    back = reads[1][0]
    assert list(back["datasets"]) == ["raw_data"]
    assert np.array_equal(back["datasets"]["raw_data"], short["raw_data"])
    metadata = back["metadata"]
    assert (metadata["read_id"], metadata["channel"], metadata["mux"], metadata["start_time"]) == (
        "read-1", 12, 4294967295, 1001)
    assert (metadata["daq_offset"], metadata["daq_scaling"], metadata["sampling_rate"]) == (4.0, 0.25, 5000.0)
    assert metadata["end_reason"] == "signal_positive" and "run_id" not in metadata
    assert "alignment_sam_record" not in metadata

    called = reads[2][0]
    assert called["sub_tag"] == 0 and called["priority"] == Quorvel.medium_priority
    sequence = called["datasets"]["sequence"]
    assert sequence and set(sequence) <= set("ACGT")
    assert len(called["datasets"]["qstring"]) == len(sequence)
    moves = called["datasets"]["movement"]
    assert moves.dtype == np.uint8 and moves.sum() == len(sequence)
    assert called["metadata"]["sequence_length"] == len(sequence)
    assert "alignment_sam_record" not in called["metadata"]


def test_split_reads_come_back_as_one_group(stand_in_server_factory):
    server = stand_in_server_factory(arguments=["--split-parts", "3"])
    client = Quorvel(server.endpoint, CONFIG)
    assert client.connect() == Quorvel.success
    assert client.pass_read(make_read(5, 9000)) == Quorvel.read_accepted
    assert client.finish(20) == Quorvel.success
    groups = collect(client, 1)
    assert len(groups) == 1 and len(groups[0]) == 3
    assert {part["read_tag"] for part in groups[0]} == {5}
    assert len({part["sub_tag"] for part in groups[0]}) == 3


def test_aligned_reads_carry_their_sam_record_and_alignment_rows(stand_in_server, reference):
    client = Quorvel(stand_in_server.endpoint, CONFIG)
    assert client.set_params({"align_ref": reference}) == Quorvel.success
    assert client.connect() == Quorvel.success
    header, result = client.get_alignment_sam_header()
    assert result == Quorvel.success and header.startswith("@HD")
    assert client.pass_read(make_read(9, 5000)) == Quorvel.read_accepted
    assert client.finish(20) == Quorvel.success
    (read,), = collect(client, 1)
    sam = read["metadata"]["alignment_sam_record"]
    assert sam and "\n\n" not in sam and not sam.endswith("\n")
    fields = sam.split("\n")[0].split("\t")
    assert fields[0] == "read-9" and fields[9] == read["datasets"]["sequence"] or fields[1] == "16"
    rows = read["datasets"]["align_results"]
    assert rows.dtype.itemsize == 320 and rows.shape == (1,)
    assert [(name, rows.dtype.fields[name][0].str, rows.dtype.fields[name][1]) for name in rows.dtype.names] == \
        ALIGN_RESULTS_LAYOUT
    assert rows[0]["genome"].decode() == fields[2]
    assert rows[0]["genome_start"] + 1 == int(fields[3])


def test_reads_go_to_the_clients_in_turn(stand_in_server):
    client = Quorvel(stand_in_server.endpoint, CONFIG, 3)
    assert client.connect() == Quorvel.success
    connected = [entry for entry in stand_in_server.requests_of("CONNECT")]
    assert len(connected) == 3
    for tag in range(4):
        assert client.pass_read(make_read(tag, 3000)) == Quorvel.read_accepted
        # Refused and failed calls do not move the cursor; an empty batch does.
        assert client.pass_read({"read_tag": tag}) == Quorvel.bad_read
        with pytest.raises(ValueError):
            client.pass_read(make_read(100 + tag, 3000), -1)
    assert client.pass_reads([]) == Quorvel.read_accepted
    assert client.pass_reads([make_read(4, 3000), make_read(5, 3000)]) == Quorvel.read_accepted
    assert client.finish(20) == Quorvel.success
    groups = collect(client, 6)
    owner = {}
    for entry in stand_in_server.request_log():
        for tag in entry["read_tags"]:
            owner.setdefault(tag, entry["client_id"])
    assert owner[0] == owner[3] and len({owner[0], owner[1], owner[2]}) == 3
    assert owner[4] == owner[5] == owner[2], "cursor moved past client 0 by the empty batch"
    # Groups of client 0 come before those of client 1.
    assert [group[0]["read_tag"] for group in groups[:2]] in ([0, 3], [3, 0])


def test_a_failed_connect_rolls_back_the_clients_before_it(stand_in_server):
    client = Quorvel(stand_in_server.endpoint, CONFIG, 4)
    assert client.set_params({"query_timeout": 100, "reconnect_timeout": 0, "connection_timeout": 500}) == \
        Quorvel.success
    stand_in_server.control("fault silent kind=LOAD_CONFIG after=2 count=0")
    assert client.connect() == Quorvel.timed_out
    log = stand_in_server.request_log()
    assert len([entry for entry in log if entry["kind"] == "LOAD_CONFIG"]) == 3, "client 3 is never tried"
    assert len([entry for entry in log if entry["kind"] == "CONNECT"]) == 2
    assert len([entry for entry in log if entry["kind"] == "DISCONNECT"]) == 2
    assert client.get_status() == Quorvel.disconnected
    lines = repr(client).split("\n")
    assert len(lines) == 4 and lines[2].startswith("Quorvel(status=error, ")
    assert client.get_error_message() and "\n" not in client.get_error_message()
    assert client.disconnect() == Quorvel.no_connection


def test_an_object_that_never_connected():
    client = Quorvel(NOBODY, CONFIG, 2)
    assert client.get_error_message() == ""
    assert client.get_address() == NOBODY
    assert client.disconnect() == Quorvel.no_connection
    assert client.get_basecalling_config() == ({}, Quorvel.no_connection)
    assert client.get_alignment_sam_header() == ("", Quorvel.no_connection)
    with pytest.raises(RuntimeError, match="Negative timeout"):
        client.finish(-1)


@pytest.mark.parametrize("threads", [0, -1, 101])
def test_thread_count_is_checked(threads):
    with pytest.raises(RuntimeError, match="Invalid number of worker threads specified."):
        Quorvel(NOBODY, CONFIG, threads)


def test_a_hundred_clients_are_allowed():
    assert len(repr(Quorvel(NOBODY, CONFIG, 100)).split("\n")) == 100


def test_server_queries(stand_in_server):
    for query in (Quorvel.get_barcode_kits, Quorvel.get_server_stats, Quorvel.get_server_internal_state):
        assert query(NOBODY, 50) == (None, Quorvel.timed_out)
    assert Quorvel.get_server_information(NOBODY, 50) == ("No information available", Quorvel.timed_out)

    kits, result = Quorvel.get_barcode_kits(stand_in_server.endpoint, 2000)
    assert result == Quorvel.success and kits
    assert list(kits[0]) == ["kit_name", "first_index", "last_index", "is_both_ends"]
    assert isinstance(kits[0]["is_both_ends"], bool)
    stats, result = Quorvel(NOBODY, CONFIG).get_server_stats(stand_in_server.endpoint, 2000)
    assert result == Quorvel.success
    assert list(stats) == ["lifetime_reads_in", "lifetime_reads_out", "period_reads_in", "period_reads_out",
                           "client_statistics"]
    information, result = Quorvel.get_server_information(stand_in_server.endpoint, 2000)
    assert result == Quorvel.success and information.startswith("{")
    state, result = Quorvel.get_server_internal_state(stand_in_server.endpoint.encode(), 2000)
    assert result == Quorvel.success and state.startswith("{")


class Ticker:
    """A Python thread that counts while the main thread waits in the library."""

    def __init__(self):
        self.ticks, self._stop = 0, threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            self.ticks += 1
            time.sleep(0.005)

    def during(self, call):
        before, start = self.ticks, time.monotonic()
        result = call()
        return result, time.monotonic() - start, self.ticks - before

    def stop(self):
        self._stop.set()
        self._thread.join()


def test_python_threads_run_while_calls_block(stand_in_server_factory):
    server = stand_in_server_factory(arguments=["--loading-polls", "1"])
    client = Quorvel(server.endpoint, CONFIG)
    assert client.set_params({"max_reads_queued": 1, "query_timeout": 2000}) == Quorvel.success
    ticker = Ticker()
    try:
        def check(call, expected):
            result, seconds, ticks = ticker.during(call)
            assert result == expected
            assert seconds > 0.2, "the call did not block: nothing shown"
            assert ticks >= 10, "the ticker stalled during %.2f s" % seconds

        check(client.connect, Quorvel.success)  # one LOADING answer: 500 ms
        # Held replies keep the queue full: the next read waits for room.
        server.control("fault delay kind=PASS_FIRST_RAW_BLOCK delay_ms=800 count=0")
        assert client.pass_read(make_read(1, 3000)) == Quorvel.read_accepted
        assert client.pass_read(make_read(2, 3000)) == Quorvel.queue_full
        check(lambda: client.pass_read(make_read(2, 3000), 5000), Quorvel.read_accepted)
        check(lambda: client.finish(20), Quorvel.success)
        check(lambda: Quorvel.get_server_stats(NOBODY, 100), (None, Quorvel.timed_out))
    finally:
        ticker.stop()


def test_the_python_demo_streams_reads(stand_in_server, reference, tmp_path):
    demo = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "stream_reads.py")
    completed = subprocess.run(
        [sys.executable, demo, "--server", stand_in_server.endpoint, "--reads", "20", "--threads", "3",
         "--align-ref", reference, "--output", str(tmp_path)], capture_output=True, text=True, timeout=120)
    assert completed.returncode == 0, completed.stderr
    assert "called / uncalled: 20 / 0" in completed.stdout
    fastq = (tmp_path / "reads.fastq").read_text().split("\n")
    assert len(fastq) == 4 * 20 + 1
    sam = [line for line in (tmp_path / "reads.sam").read_text().split("\n") if line and line[0] != "@"]
    # One line per alignment, secondary and supplementary ones included.
    assert {line.split("\t")[0] for line in sam} == {line[1:] for line in fastq[0::4] if line}
