"""The client class against the stand-in server, end to end."""

import _testcapi
import fcntl
import gc
import json
import logging
import os
import resource
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tracemalloc

import numpy as np
import pytest

import conftest
import pelmora
import stand_in_base_mods as base_mods

Quorvel = pelmora.Quorvel
CONFIG = "si_dna_std.cfg"
MODBASE_CONFIG = "si_dna_std_modbases.cfg"
# What the stand-in puts at the end of the texts it makes up when told to
# send text that is not UTF-8, as Python decodes it with replacements.
INVALID_TAIL = "~\ufffd(\ufffd"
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
    assert back["datasets"]["raw_data"].flags.writeable, "a read that came back whole owns its samples"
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


def split_in_three(stand_in_server_factory, tag, samples, timeout):
    """A client whose one read came back from a server that splits every read
    in three, and the read as it was sent."""
    server = stand_in_server_factory(arguments=["--split-parts", "3"])
    client = Quorvel(server.endpoint, CONFIG)
    assert client.connect() == Quorvel.success
    sent = make_read(tag, samples)
    assert client.pass_read(sent) == Quorvel.read_accepted
    assert client.finish(timeout) == Quorvel.success
    return client, sent


def test_split_reads_come_back_as_one_group(stand_in_server_factory):
    client, sent = split_in_three(stand_in_server_factory, 5, 9000, 20)
    groups = collect(client, 1)
    assert len(groups) == 1 and len(groups[0]) == 3
    assert {part["read_tag"] for part in groups[0]} == {5}
    assert len({part["sub_tag"] for part in groups[0]}) == 3

    # The parts hold the one signal of their read in one buffer, which no
    # part can change under the others' feet.
    signals = [part["datasets"]["raw_data"] for part in groups[0]]
    assert np.array_equal(signals[0], sent["raw_data"])
    assert all(np.shares_memory(signals[0], signal) for signal in signals[1:])
    # Nor can any array behind them be made writable again, down to the
    # object that holds the samples.
    owners = set()
    for signal in signals:
        with pytest.raises(ValueError):
            signal[0] = 1
        arrays, owner = arrays_behind(signal)
        for array in arrays:
            with pytest.raises(ValueError):
                array.flags.writeable = True
        assert not has_writable_buffer(owner)
        owners.add(id(owner))
    assert len(owners) == 1
    copy = np.array(signals[1])
    copy[0] = 1
    assert copy.flags.writeable and signals[0][0] == sent["raw_data"][0]


def test_nothing_done_to_one_part_frees_the_samples_of_the_others(stand_in_server_factory):
    client, sent = split_in_three(stand_in_server_factory, 7, 9000, 20)
    signals = [part["datasets"]["raw_data"] for part in collect(client, 1)[0]]
    assert len(signals) == 3
    # Each part holds the owner of the samples itself: no array stands
    # between, so none is shared by the parts.
    assert all(not isinstance(signal.base, np.ndarray) for signal in signals)
    # Replacing an array's state lets go of its base: done to every array
    # behind one part, it must cost that part only.
    arrays = arrays_behind(signals[0])[0]
    for array in arrays:
        array.__setstate__((1, (1,), np.dtype(np.int16), False, b"\0\0"))
    del arrays
    signals[0] = None
    gc.collect()
    # Memory freed under the others would now be handed out again.
    reuse = [np.full(len(sent["raw_data"]), -1, dtype=np.int16) for _ in range(8)]
    for signal in signals[1:]:
        assert np.array_equal(signal, sent["raw_data"])
    del reuse


def arrays_behind(array):
    """The array and its chain of bases: (the arrays, the object at its end)."""
    arrays = []
    while isinstance(array, np.ndarray):
        arrays.append(array)
        array = array.base
    return arrays, array


def has_writable_buffer(owner):
    try:
        return not memoryview(owner).readonly
    except TypeError:
        return False


