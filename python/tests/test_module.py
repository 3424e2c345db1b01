"""Registration, enums and the module's conversion helpers: no server needed."""

import operator
import os
import pathlib
import pickle
import re
import subprocess
import sys
import tempfile

import numpy as np
import pytest

import pelmora

Quorvel = pelmora.Quorvel


def test_interpreter_gate_is_for_the_system_python():
    # The module is built for the system's Python 3; the gate cases that need
    # another interpreter version cannot run here.
    assert sys.version_info[:2] == (3, 11)
    pytest.skip("refusing other interpreter versions needs those interpreters")


def test_methods_take_their_arguments_as_registered():
    names = [name for name in Quorvel.__dict__ if not name.startswith("__") or name in ("__init__", "__repr__")]
    for method in ("set_params", "get_status", "get_error_message", "get_internal_state", "connect",
                   "get_address", "pass_read", "pass_reads", "get_completed_reads", "finish", "disconnect",
                   "get_basecalling_config", "get_alignment_sam_header", "get_barcode_kits", "get_server_stats",
                   "get_server_information", "get_server_internal_state", "get_software_version",
                   "get_protocol_version"):
        assert method in names
    client = Quorvel("ipc:///tmp/pelmora-nobody-listens", "cfg")
    # Keywords work for the instance methods, never for the server queries.
    assert client.pass_read(read={}, wait_duration_ms=0) == Quorvel.bad_read
    for bad_wait in (2 ** 31, 1.5):
        with pytest.raises(TypeError):
            client.pass_read({}, bad_wait)
    with pytest.raises(TypeError):
        Quorvel.get_server_stats(address="ipc:///tmp/x", timeout=10)
    for bad_timeout in (-1, 2.5, 2 ** 32):
        with pytest.raises(TypeError):
            Quorvel.get_server_stats("ipc:///tmp/x", bad_timeout)
    with pytest.raises(AttributeError):
        client.some_new_attribute = 1
    assert Quorvel.__repr__.__doc__ is None and Quorvel.status.__doc__ is None
    assert Quorvel.pass_read.__doc__ == Quorvel.pass_reads.__doc__
    assert Quorvel.get_error_message.__doc__ == (
        "Get the error message, if any.\n\n:returns: The current error message string, if any.")


def test_versions_are_triples_of_ints():
    for version in (Quorvel.get_software_version(), Quorvel.get_protocol_version()):
        assert isinstance(version, tuple) and len(version) == 3 and all(isinstance(n, int) for n in version)
    assert Quorvel.get_protocol_version() == (26, 0, 0)


ENUMS = [
    (Quorvel.status, ["disconnected", "preparing_connection", "loading_config", "loading_alignment_index",
                      "loading_bed_file", "connecting", "connected", "error_state"]),
    (Quorvel.result, ["success", "no_connection", "already_connected", "not_ready", "timed_out",
                      "invalid_response", "basecall_config_unavailable", "barcode_kit_unavailable",
                      "align_index_unavailable", "bed_file_unavailable", "file_load_timeout", "failed",
                      "bad_request", "bad_reply", "invalid_aligner_options"]),
    (Quorvel.pass_read_result, ["read_accepted", "not_accepting_reads", "queue_full", "bad_read"]),
    (Quorvel.read_priority, ["high_priority", "medium_priority", "low_priority"]),
]


@pytest.mark.parametrize("enum, names", ENUMS, ids=lambda value: getattr(value, "__name__", ""))
def test_enum_members_values_texts_and_pickling(enum, names):
    assert list(enum.__members__) == names
    for value, name in enumerate(names):
        member = enum.__members__[name]
        assert getattr(Quorvel, name) is member, "members are exported into the class"
        assert member.value == value and int(member) == value and operator.index(member) == value
        assert member.name == name
        assert enum(value) == member and hash(enum(value)) == hash(member)
        assert member != value, "no comparison with plain ints"
        assert str(member) == "%s.%s" % (enum.__name__, name)
        assert repr(member) == "<%s.%s: %d>" % (enum.__name__, name, value)
        assert pickle.loads(pickle.dumps(member)) == member


def test_enum_identity_and_unknown_values():
    assert Quorvel.connected is Quorvel.status.connected
    assert Quorvel.status(6) == Quorvel.connected and int(Quorvel.error_state) == 7
    assert Quorvel.success != Quorvel.read_accepted, "same value, different enums"
    unknown = Quorvel.result(42)
    assert unknown.value == 42 and unknown.name == "???"


NOBODY = "ipc:///tmp/pelmora-nobody-listens"
VALID_READ = {"read_tag": 1, "read_id": "r", "raw_data": np.zeros(200, dtype=np.int16), "daq_offset": 0.0,
              "daq_scaling": 1.0, "sampling_rate": 5000.0, "start_time": 0}
# Each method whose docstring lists the codes it returns, the enum of those
# codes, and a call (on an object that never connected) with what it returns.
RETURNED_CODES = [
    ("set_params", Quorvel.result, lambda client: client.set_params({"no_such_key": 1})),
    ("get_status", Quorvel.status, lambda client: client.get_status()),
    ("connect", Quorvel.result, None),
    ("pass_read", Quorvel.pass_read_result, lambda client: client.pass_read(VALID_READ)),
    ("pass_reads", Quorvel.pass_read_result, lambda client: client.pass_reads([{}])),
    ("finish", Quorvel.result, lambda client: client.finish(1)),
    ("disconnect", Quorvel.result, lambda client: client.disconnect()),
    ("get_basecalling_config", Quorvel.result, lambda client: client.get_basecalling_config()[1]),
    ("get_alignment_sam_header", Quorvel.result, lambda client: client.get_alignment_sam_header()[1]),
    ("get_barcode_kits", Quorvel.result, lambda client: Quorvel.get_barcode_kits(NOBODY, 20)[1]),
    ("get_server_stats", Quorvel.result, lambda client: Quorvel.get_server_stats(NOBODY, 20)[1]),
    ("get_server_information", Quorvel.result, lambda client: Quorvel.get_server_information(NOBODY, 20)[1]),
    ("get_server_internal_state", Quorvel.result,
     lambda client: Quorvel.get_server_internal_state(NOBODY, 20)[1]),
]


