"""What a server's replies can make a Python caller hold, against the stand-in's
hostile modes, and the largest legitimate replies, which must all pass."""

import ctypes
import gc

import pytest

import conftest
import pelmora
from test_client import CONFIG, MODBASE_CONFIG, collect, make_read

Quorvel = pelmora.Quorvel


class ResidentPeak:
    """The process's peak resident memory from here to stop(), by the
    kernel's own high-water mark, which clear_refs resets."""

    def __init__(self):
        gc.collect()
        ctypes.CDLL("libc.so.6").malloc_trim(0)
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")
        self.start = conftest.proc_status_bytes("VmRSS")

    def stop(self):
        return conftest.proc_status_bytes("VmHWM")


@pytest.mark.parametrize(
    "samples, commands, reason",
    [
        # The server answers with parts that each carry a 2 MB strand id, for
        # as long as the client takes them.
        (20000, ("set return_batch 1", "set sub_read_flood empty", "set padded_strand_id 2000000"),
         "bytes that the reads in flight leave room for"),
        # The 20 parts of the read stored, then one completed batch repeating
        # every one of them, all naming one 12 MB strand id: a read refused in
        # a returned batch makes the whole batch malformed.
        (200000, ("set return_batch 1", "set split_parts 21", "set repeated_parts 1",
                  "set repeated_parts_strand_id 12000000"),
         "Failed to pull from server, incorrectly formed read batch."),
    ],
    ids=["parts_with_large_texts", "stored_parts_repeated_in_one_batch"],
)
def test_replies_cannot_make_the_caller_hold_more_than_the_read_bounds(stand_in_server, samples, commands, reason):
    for command in commands:
        stand_in_server.control(command)
    client = Quorvel(stand_in_server.endpoint, CONFIG)
    assert client.connect() == Quorvel.success
    read = make_read(1, samples)
    bound = 64 * 2**20 + 4 * read["raw_data"].nbytes

    memory = ResidentPeak()
    assert client.pass_read(read) == Quorvel.read_accepted
    result = client.finish(20)
    groups = client.get_completed_reads()
    growth = memory.stop() - memory.start
    print("one read of %d samples: peak resident growth %.1f MB (bound %.1f MB)" % (samples, growth / 1e6, bound / 1e6))

    assert result != Quorvel.success
    assert reason in client.get_error_message()
    assert len(groups) == 1
    sub_tags = [part["sub_tag"] for part in groups[0]]
    assert all(part["read_tag"] == 1 for part in groups[0])
    assert sorted(sub_tags) == sorted(set(sub_tags)) and sub_tags.count(0) == 1
    parent = next(part for part in groups[0] if part["sub_tag"] == 0)
    assert "sequence" not in parent["datasets"]
    if not conftest.address_sanitizer_loaded():
        assert growth < bound


@pytest.fixture
def reference_and_regions(tmp_path):
    reference = tmp_path / "reference.fa"
    reference.write_text(">chr_standin_a\nACGT\n")
    regions = tmp_path / "regions.bed"
    regions.write_text("chr_standin_a\t0\t1000\tregion_0\n")
    return str(reference), str(regions)


def test_each_client_holds_one_copy_of_a_large_sam_header(stand_in_server, reference_and_regions):
    # Four clients, each with a SAM header of 60 MB, as for a reference of
    # over a million contigs; the caller's own copy comes when it asks.
    header_bytes = 60 * 10**6
    stand_in_server.control("set padded_sam_header %d" % header_bytes)
    reference, _ = reference_and_regions
    client = Quorvel(stand_in_server.endpoint, CONFIG, num_threads=4)
    assert client.set_params({"align_ref": reference}) == Quorvel.success
    memory = ResidentPeak()
    assert client.connect() == Quorvel.success
    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    held = conftest.proc_status_bytes("VmRSS") - memory.start
    bound = 4 * header_bytes + 64 * 2**20
    print("four clients connected with a SAM header of %d MB: %.1f MB held (bound %.1f MB)"
          % (header_bytes // 10**6, held / 1e6, bound / 1e6))
    header, result = client.get_alignment_sam_header()
    assert result == Quorvel.success and len(header) == header_bytes and header.startswith("@HD")
    assert client.disconnect() == Quorvel.success
    if not conftest.address_sanitizer_loaded():
        assert held < bound


def test_largest_legitimate_replies_come_back_whole(stand_in_server, reference_and_regions):
    # Every read called to the most a legitimate server returns for it: split
    # in two where long enough, eight probability columns a base, four
    # alignments with their BED lines, padded texts; short reads too.
    for command in ("set largest_results 1", "set split_parts 2"):
        stand_in_server.control(command)
    reference, regions = reference_and_regions
    client = Quorvel(stand_in_server.endpoint, MODBASE_CONFIG)
    assert client.set_params({"align_ref": reference, "bed_file": regions}) == Quorvel.success
    assert client.connect() == Quorvel.success
    lengths = [100, 150, 399, 1000, 20000, 200000] + [100] * 300
    reads = [make_read(tag, samples) for tag, samples in enumerate(lengths, start=1)]
    assert client.pass_reads(reads) == Quorvel.read_accepted
    assert client.finish(60) == Quorvel.success, client.get_error_message()
    groups = collect(client, len(reads))
    assert sorted(group[0]["read_tag"] for group in groups) == list(range(1, len(reads) + 1))
    for group in groups:
        samples = lengths[group[0]["read_tag"] - 1]
        assert len(group) == (2 if samples >= 400 else 1)
        for part in group:
            assert {"sequence", "qstring", "base_mod_probs", "align_results"} <= set(part["datasets"])
            assert part["datasets"]["base_mod_probs"].shape[1] == 8
            assert len(part["datasets"]["align_results"]) == 4
            assert "MM:Z:" in part["metadata"]["alignment_sam_record"]


def test_the_parts_of_a_long_read_come_back_whole_in_one_batch(stand_in_server, reference_and_regions):
    # A read of 7.92 million samples split into eight parts, each called to
    # the most a legitimate server returns and aligned: the server returns
    # them in one completed batch of some 76 MB, which only the reply budget's
    # rate a sample of the read makes room for.
    for command in ("set largest_results 1", "set split_parts 8", "set return_batch 8"):
        stand_in_server.control(command)
    reference, regions = reference_and_regions
    client = Quorvel(stand_in_server.endpoint, MODBASE_CONFIG)
    assert client.set_params({"align_ref": reference, "bed_file": regions}) == Quorvel.success
    assert client.connect() == Quorvel.success
    assert client.pass_read(make_read(1, 7920000)) == Quorvel.read_accepted
    assert client.finish(120) == Quorvel.success, client.get_error_message()
    groups = collect(client, 1)
    assert len(groups) == 1
    assert sorted(part["sub_tag"] for part in groups[0]) == list(range(8))
    for part in groups[0]:
        assert part["datasets"]["base_mod_probs"].shape[1] == 8
        assert len(part["datasets"]["align_results"]) == 4
        assert "MM:Z:" in part["metadata"]["alignment_sam_record"]
    replies = [entry for entry in stand_in_server.request_log() if entry["kind"] == "GET_FIRST_CALLED_BLOCK"]
    assert [entry["reply"] for entry in replies if entry["reply"] != "NONE_PENDING"] == ["RETURN_COMPLETED_BATCH"]