def test_the_shared_signal_of_a_split_read_is_freed_with_its_last_part(stand_in_server_factory):
    client, sent = split_in_three(stand_in_server_factory, 6, 400_000, 60)
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        parts = collect(client, 1)[0]
        assert len(parts) == 3
        # The samples are traced, or this test would prove nothing.
        assert tracemalloc.get_traced_memory()[0] - before >= sent["raw_data"].nbytes
        signals = [part["datasets"]["raw_data"] for part in parts]
        del parts
        # Each part's signal keeps the samples alive on its own.
        for dropped in range(len(signals) - 1):
            signals[dropped] = None
            assert np.array_equal(signals[-1], sent["raw_data"])
        del signals
        gc.collect()
        left = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert left < sent["raw_data"].nbytes // 4, "%d bytes are still held" % left


FLOOD_SAMPLES = 2_000_000
# The sanitizer build checks only that the read comes back once: its memory
# figures mean nothing, and a tenth of the parts takes it minutes less.
FLOOD_SAMPLES_SANITIZED = 200_000
FLOOD_ADDRESS_SPACE = 4 * 2**30


def flooded_read_in_child(endpoint, sanitized):
    """The measured side of the test below, in a process of its own: the peak
    resident size is then this one read's, and a regression that copies per
    part meets an address-space limit instead of the machine's memory.
    Prints what came back as one line of JSON."""
    if not sanitized:
        resource.setrlimit(resource.RLIMIT_AS, (FLOOD_ADDRESS_SPACE, FLOOD_ADDRESS_SPACE))
    client = Quorvel(endpoint, CONFIG)
    assert client.connect() == Quorvel.success
    read = make_read(1, FLOOD_SAMPLES_SANITIZED if sanitized else FLOOD_SAMPLES)
    try:
        # Starts the peak afresh at the current resident size.
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")
    except OSError:
        pass  # the peak of a fresh interpreter is about where it stands
    before = conftest.proc_status_bytes("VmRSS")
    accepted = client.pass_read(read) == Quorvel.read_accepted
    finished = client.finish(300)
    groups = client.get_completed_reads()
    growth = conftest.proc_status_bytes("VmHWM") - before
    print(json.dumps({
        "accepted": accepted, "finished": finished.name, "growth": growth, "samples": len(read["raw_data"]),
        "raw_bytes": read["raw_data"].nbytes,
        "groups": [[(part["read_tag"], part["sub_tag"]) for part in group] for group in groups],
        "later": len(client.get_completed_reads())}))


def test_a_read_split_into_its_most_parts_costs_memory_in_proportion_to_its_length(stand_in_server):
    # Every pull answers the read again under a new sub tag with nothing
    # called: the client refuses the read once it has more parts than its
    # length allows, and hands it back uncalled with the parts it stored.
    stand_in_server.control("set return_batch 1")
    stand_in_server.control("set sub_read_flood empty")
    sanitized = conftest.address_sanitizer_loaded()
    # The child finds the module where this process found it, whatever
    # folder a relative search path was meant from.
    here = os.path.dirname(os.path.abspath(__file__))
    search_path = os.pathsep.join([os.path.dirname(os.path.abspath(pelmora.__file__)), here])
    completed = subprocess.run(
        [sys.executable, "-c", "import test_client; test_client.flooded_read_in_child(%r, %r)"
         % (stand_in_server.endpoint, sanitized)],
        cwd=here, env=dict(os.environ, PYTHONPATH=search_path), capture_output=True, text=True, timeout=600)
    assert completed.returncode == 0, completed.stderr[-3000:]
    outcome = json.loads(completed.stdout.splitlines()[-1])
    assert outcome["accepted"] and outcome["finished"] != "success"

    ours = [group for group in outcome["groups"] if any(tag == 1 for tag, _ in group)]
    assert len(ours) == 1, "the read came back in %d groups" % len(ours)
    assert {tag for tag, _ in ours[0]} == {1}
    sub_tags = [sub_tag for _, sub_tag in ours[0]]
    assert sub_tags.count(0) == 1 and len(set(sub_tags)) == len(sub_tags)
    assert len(sub_tags) > outcome["samples"] // 2000, "the flood stopped early: %d parts" % len(sub_tags)
    assert outcome["later"] == 0

    growth, bound = outcome["growth"], 64 * 2**20 + 4 * outcome["raw_bytes"]
    print("one read of %d samples in %d parts: peak resident growth %.1f MB (bound %.1f MB)%s"
          % (outcome["samples"], len(sub_tags), growth / 1e6, bound / 1e6, ", not checked under the sanitizer"
             if sanitized else ""))
    if not sanitized:
        assert growth < bound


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


