"""LAN ports that browsers refuse to connect to are refused where ports are validated."""

import pytest

from lan_helpers import lan_status, port_is_bindable, sharing_body

# Every port in the accepted range that browsers refuse before they send a request.
REFUSED = [1719, 1720, 1723, 2049, 3659, 4045, 4190, 5060, 5061, 6000, 6566,
           6665, 6666, 6667, 6668, 6669, 6679, 6697]


def refusal(port):
    return ('{"detail":["port must not be %d: web browsers refuse to connect to it as an unsafe'
            ' port"],"message":"Invalid config","status":"error"}' % port)


@pytest.mark.parametrize("port", REFUSED)
def test_refused_port_is_named_by_both_validations(backend, tmp_path, port):
    for answer in (backend.put("/internal/config", json={"port": port}),
                   backend.post("/internal/start", json=sharing_body(tmp_path, port))):
        assert (answer.status_code, answer.text) == (400, refusal(port))
    assert not (backend.data_dir / "config.json").exists()
    assert backend.get("/internal/status").json()["running"] is False


def test_range_message_comes_first_with_internal_port_after(backend):
    answer = backend.put("/internal/config", json={"port": 2049, "internal_port": 20000})
    assert answer.json()["detail"] == [
        "port must not be 2049: web browsers refuse to connect to it as an unsafe port",
        "internal_port must be in range 1000-10000"]


@pytest.mark.parametrize("port", [1000, 8080, 10000])
def test_other_ports_still_start(backend, tmp_path, port):
    assert backend.put("/internal/config", json={"port": port}).json() == {"status": "success"}
    free = port_is_bindable(port)
    answer = backend.post("/internal/start", json=sharing_body(tmp_path, port))
    assert answer.status_code == 200
    if free:
        assert answer.json() == {"status": "success"}
        assert lan_status(port) == '{"status":"pending"}'
    else:
        # Another program holds the port: the bind fails, but validation let it through.
        assert answer.json() == {"status": "error"}
