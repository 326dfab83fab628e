#!/usr/bin/python3
"""Debian's python3-h2 as an independent HTTP/2 peer for the frame layer's tests.

  h2_peer.py client-bytes    prints (hex) what an h2 client sends: the preface, SETTINGS, a GET
                             whose header block needs CONTINUATION frames, a POST with a padded
                             body, PING, WINDOW_UPDATE, PRIORITY and RST_STREAM.
  h2_peer.py read-server     an h2 client that has sent a GET on stream 1 reads the server's
                             frames (hex on standard input) and prints one line per event.
  h2_peer.py flow-client     a conversation, one hex line each way per turn: an h2 client with
                             small stream windows asks for /size/100000, /size/300000 and
                             /size/0 and posts 150000 bytes as the server's windows allow. h2
                             refuses any DATA beyond its windows. At the end it prints
                             "done 1=<bytes> 3=<bytes> 5=<bytes> 7=<answer to the post>".
  h2_peer.py features-client the same conversation for the rest: a GET whose header block needs
                             CONTINUATION frames and is answered with a push, a padded POST with
                             trailers, a POST the client resets midway, a field name in upper
                             case (which the server must refuse on its stream alone) and a PING.
                             It prints one line per event it saw, then "done".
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


def expected_body(size):
    return bytes(ord("a") + i % 26 for i in range(size))


def converse(conn, finished, on_event, before_send=None):
    """Writes our bytes, reads the server's, until finished() holds."""
    while True:
        if before_send:
            before_send()
        sys.stdout.write(conn.data_to_send().hex() + "\n")
        sys.stdout.flush()
        line = sys.stdin.readline()
        if not line:
            print("server went away")
            sys.exit(1)
        for event in conn.receive_data(bytes.fromhex(line.strip())):
            on_event(event)
        if finished():
            return


def flow_client():
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.local_settings = h2.settings.Settings(client=True, initial_values={
        h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 5000})
    conn.initiate_connection()
    base = [(":scheme", "https"), (":authority", "example")]
    for stream, size in ((1, 100000), (3, 300000), (5, 0)):
        conn.send_headers(stream, [(":method", "GET"), (":path", f"/size/{size}")] + base,
                          end_stream=True)
    post = b"p" * 150000
    conn.send_headers(7, [(":method", "POST"), (":path", "/echo-length")] + base +
                      [("content-length", str(len(post)))])
    bodies = {1: b"", 3: b"", 5: b"", 7: b""}
    ended = set()
    sent = [0]

    def pump_post():
        while sent[0] < len(post):
            room = min(conn.local_flow_control_window(7), conn.max_outbound_frame_size,
                       len(post) - sent[0])
            if room <= 0:
                return
            conn.send_data(7, post[sent[0]:sent[0] + room], end_stream=sent[0] + room == len(post))
            sent[0] += room

    def on_event(event):
        if isinstance(event, h2.events.DataReceived):
            bodies[event.stream_id] += event.data
            conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            ended.add(event.stream_id)
        elif isinstance(event, (h2.events.StreamReset, h2.events.ConnectionTerminated)):
            print(f"unexpected {event}")
            sys.exit(1)

    converse(conn, lambda: ended == set(bodies), on_event, pump_post)
    for stream, size in ((1, 100000), (3, 300000), (5, 0)):
        if bodies[stream] != expected_body(size):
            print(f"stream {stream} body differs")
            sys.exit(1)
    print("done " + " ".join(f"{s}={len(bodies[s])}" for s in (1, 3, 5)) +
          f" 7={bodies[7].decode()}")


def features_client():
    conn = h2.connection.H2Connection(h2.config.H2Configuration(
        client_side=True, validate_outbound_headers=False, normalize_outbound_headers=False))
    conn.initiate_connection()
    base = [(":scheme", "https"), (":authority", "example")]
    big = [(":method", "GET"), (":path", "/push")] + base
    big += [(f"x-field-{i}", "v" * 200) for i in range(120)]
    conn.send_headers(1, big, end_stream=True)
    conn.send_headers(3, [(":method", "POST"), (":path", "/echo")] + base)
    conn.send_data(3, b"hello", pad_length=20)
    conn.send_data(3, b" world", pad_length=3)
    conn.send_headers(3, [("x-checksum", "abc")], end_stream=True)
    conn.send_headers(5, [(":method", "POST"), (":path", "/slow")] + base)
    conn.send_data(5, b"part")
    conn.reset_stream(5, error_code=8)
    conn.send_headers(7, [(":method", "GET"), (":path", "/")] + base + [("X-Upper", "1")],
                      end_stream=True)
    conn.send_headers(9, [(":method", "GET"), (":path", "/size/10")] + base, end_stream=True)
    conn.ping(b"pingpong")
    lines = []
    bodies = {}
    ended = set()
    seen = {"ping": False}

    def on_event(event):
        if isinstance(event, h2.events.PushedStreamReceived):
            path = dict(event.headers)[b":path"].decode()
            lines.append(f"push {event.pushed_stream_id} on {event.parent_stream_id} {path}")
        elif isinstance(event, h2.events.ResponseReceived):
            lines.append(f"response {event.stream_id} {dict(event.headers)[b':status'].decode()}")
        elif isinstance(event, h2.events.DataReceived):
            bodies[event.stream_id] = bodies.get(event.stream_id, b"") + event.data
            conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            ended.add(event.stream_id)
        elif isinstance(event, h2.events.StreamReset):
            lines.append(f"reset {event.stream_id} {int(event.error_code)}")
            ended.add(event.stream_id)
        elif isinstance(event, h2.events.PingAckReceived):
            lines.append(f"pingack {event.ping_data.decode()}")
            seen["ping"] = True
        elif isinstance(event, h2.events.ConnectionTerminated):
            print(f"unexpected {event}")
            sys.exit(1)

    converse(conn, lambda: {1, 2, 3, 7, 9} <= ended and seen["ping"], on_event)
    for stream in sorted(bodies):
        lines.append(f"body {stream} {bodies[stream].decode()}")
    for line in sorted(lines):
        print(line)
    print("done")


if __name__ == "__main__":
    {"client-bytes": client_bytes, "read-server": read_server, "flow-client": flow_client,
     "features-client": features_client}[sys.argv[1]]()