def sam_to_bam_and_back(records, folder):
    """The records as samtools reads them back from a BAM file of its own."""
    samtools = shutil.which("samtools")
    assert samtools, "samtools is needed (scripts/packages.txt)"
    sam, bam = folder / "reads.sam", folder / "reads.bam"
    sam.write_text("@HD\tVN:1.6\tSO:unknown\n" + "".join(record + "\n" for record in records))
    subprocess.run([samtools, "view", "-b", "-o", str(bam), str(sam)], check=True, capture_output=True)
    viewed = subprocess.run([samtools, "view", str(bam)], check=True, capture_output=True, text=True).stdout
    return viewed.splitlines()


def test_base_modification_reads_carry_mm_and_ml_as_the_server_computed_them(stand_in_server_factory, tmp_path):
    # Split reads and results in several blocks: the probabilities and the
    # context mask must be joined across blocks and kept per part.
    server = stand_in_server_factory(arguments=["--called-block-bases", "40", "--split-parts", "2"])
    client = Quorvel(server.endpoint, MODBASE_CONFIG)
    assert client.connect() == Quorvel.success
    count = 12
    assert client.pass_reads([make_read(tag, 1200 + 150 * tag) for tag in range(count)]) == Quorvel.read_accepted
    assert client.finish(20) == Quorvel.success
    reads = [read for group in collect(client, 2 * count) for read in group]
    assert len(reads) == 2 * count

    records, listing = [], set()
    for read in reads:
        metadata, sequence = read["metadata"], read["datasets"]["sequence"]
        read_id, sub_tag = metadata["read_id"], read["sub_tag"]
        context = base_mods.context_of(read_id, sub_tag)
        assert (metadata["base_mod_alphabet"], metadata["base_mod_context"]) == (base_mods.ALPHABET, context)
        expected_rows = base_mods.probabilities(read_id, sub_tag, sequence)
        probabilities = read["datasets"]["base_mod_probs"]
        assert probabilities.dtype == np.uint8 and probabilities.tolist() == expected_rows
        record = metadata["alignment_sam_record"]
        fields, tags = base_mods.record_fields(record)
        assert (fields[0], fields[9]) == (metadata["strand_id"], sequence)
        assert (tags["MM"], tags["ML"], tags["MN"]) == base_mods.expected_fields(sequence, context, expected_rows)
        if tags["ML"] != "ML:B:C":
            listing.add(context)
        records.append(record)
    assert listing == set(base_mods.CONTEXTS), "each context, and none, lists bases in some read"

    def base_mod_tags(line):
        tags = base_mods.record_fields(line)[1]
        return [tags[tag] for tag in ("MM", "ML", "MN")]

    viewed = sam_to_bam_and_back(records, tmp_path)
    assert [base_mod_tags(line) for line in viewed] == [base_mod_tags(record) for record in records]


