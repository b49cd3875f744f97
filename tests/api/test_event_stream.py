"""The controller's event stream on /internal/ws/events."""

import websocket

from lan_helpers import (STOPPED_FRAME, Browser, Controller, approve, compact, start_sharing)


def test_exact_frames_on_two_streams_opened_at_different_times(backend, tmp_path):
    lan = start_sharing(backend, tmp_path)
    early = Controller(backend)
    browser = Browser(lan)
    browser.announce(device="Pixel")
    connected = ('{"data":{"action":"client_connected","client_id":"%s","device":"Pixel",'
                 '"ip":"127.0.0.1"},"event":"client"}' % browser.client_id)
    assert early.next_frame() == connected

    late = Controller(backend)  # subscribes after the client_connected event
    token = approve(backend, browser.client_id).json()["session_id"]
    approved = ('{"data":{"action":"client_approved","client_id":"%s","device":"Pixel",'
                '"session_id":"%s"},"event":"client"}' % (browser.client_id, token))
    rejected_nobody = backend.post("/internal/reject/nobody").json()
    assert rejected_nobody == {"status": "error"}  # emits nothing
    assert backend.post("/internal/stop").json() == {"status": "success"}

    for controller in (early, late):
        assert controller.next_frame() == approved
        assert controller.next_frame() == STOPPED_FRAME
    # Both streams stay open after a stop.
    browser.close()
    assert backend.post("/internal/stop").json() == {"status": "success"}
    for controller in (early, late):
        assert controller.next_frame() == STOPPED_FRAME


def test_ping_is_answered_and_controller_text_is_ignored(backend):
    controller = Controller(backend)
    controller.ws.send("hello")
    controller.ws.send_binary(b"\x00\x01")
    controller.ws.ping("abc")
    opcode, payload = controller.ws.recv_data(control_frame=True)
    assert (opcode, payload) == (websocket.ABNF.OPCODE_PONG, b"abc")
    backend.post("/internal/stop")
    assert controller.next_frame() == STOPPED_FRAME


def test_server_answers_a_close_and_ends_the_stream(backend):
    controller = Controller(backend)
    controller.ws.send_close()
    opcode, _ = controller.ws.recv_data(control_frame=True)
    assert opcode == websocket.ABNF.OPCODE_CLOSE


def test_event_data_is_forwarded_unchanged(backend, tmp_path):
    lan = start_sharing(backend, tmp_path)
    controller = Controller(backend)
    browser = Browser(lan)
    browser.announce({"device": "Caf\u00e9 \"quoted\" \\ \U0001F600", "user_agent": ""})
    frame = controller.next_frame()
    assert frame == compact({"data": {"action": "client_connected",
                                      "client_id": browser.client_id,
                                      "device": "Caf\u00e9 \"quoted\" \\ \U0001F600",
                                      "ip": "127.0.0.1"}, "event": "client"})