@pytest.mark.parametrize("method, enum, call", RETURNED_CODES, ids=[case[0] for case in RETURNED_CODES])
def test_docstrings_name_the_codes_their_methods_return(method, enum, call):
    # The codes are listed one a line, "    name: meaning", after ":returns:".
    returns = getattr(Quorvel, method).__doc__.split(":returns:")[1]
    named = re.findall(r"^    (\w+): ", returns, re.MULTILINE)
    assert named and len(set(named)) == len(named)
    assert [name for name in named if name not in enum.__members__] == [], \
        "not a member of %s, which %s returns" % (enum.__name__, method)
    if call is not None:
        assert call(Quorvel(NOBODY, "cfg")).name in named


def test_conversion_helpers_on_their_fixed_inputs():
    metadata = pelmora.test_metadata_to_dict()
    assert metadata["read_id"] == "Test read-id" and metadata["channel"] == 4
    assert metadata["duration"] == 12000450138 and metadata["daq_scaling"] == 2.700000047683716
    assert metadata["strand_orientation"] and metadata["is_duplex_parent"] == 0
    assert type(metadata["is_duplex_parent"]) is int
    # An empty model version id is reported by its second name, after the read group.
    assert list(metadata)[-1] == "model_version_id" and metadata["model_version_id"] == ""
    assert not [key for key in metadata if key.startswith(("barcode_", "alignment_", "poly_tail_"))]
    assert "mean_qscore" not in metadata

    datasets = pelmora.test_datasets_to_dict()
    assert list(datasets) == ["raw_data", "sequence"]
    assert datasets["raw_data"].dtype == np.int16 and datasets["raw_data"].shape == (1000,)
    assert np.array_equal(datasets["raw_data"], np.arange(1000))
    assert datasets["sequence"] == "ACGTCGTGTT"

    round_trip = pelmora.test_dict_to_readholder()
    assert list(round_trip) == ["read_tag", "sub_tag", "priority", "metadata", "datasets"]
    assert round_trip["read_tag"] == 4294967286 and round_trip["sub_tag"] == 0
    assert round_trip["priority"] == Quorvel.medium_priority
    assert {key: round_trip["metadata"][key] for key in
            ("read_id", "daq_offset", "daq_scaling", "sampling_rate", "start_time")} == {
        "read_id": "test_read", "daq_offset": 1.5, "daq_scaling": 2.5, "sampling_rate": 5.5, "start_time": 6}
    assert list(round_trip["datasets"]) == ["raw_data"]
    assert np.array_equal(round_trip["datasets"]["raw_data"], np.arange(100))

    read = pelmora.test_readholder_to_dict()
    assert read["read_tag"] == 4294967286 and read["priority"] == Quorvel.medium_priority
    assert read["metadata"]["read_id"] == "Test read-id" and read["metadata"]["channel"] == 4
    assert read["metadata"]["daq_offset"] == float(np.float32(1.8))
    assert np.array_equal(read["datasets"]["raw_data"], np.arange(1000))
    assert read["datasets"]["sequence"] == "ACGTCGTGTT"

    config = pelmora.test_config_details_to_dict()
    assert list(config.items()) == [("config_name", "test_config_filename.cfg"), ("duplex", False),
                                    ("model_stride", 1), ("model_version_id", "test_model_version_id")]
    assert config["duplex"] is False


@pytest.mark.parametrize("items, expected", [
    (["a", "b", "c"], (True, "a b c")),
    ([], (True, "")),
    (["a", 1], (False, "a")),
    (["", "a"], (True, "a")),
    (["a", "", "b"], (True, "a  b")),
])
def test_string_lists_join_with_single_spaces(items, expected):
    assert pelmora.test_str_list_concat(items) == expected


def test_string_list_join_takes_only_lists():
    with pytest.raises(TypeError):
        pelmora.test_str_list_concat(("a", "b"))


def test_import_works_from_an_installed_prefix():
    build = os.environ.get("QUORVEL_BINARY_DIR")
    if not build or not (pathlib.Path(build) / "cmake_install.cmake").exists():
        pytest.skip("needs QUORVEL_BINARY_DIR pointing at a build folder")
    with tempfile.TemporaryDirectory(prefix="pelmora-install-") as prefix:
        subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
        # A clean environment: the run path alone must find libquorvel, and
        # it must be the installed one, not the build tree's.
        environment = {key: value for key, value in os.environ.items()
                       if key not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
        environment["PYTHONPATH"] = str(pathlib.Path(prefix) / "lib" / "python")
        probe = ("import pelmora\n"
                 "print(pelmora.__file__)\n"
                 "print(pelmora.Quorvel.get_protocol_version())\n"
                 "print([line.split()[-1] for line in open('/proc/self/maps') if 'libquorvel' in line][0])\n")
        output = subprocess.run([sys.executable, "-c", probe], env=environment, check=True,
                                capture_output=True, text=True).stdout.splitlines()
        assert output[0].startswith(prefix)
        assert output[1] == "(26, 0, 0)"
        assert os.path.realpath(output[2]).startswith(os.path.realpath(prefix))