def test_server_text_that_is_not_utf8_is_decoded_with_replacements(stand_in_server_factory, reference):
    server = stand_in_server_factory(arguments=["--command", "set invalid_text 1"])
    client = Quorvel(server.endpoint, MODBASE_CONFIG)
    assert client.set_params({"barcode_kits": "SI-BC12", "align_ref": reference}) == Quorvel.success
    assert client.connect() == Quorvel.success
    assert client.pass_reads([make_read(tag, 3000 + 100 * tag) for tag in range(6)]) == Quorvel.read_accepted
    assert client.finish(20) == Quorvel.success
    for group in collect(client, 6):
        (read,) = group
        metadata = read["metadata"]
        assert metadata["read_id"] == "read-%d" % read["read_tag"]
        for key in ("strand_id", "model_version_id", "modbase_model_version_id", "scaling_version",
                    "barcode_arrangement"):
            assert metadata[key].endswith(INVALID_TAIL), key
        assert read["datasets"]["sequence"] and "MM:Z:C+m" in metadata["alignment_sam_record"]

    config, result = client.get_basecalling_config()
    assert result == Quorvel.success and config["model_version_id"].endswith(INVALID_TAIL)
    header, result = client.get_alignment_sam_header()
    assert result == Quorvel.success and ("@CO\tstand-in " + INVALID_TAIL + "\n") in header
    information, result = Quorvel.get_server_information(server.endpoint, 2000)
    assert result == Quorvel.success and INVALID_TAIL in information
    state, result = Quorvel.get_server_internal_state(server.endpoint, 2000)
    assert result == Quorvel.success and INVALID_TAIL in state
    kits, result = Quorvel.get_barcode_kits(server.endpoint, 2000)
    assert result == Quorvel.success and all(kit["kit_name"].endswith(INVALID_TAIL) for kit in kits)

    # The server's own words in an error reach the caller too.
    server.control(b"fault reply kind=LOAD_CONFIG with=REQUEST_FAILED text=cannot load \xc3(\xff")
    assert client.connect() == Quorvel.basecall_config_unavailable
    assert client.get_error_message().endswith("cannot load \ufffd(\ufffd")
    assert repr(client).endswith("cannot load \ufffd(\ufffd)")


def test_a_read_that_fails_to_convert_comes_back_with_what_did(stand_in_server_factory, caplog):
    # A context the client's SAM writer refuses: the read loses its SAM
    # record, and nothing else.
    server = stand_in_server_factory(arguments=["--command", "set base_mod_context CG"])
    client = Quorvel(server.endpoint, MODBASE_CONFIG)
    assert client.connect() == Quorvel.success
    assert client.pass_reads([make_read(tag, 3000) for tag in (7, 8)]) == Quorvel.read_accepted
    assert client.finish(20) == Quorvel.success
    with caplog.at_level(logging.WARNING, logger="pelmora"):
        reads = [read for group in collect(client, 2) for read in group]
    for read in reads:
        assert list(read) == ["read_tag", "sub_tag", "priority", "metadata", "datasets"]
        metadata = read["metadata"]
        assert metadata["read_id"] == "read-%d" % read["read_tag"] and read["sub_tag"] == 0
        assert metadata["base_mod_context"] == "CG" and "alignment_sam_record" not in metadata
        assert list(read["datasets"]) == ["raw_data", "sequence", "qstring", "base_mod_probs"]
    warnings = sorted(record.getMessage() for record in caplog.records if record.name == "pelmora")
    assert len(warnings) == 2
    for tag, warning in zip((7, 8), warnings):
        assert warning.startswith("Completed read with tag %d (sub tag 0) is returned without" % tag)
        assert "alignment_sam_record: Invalid base modification context string." in warning


def test_no_read_is_lost_or_repeated_when_python_runs_out_of_memory(stand_in_server_factory):
    # Python's allocations fail from the n-th of a call on, for n = 0, 1, 2...
    # until every read is back: wherever a conversion breaks off, its reads
    # come back whole from a later call, once.
    if conftest.address_sanitizer_loaded():
        pytest.skip("the sanitizer build is a debug build, in which pybind11 asserts instead of raising when it "
                    "cannot allocate an object of its own")
    server = stand_in_server_factory(arguments=["--split-parts", "2"])
    client = Quorvel(server.endpoint, CONFIG)
    assert client.connect() == Quorvel.success
    tags = range(6)
    assert client.pass_reads([make_read(tag, 3000) for tag in tags]) == Quorvel.read_accepted
    assert client.finish(20) == Quorvel.success
    returned, calls_with_reads = [], 0
    for start in range(20000):
        groups = []
        _testcapi.set_nomemory(start, 0)
        try:
            groups = client.get_completed_reads()
        except MemoryError:
            pass
        finally:
            _testcapi.remove_mem_hooks()
        calls_with_reads += bool(groups)
        returned += groups
        if sum(len(group) for group in returned) >= 2 * len(tags):
            break
    assert client.get_completed_reads() == []
    assert sorted((read["read_tag"], read["sub_tag"]) for group in returned for read in group) == \
        [(tag, sub_tag) for tag in tags for sub_tag in (0, 1)]
    assert all(len(group) == 2 and group[0]["read_tag"] == group[1]["read_tag"] for group in returned)
    assert all(read["metadata"]["read_id"] == "read-%d" % read["read_tag"] for group in returned for read in group)
    assert calls_with_reads > 1, "no conversion broke off"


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


