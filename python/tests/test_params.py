"""set_params: conversions, refusals, and all-or-nothing over every client.

The clients' settings are read back from get_internal_state.
"""

import json

import pytest

import pelmora

Quorvel = pelmora.Quorvel


def client_states(client):
    """The JSON state of every client, in client order."""
    text, states, decoder = client.get_internal_state(), [], json.JSONDecoder()
    position = 0
    while True:
        while position < len(text) and text[position].isspace():
            position += 1
        if position == len(text):
            return states
        state, position = decoder.raw_decode(text, position)
        states.append(state)


DEFAULTS = {"m_timeout": 2000, "priority": 1, "m_barcode_kits": "", "m_enable_moves": False,
            "m_max_reads_queued": 20, "m_block_size": 256000, "m_server_file_load_timeout": 180,
            "m_align_index_file": ""}

CASES = [
    ("empty", {}, Quorvel.success, {}),
    ("query_timeout", {"query_timeout": 5000}, Quorvel.success, {"m_timeout": 5000}),
    ("integer-like object", {"max_reads_queued": True}, Quorvel.success, {"m_max_reads_queued": 1}),
    ("bytes key", {b"query_timeout": 700}, Quorvel.success, {"m_timeout": 700}),
    ("float for an integer", {"query_timeout": 5000.0}, Quorvel.failed, {}),
    ("negative", {"query_timeout": -1}, Quorvel.failed, {}),
    ("above 32 bits", {"query_timeout": 2 ** 32}, Quorvel.failed, {}),
    ("64-bit key above 64 bits", {"max_message_size": 2 ** 64}, Quorvel.failed, {}),
    ("kits as a list", {"barcode_kits": ["KIT_A", "KIT_B"]}, Quorvel.success, {"m_barcode_kits": "KIT_A KIT_B"}),
    ("kits as text", {"barcode_kits": "KIT_A KIT_B"}, Quorvel.success, {"m_barcode_kits": "KIT_A KIT_B"}),
    ("kits with a number", {"barcode_kits": ["KIT_A", 3]}, Quorvel.failed, {}),
    ("text as bytes", {"barcode_kits": b"KIT_A"}, Quorvel.failed, {}),
    ("bool from int", {"move_enabled": 1}, Quorvel.success, {"m_enable_moves": True}),
    ("bool from None", {"move_enabled": None}, Quorvel.success, {"m_enable_moves": False}),
    ("bool from text", {"move_enabled": "yes"}, Quorvel.failed, {}),
    ("priority member", {"priority": Quorvel.high_priority}, Quorvel.success, {"priority": 0}),
    ("priority as text", {"priority": "high"}, Quorvel.failed, {}),
    ("priority as int", {"priority": 0}, Quorvel.failed, {}),
    ("priority without a member", {"priority": Quorvel.read_priority(42)}, Quorvel.failed, {}),
    ("unknown key after a good one", {"query_timeout": 5000, "colour": "red"}, Quorvel.failed, {}),
    ("unknown key before a good one", {"colour": "red", "query_timeout": 5000}, Quorvel.failed, {}),
    ("bad value after a priority", {"priority": Quorvel.low_priority, "query_timeout": -1}, Quorvel.failed, {}),
    ("key not text", {5: 1}, Quorvel.failed, {}),
    # The client refuses a zero block size: the priority given with it must not stick either.
    ("refused by the client", {"priority": Quorvel.low_priority, "max_message_size": 0}, Quorvel.failed, {}),
    ("several", {"client_name": ["a", "b"], "max_message_size": 1000, "server_file_load_timeout": 5,
                 "priority": Quorvel.low_priority, "move_enabled": True},
     Quorvel.success, {"m_block_size": 1000, "m_server_file_load_timeout": 5, "priority": 2, "m_enable_moves": True}),
]


@pytest.mark.parametrize("params, expected, changed", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_params_apply_to_every_client_or_to_none(params, expected, changed):
    client = Quorvel("ipc:///tmp/pelmora-nobody-listens", "cfg", 3)
    assert client.set_params(params) == expected
    wanted = dict(DEFAULTS, **changed)
    for state in client_states(client):
        assert {key: state[key] for key in wanted} == wanted


def test_params_take_only_dicts():
    client = Quorvel("ipc:///tmp/pelmora-nobody-listens", "cfg")
    with pytest.raises(TypeError):
        client.set_params([("query_timeout", 5)])


def test_a_connected_object_takes_no_params_even_malformed_ones(stand_in_server):
    client = Quorvel(stand_in_server.endpoint, "cfg", 2)
    assert client.connect() == Quorvel.success
    try:
        assert client.set_params({"colour": object()}) == Quorvel.already_connected
        assert client.set_params({"query_timeout": 5}) == Quorvel.already_connected
    finally:
        assert client.disconnect() == Quorvel.success
    assert client.set_params({"query_timeout": 5}) == Quorvel.success
