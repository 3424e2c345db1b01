"""Which read dicts are accepted, refused (bad_read) or raise: one table.

A disconnected client converts the dict before anything else, so its answer
tells a refused dict (bad_read) from an accepted one (not_accepting_reads).
What an accepted dict stores is checked end to end in test_client.py.
"""

import numpy as np
import pytest

import pelmora

Quorvel = pelmora.Quorvel
ACCEPTED, REFUSED = "accepted", "refused"


def good_read(**changes):
    read = {"read_tag": 7, "raw_data": np.arange(200, dtype=np.int16), "read_id": "id-7", "daq_offset": 1.0,
            "daq_scaling": 0.5, "sampling_rate": 5000.0, "start_time": 12}
    read.update(changes)
    return read


def without(key):
    read = good_read()
    del read[key]
    return read


def ordered(*items):
    read = {key: value for key, value in good_read().items() if key not in dict(items)}
    read.update(items)
    return read


CASES = [
    ("complete", good_read(), ACCEPTED),
    ("with the optional keys", good_read(channel=3, mux=-1, run_id="", sequencing_kit="kit", end_reason="x"),
     ACCEPTED),
    ("unknown keys ignored", good_read(strand_id=5, other=None), ACCEPTED),
    ("bytes key", {(key.encode() if key == "read_id" else key): value for key, value in good_read().items()},
     ACCEPTED),
    ("empty dict", {}, REFUSED),
] + [("missing " + key, without(key), REFUSED) for key in good_read()] + [
    # tag bounds
    ("tag 2**32-1", good_read(read_tag=2 ** 32 - 1), ACCEPTED),
    ("tag True", good_read(read_tag=True), ACCEPTED),
    ("tag 2**32", good_read(read_tag=2 ** 32), REFUSED),
    ("tag -1", good_read(read_tag=-1), REFUSED),
    ("tag beyond 64 bits", good_read(read_tag=2 ** 64), RuntimeError),
    ("tag as float", good_read(read_tag=7.0), REFUSED),
    # int versus float
    ("daq_offset int", good_read(daq_offset=1), REFUSED),
    ("sampling_rate int", good_read(sampling_rate=5000), REFUSED),
    ("start_time float", good_read(start_time=12.0), REFUSED),
    ("start_time negative", good_read(start_time=-1), RuntimeError),
    ("start_time 2**64", good_read(start_time=2 ** 64), RuntimeError),
    ("channel float", good_read(channel=1.0), REFUSED),
    ("channel 2**31", good_read(channel=2 ** 31), RuntimeError),
    ("mux below int32", good_read(mux=-2 ** 31 - 1), RuntimeError),
    ("run_id not text", good_read(run_id=5), REFUSED),
    # array dtype, rank and strides
    ("int32 samples", good_read(raw_data=np.arange(10, dtype=np.int32)), REFUSED),
    ("big-endian int16", good_read(raw_data=np.arange(10, dtype=">i2")), REFUSED),
    ("samples as a list", good_read(raw_data=[1, 2, 3]), REFUSED),
    ("column of shape (n, 1)", good_read(raw_data=np.zeros((10, 1), dtype=np.int16)), REFUSED),
    ("strided view", good_read(raw_data=np.arange(40, dtype=np.int16)[::2]), ACCEPTED),
    ("reversed view", good_read(raw_data=np.arange(40, dtype=np.int16)[::-1]), ACCEPTED),
    ("no samples", good_read(raw_data=np.zeros(0, dtype=np.int16)), ACCEPTED),
    # read id
    ("empty read id", good_read(read_id=""), REFUSED),
    ("read id bytes", good_read(read_id=b"id"), REFUSED),
    # order of refusal: the first fault in dict order decides
    ("refusal before raise", ordered(("read_id", 5), ("start_time", -1)), REFUSED),
    ("raise before refusal", ordered(("start_time", -1), ("read_id", 5)), RuntimeError),
    ("key not text", {**good_read(), 5: "x"}, RuntimeError),
]


@pytest.fixture(scope="module")
def client():
    return Quorvel("ipc:///tmp/pelmora-nobody-listens", "cfg")


@pytest.mark.parametrize("read, expected", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_read_dict_rules(client, read, expected):
    if expected is RuntimeError:
        with pytest.raises(RuntimeError):
            client.pass_read(read)
        return
    answer = client.pass_read(read)
    if expected == REFUSED:
        assert answer == Quorvel.bad_read
    else:
        assert answer == Quorvel.not_accepting_reads
    # The batch form applies the same rules.
    assert (client.pass_reads([good_read(), read]) == Quorvel.bad_read) == (expected == REFUSED)


def test_bad_read_wins_over_a_negative_wait_which_raises_otherwise(client):
    assert client.pass_read(without("read_id"), -5) == Quorvel.bad_read
    assert client.pass_reads([good_read(), {}], -5) == Quorvel.bad_read
    with pytest.raises(ValueError, match="wait_duration_ms"):
        client.pass_read(good_read(), -5)


def test_batch_items_go_through_the_dict_constructor(client):
    assert client.pass_reads([list(good_read().items())]) == Quorvel.not_accepting_reads
    with pytest.raises((TypeError, ValueError)):
        client.pass_reads([5])
    with pytest.raises(TypeError):
        client.pass_reads((good_read(),))
    with pytest.raises(TypeError):
        client.pass_read([("read_tag", 1)])