def test_reads_not_yet_collected_survive_reconnects(stand_in_server):
    client = Quorvel(stand_in_server.endpoint, CONFIG, 2)
    assert client.set_params({"query_timeout": 500}) == Quorvel.success
    assert client.connect() == Quorvel.success
    for tag in range(40):
        assert client.pass_read(make_read(tag, 3000), 5000) == Quorvel.read_accepted
    deadline = time.monotonic() + 20
    while stand_in_server.control("status")["reads_out"] < 40:
        assert time.monotonic() < deadline, "the server did not return every read"
        time.sleep(0.01)
    # Reconnecting twice without collecting in between must lose nothing.
    for _ in range(2):
        assert client.disconnect() == Quorvel.success
        assert client.connect() == Quorvel.success
    assert client.finish(20) == Quorvel.success
    tags = [read["read_tag"] for group in client.get_completed_reads() for read in group]
    assert sorted(tags) == list(range(40))
    assert client.get_completed_reads() == []


def test_finish_reports_reads_the_server_lost(stand_in_server):
    client = Quorvel(stand_in_server.endpoint, CONFIG)
    stand_in_server.control("fault lose_reads kind=GET_FIRST_CALLED_BLOCK")
    assert client.connect() == Quorvel.success
    assert client.pass_reads([make_read(1, 3000), make_read(2, 3000)]) == Quorvel.read_accepted
    assert client.finish(20) == Quorvel.not_ready
    assert client.get_error_message() == "2 reads came back uncalled: 2 lost on the server"
    reads = [read for group in collect(client, 2) for read in group]
    assert sorted(read["read_tag"] for read in reads) == [1, 2]
    assert all("sequence" not in read["datasets"] for read in reads)


