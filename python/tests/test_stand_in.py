"""The Python fixture of the stand-in server: start, control, log, restart."""

import pytest


def test_controls_answer_and_the_server_restarts_on_its_endpoint(stand_in_server):
    status = stand_in_server.control("status")
    assert status["requests"] == 0
    assert status["connections"] == 0
    with pytest.raises(RuntimeError, match="unknown command"):
        stand_in_server.control("frobnicate")
    stand_in_server.control("fault silent kind=HEARTBEAT_PING count=0")
    assert stand_in_server.control("status")["faults"] == 1

    endpoint = stand_in_server.endpoint
    stand_in_server.kill()
    assert not stand_in_server.running
    stand_in_server.start()
    assert stand_in_server.endpoint == endpoint
    assert stand_in_server.control("status")["faults"] == 0, "a new process starts without faults"
    assert stand_in_server.request_log() == []


def test_a_bad_scenario_keeps_the_server_from_starting(stand_in_server_factory):
    server = stand_in_server_factory(scenario=["set loading_polls 3"])
    assert server.running
    with pytest.raises(RuntimeError, match="did not get ready"):
        stand_in_server_factory(scenario=["set loading_polls many"])
