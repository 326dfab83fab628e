#!/usr/bin/python3
"""Debian's python3-h2 as an independent HTTP/2 peer for the frame layer's tests.

  h2_peer.py client-bytes    prints (hex) what an h2 client sends: the preface, SETTINGS, a GET
                             whose header block needs CONTINUATION frames, a POST with a padded
                             body, PING, WINDOW_UPDATE, PRIORITY and RST_STREAM.
  h2_peer.py read-server     an h2 client that has sent a GET on stream 1 reads the server's
                             frames (hex on standard input) and prints one line per event.
"""
import sys

import h2.config
import h2.connection
import h2.events


def client_bytes():
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1 << 20})
    big = [(":method", "GET"), (":scheme", "https"), (":path", "/big"), (":authority", "example")]
    big += [(f"x-field-{i}", "v" * 200) for i in range(120)]
    conn.send_headers(1, big, end_stream=True)
    conn.send_headers(3, [(":method", "POST"), (":scheme", "https"), (":path", "/post"),
                          (":authority", "example")])
    conn.send_data(3, b"hello body", end_stream=True, pad_length=5)
    conn.ping(b"12345678")
    conn.increment_flow_control_window(1000)
    conn.prioritize(5, weight=32, depends_on=3, exclusive=True)
    conn.send_headers(5, [(":method", "GET"), (":scheme", "https"), (":path", "/"),
                          (":authority", "example")])
    conn.reset_stream(5, error_code=8)
    sys.stdout.write(conn.data_to_send().hex() + "\n")


def read_server():
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    conn.send_headers(1, [(":method", "GET"), (":scheme", "https"), (":path", "/"),
                          (":authority", "example")], end_stream=True)
    conn.data_to_send()
    events = conn.receive_data(bytes.fromhex(sys.stdin.read().strip()))
    for event in events:
        if isinstance(event, h2.events.ResponseReceived):
            names = ",".join(f"{n.decode()}={len(v)}" for n, v in event.headers)
            print(f"response {event.stream_id} {names}")
        elif isinstance(event, h2.events.DataReceived):
            print(f"data {event.stream_id} {event.data.decode()} pad={event.flow_controlled_length - len(event.data)}")
        elif isinstance(event, h2.events.StreamEnded):
            print(f"ended {event.stream_id}")
        elif isinstance(event, h2.events.RemoteSettingsChanged):
            print("settings " + " ".join(f"{int(k)}={v.new_value}"
                                         for k, v in sorted(event.changed_settings.items())))
        elif isinstance(event, h2.events.PingAckReceived):
            print(f"pingack {event.ping_data.decode()}")
        elif isinstance(event, h2.events.WindowUpdated):
            print(f"window {event.stream_id} {event.delta}")
        elif isinstance(event, h2.events.ConnectionTerminated):
            print(f"goaway {event.error_code} {event.last_stream_id} {event.additional_data.decode()}")
        elif isinstance(event, h2.events.SettingsAcknowledged):
            print("settingsack")
        else:
            print(type(event).__name__)


if __name__ == "__main__":
    {"client-bytes": client_bytes, "read-server": read_server}[sys.argv[1]]()