class TcpForwarder:
    """A stretch of network between a client and the stand-in: it takes TCP
    connections on a loopback port and carries each, byte for byte, to the
    stand-in's Unix socket (ZeroMQ speaks the same over both), until the test
    drops them as a failed link would. The client's socket then connects
    again by itself, through the forwarder, under a new routing id."""

    # How long a link must have been silent, after a reply, before it is
    # dropped. A client between two requests of a busy run sleeps ~10 ms.
    QUIET_TIME = 0.002

    class Link:
        def __init__(self, client, server):
            self.client, self.server = client, server
            # Whether the last bytes carried went to the client.
            self.replied = True
            self.last_bytes = time.monotonic()

        def quiet(self, now):
            return (self.replied and now - self.last_bytes >= TcpForwarder.QUIET_TIME
                    and unread_bytes(self.client) == 0 and unread_bytes(self.server) == 0)

        def close(self):
            for end in (self.client, self.server):
                try:
                    end.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass  # the other side has gone already
                end.close()

    def __init__(self, unix_path):
        self._unix_path = unix_path
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.address = "127.0.0.1:%d" % self._listener.getsockname()[1]
        self._wake_in, self._wake_out = socket.socketpair()
        self._wake_in.setblocking(False)
        self._links = []
        self._condition = threading.Condition()
        self._stop = self._drop_wanted = False
        self._dropped = self._taken = 0
        self._thread = threading.Thread(target=self._run, name="tcp-forwarder", daemon=True)
        self._thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        with self._condition:
            self._stop = True
        self._wake_out.send(b"\1")
        self._thread.join()
        for link in self._links:
            link.close()
        for end in (self._listener, self._wake_in, self._wake_out):
            end.close()

    @property
    def connections_taken(self):
        with self._condition:
            return self._taken

    def drop_connections(self, timeout=10.0):
        """Closes both sides of every connection carried now, each at a moment
        it is quiet: the stand-in's last bytes have gone to the client and
        neither side has sent anything since. So no request is cut in two or
        lost on the way; the next travels over the connection its client
        makes again. Connections made meanwhile wait until all are closed.
        Returns how many were closed."""
        with self._condition:
            self._drop_wanted, self._dropped = True, 0
            self._wake_out.send(b"\1")
            if not self._condition.wait_for(lambda: not self._drop_wanted, timeout):
                self._drop_wanted = False
                raise AssertionError("the forwarded connections were never quiet enough to drop")
            return self._dropped

    def _take_connection(self):
        client, _ = self._listener.accept()
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            server.connect(self._unix_path)
        except OSError:
            # No server: the client sees its connection end, as it would.
            server.close()
            client.close()
            return
        self._links.append(self.Link(client, server))
        with self._condition:
            self._taken += 1

    @staticmethod
    def _carry(source, target):
        """Carries what `source` has to `target`; False when either has ended."""
        try:
            data = source.recv(65536)
            target.sendall(data)
        except OSError:
            return False
        return bool(data)

    def _run(self):
        while True:
            with self._condition:
                if self._stop:
                    return
                dropping = self._drop_wanted
            if dropping:
                now = time.monotonic()
                quiet = [link for link in self._links if link.quiet(now)]
                for link in quiet:
                    link.close()
                    self._links.remove(link)
                with self._condition:
                    self._dropped += len(quiet)
                    if not self._links:
                        self._drop_wanted = dropping = False
                        self._condition.notify_all()

            watched = [self._wake_in] + ([] if dropping else [self._listener])
            for link in self._links:
                watched += [link.client, link.server]
            readable, _, _ = select.select(watched, [], [], 0.001 if dropping else 0.2)
            if self._wake_in in readable:
                while True:
                    try:
                        self._wake_in.recv(64)
                    except BlockingIOError:
                        break
            for link in list(self._links):
                alive = True
                if link.client in readable:
                    alive = self._carry(link.client, link.server)
                    link.replied, link.last_bytes = False, time.monotonic()
                if alive and link.server in readable:
                    alive = self._carry(link.server, link.client)
                    link.replied, link.last_bytes = True, time.monotonic()
                if not alive:
                    # One side ended: so does the other, as on a real network.
                    link.close()
                    self._links.remove(link)
            if self._listener in readable:
                self._take_connection()


def unread_bytes(connection):
    """Bytes waiting to be read on a socket; 1 when that cannot be told."""
    try:
        return struct.unpack("i", fcntl.ioctl(connection.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0]
    except OSError:
        return 1


def test_a_dropped_tcp_link_leaves_the_connection_served(stand_in_server_factory):
    # This test drops the transport itself: the socket comes back under a new
    # routing id, which the stand-in notes.
    server = stand_in_server_factory(socket_notes_expected=True)
    with TcpForwarder(server.endpoint[len("ipc://"):]) as link:
        client = Quorvel(link.address, CONFIG)
        # Long enough for the socket to connect again (ZeroMQ waits 100 ms
        # before it tries) with the request waiting in it.
        assert client.set_params({"query_timeout": 2000}) == Quorvel.success
        assert client.connect() == Quorvel.success, client.get_error_message()
        def idle_heartbeats(log):
            return [entry for entry in log if entry["kind"] == "HEARTBEAT_PING" and entry["client_id"] not in ("0", "")]

        def elsewhere(log):
            return [entry for entry in log if entry["socket"] != connection_socket]

        # Dropped while idle, between two heartbeats of the connection.
        connection_socket = idle_heartbeats(server.wait_for_log(idle_heartbeats))[0]["socket"]
        assert link.drop_connections() == 1
        after = elsewhere(server.wait_for_log(elsewhere))
        # The client's next request comes over a link of its own making, and
        # is served as the connection's.
        assert (after[0]["kind"], after[0]["reply"], after[0].get("socket_note")) == (
            "HEARTBEAT_PING", "HEARTBEAT_ECHO", "connection_moved"), after[0]
        assert link.connections_taken == 2

        tags = range(20)
        assert client.pass_reads([make_read(tag, 3000) for tag in tags]) == Quorvel.read_accepted
        assert client.finish(60) == Quorvel.success, client.get_error_message()
        reads = [read for group in collect(client, len(tags)) for read in group]
        assert sorted(read["read_tag"] for read in reads) == list(tags)
        assert all(read["datasets"].get("sequence") for read in reads), "a read came back uncalled"
        log = server.request_log()
        assert [entry["kind"] for entry in log].count("CONNECT") == 1
        assert [entry for entry in log if entry["reply"] == "BAD_REQUEST"] == []
    # The fixture would have failed this test for its one note, had the test
    # not said it drops the transport.
    assert [entry["socket_note"] for entry in conftest.socket_notes(server)] == ["connection_moved"]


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


# The soft limit of open files many systems start processes with, and the
# descriptors the library promises to leave free for the caller.
STOCK_OPEN_FILES = 1024
CALLER_RESERVE = 128
RAISED_LIMIT_LINE = "Raised the soft limit of open files (RLIMIT_NOFILE)"


def caller_can_open():
    """How many of its reserve of descriptors the caller can still open."""
    opened = []
    try:
        while len(opened) < CALLER_RESERVE:
            opened.append(os.open(os.devnull, os.O_RDONLY))
    except OSError:
        pass
    for descriptor in opened:
        os.close(descriptor)
    return len(opened)


def hundred_clients_in_child(endpoint):
    """The measured side of the tests below, in a process started under a
    limit of open files of its own. Connects the most clients one object
    takes and streams two reads through each; when that object cannot
    connect, connects objects of one client each until one is refused, and
    keeps them connected. Then checks that the caller can still open its
    reserve. Prints one line of JSON."""
    client = Quorvel(endpoint, CONFIG, 100)
    outcome = {"connect": client.connect().name, "error": client.get_error_message()}
    if outcome["connect"] == "success":
        for tag in range(200):
            assert client.pass_read(make_read(tag, 3000), 5000) == Quorvel.read_accepted
        outcome["finish"] = client.finish(120).name
        outcome["tags"] = sorted(read["read_tag"] for group in collect(client, 200, 120) for read in group)
        outcome["open"] = len(os.listdir("/proc/self/fd"))
        outcome["caller_opened"] = caller_can_open()
    else:
        # The object let go of its clients' connections when one failed;
        # one client per object keeps every connection that was made. The
        # caller's own descriptors shift where the refusal falls, so each
        # round holds one more: a client that takes more than counted for it
        # leaves the caller short in at least one.
        del client
        gc.collect()
        outcome["rounds"] = []
        for padding in range(12):
            held = [os.open(os.devnull, os.O_RDONLY) for _ in range(padding)]
            singles = []
            while len(singles) < 100:
                singles.append(Quorvel(endpoint, CONFIG))
                result = singles[-1].connect()
                if result != Quorvel.success:
                    outcome["single_connect"] = result.name
                    outcome["single_error"] = singles[-1].get_error_message()
                    break
            outcome["rounds"].append({"connected": len(singles) - 1, "open": len(os.listdir("/proc/self/fd")),
                                      "caller_opened": caller_can_open()})
            del singles
            gc.collect()
            for descriptor in held:
                os.close(descriptor)
        # With fewer descriptors free than a query's channel needs, the
        # query fails: the transport, left to find out, ends the process.
        held = []
        try:
            while True:
                held.append(os.open(os.devnull, os.O_RDONLY))
        except OSError:
            pass
        for descriptor in held[-5:]:
            os.close(descriptor)
        outcome["starved_query"] = Quorvel.get_barcode_kits(endpoint, 2000)[1].name
        for descriptor in held[:-5]:
            os.close(descriptor)
    outcome["soft_limit"] = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    print(json.dumps(outcome))


def run_hundred_clients(endpoint, hard_limit=None):
    """hundred_clients_in_child in a child started with the stock soft limit
    of open files (and the given hard limit, else this process's), as
    `ulimit` would start it: (its outcome, its standard error)."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1] if hard_limit is None else hard_limit
    here = os.path.dirname(os.path.abspath(__file__))
    search_path = os.pathsep.join([os.path.dirname(os.path.abspath(pelmora.__file__)), here])
    completed = subprocess.run(
        [sys.executable, "-c", "import test_client; test_client.hundred_clients_in_child(%r)" % endpoint],
        cwd=here, env=dict(os.environ, PYTHONPATH=search_path), capture_output=True, text=True, timeout=600,
        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (STOCK_OPEN_FILES, hard)))
    assert completed.returncode == 0, completed.stderr[-3000:]
    return json.loads(completed.stdout.splitlines()[-1]), completed.stderr


def test_a_hundred_clients_connect_and_stream_under_the_stock_limit_of_open_files(stand_in_server):
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if hard != resource.RLIM_INFINITY and hard < 2 * STOCK_OPEN_FILES:
        pytest.skip("the hard limit of open files (%d) leaves no room to raise the soft one" % hard)
    outcome, stderr = run_hundred_clients(stand_in_server.endpoint)
    assert outcome["connect"] == "success", outcome["error"]
    assert outcome["finish"] == "success" and outcome["tags"] == list(range(200))
    # Every client carried reads.
    carried = {entry["client_id"] for entry in stand_in_server.request_log() if entry["read_tags"]}
    assert len(carried) == 100
    assert outcome["caller_opened"] == CALLER_RESERVE
    assert STOCK_OPEN_FILES < outcome["soft_limit"] <= (hard if hard != resource.RLIM_INFINITY else 2**63)
    assert sum(RAISED_LIMIT_LINE in line for line in stderr.splitlines()) == 1, stderr[-3000:]
    print("100 clients: %d descriptors open, soft limit raised from %d to %d"
          % (outcome["open"], STOCK_OPEN_FILES, outcome["soft_limit"]))


def test_a_hard_limit_too_low_for_the_clients_fails_connect_and_names_it(stand_in_server):
    outcome, stderr = run_hundred_clients(stand_in_server.endpoint, STOCK_OPEN_FILES)
    for result, error in ((outcome["connect"], outcome["error"]),
                          (outcome["single_connect"], outcome["single_error"])):
        assert result == "failed"
        assert "Too many open files for another client" in error
        assert "RLIMIT_NOFILE, now %d" % STOCK_OPEN_FILES in error and "ulimit -Hn" in error
    assert outcome["soft_limit"] == STOCK_OPEN_FILES and RAISED_LIMIT_LINE not in stderr
    assert outcome["starved_query"] == "failed"
    # The clients stop where the next would eat into the caller's reserve,
    # whatever the caller holds: a client that takes more descriptors than
    # counted for it leaves the caller short, or fails in the transport.
    rounds = outcome["rounds"]
    assert all(entry["caller_opened"] == CALLER_RESERVE for entry in rounds), rounds
    # Nor are they refused early: they took what the reserve left, within
    # two clients' worth.
    assert all(entry["open"] > STOCK_OPEN_FILES - CALLER_RESERVE - 2 * 12 for entry in rounds), rounds
    print("under a hard limit of %d: %d to %d clients connected, %d to %d descriptors open"
          % (STOCK_OPEN_FILES, min(entry["connected"] for entry in rounds),
             max(entry["connected"] for entry in rounds), min(entry["open"] for entry in rounds),
             max(entry["open"] for entry in rounds)))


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
