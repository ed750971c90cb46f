"""Nodes of this build and nodes of the build before incarnations travelled still call each
other. wire/frames_before.json holds the frames an interpreter node and a device node of
that build exchanged (wire/capture.py recorded them); here each side of this build meets
the other side's recorded frames, through raw sockets.

Set VELTO_PEER_BUILD to the python directory of another build (velto, with velto_sim in
a testing directory inside it or next to it) to run live nodes of both builds against each
other too."""
import json
import os
import struct
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import velto
import velto_sim
from conftest import HERE
from kit_process import NodeProcess, private_endpoints

sys.path.insert(0, os.path.join(HERE, "wire"))
from raw_zmq import PUB, PULL, PUSH, SUB, Socket  # noqa: E402

with open(os.path.join(HERE, "wire", "frames_before.json")) as _file:
    RECORDED = [(f["from"], [bytes.fromhex(x) for x in f["frames"]]) for f in json.load(_file)["frames"]]
REQUESTS = [frames for side, frames in RECORDED if side == "interpreter"]
ANSWERS = [frames for side, frames in RECORDED if side == "hub"]
# What each recorded request is: the content request, Sample.add(1, 2), the write
# Sample.label = "x", the read of Sample.label and Sample.fail().
REPORT, ADD, SET, GET, FAIL = REQUESTS
REPORT_ANSWER, ADD_ANSWER, GET_ANSWER, FAIL_ANSWER = ANSWERS
TRAILER_TAG = 0x31434E49


def old_layout(body):
    """A body as a reader of the recorded build reads it: kind, header (or a response's
    destination and command), payload; and the bytes it leaves unread."""
    kind, = struct.unpack_from("<i", body, 0)
    if kind == 3:
        destination, command, size = struct.unpack_from("<QiQ", body, 4)
        front, fields = 4 + 20, (destination, command)
    else:
        fields = struct.unpack_from("<QQQiQ", body, 4)
        size, = struct.unpack_from("<Q", body, 4 + 36)
        front = 4 + 36 + 8
    return kind, fields, body[front:front + size], body[front + size:]


def without_correlation_id(payload):
    """The payload with its (last) correlation id blanked: counters differ between runs."""
    at = payload.rfind(b"00000000-0000-0000-")
    return payload if at < 0 else payload[:at] + b"?" * 36 + payload[at + 36:]


def correlation_id(payload):
    at = payload.rfind(b"00000000-0000-0000-")
    return payload[at:at + 36]


def exchange(push, sub, frames, timeout=10.0):
    """Sends a request again and again until its answer comes (the subscription may still
    be on its way); answers to earlier requests are passed over."""
    cid = correlation_id(frames[1])
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        push.send(*frames)
        resend = time.monotonic() + 0.2
        while time.monotonic() < resend:
            answer = sub.receive(50)
            if answer is not None and correlation_id(answer[1]) == cid:
                return answer
    raise TimeoutError("no answer")


def test_a_node_of_this_build_answers_the_recorded_interpreter(tmp_path):
    with NodeProcess("device_node.py", *private_endpoints(tmp_path)) as node:
        push, sub = Socket(PUSH).connect(node.pull), Socket(SUB).connect(node.publish).subscribe("2")
        try:
            topic, body = exchange(push, sub, REPORT)
            assert topic == b"2"
            kind, fields, payload, rest = old_layout(body)
            recorded = old_layout(REPORT_ANSWER[1])
            # The same response, its content as before; the store's incarnation follows
            # the content, inside the payload, where the recorded reader stopped.
            assert (kind, fields, rest) == recorded[:2] + (b"",)
            assert payload[:len(recorded[2])] == recorded[2] and len(payload) == len(recorded[2]) + 8
            assert struct.unpack_from("<Q", payload, len(recorded[2]))[0] != 0

            # Calls without an incarnation are served as they were, byte for byte.
            assert exchange(push, sub, ADD) == ADD_ANSWER
            push.send(*SET)
            assert exchange(push, sub, GET) == GET_ANSWER
            assert exchange(push, sub, FAIL) == FAIL_ANSWER
        finally:
            push.close()
            sub.close()


def test_an_interpreter_of_this_build_calls_the_recorded_node():
    # A hub that answers as the recorded device node did: the interpreter's requests have
    # the recorded layout, and with no incarnation told, carry none.
    with tempfile.TemporaryDirectory() as directory:
        publish, pull = private_endpoints(directory)
        pub, pull_socket = Socket(PUB).bind(publish), Socket(PULL).bind(pull)
        received, stop = [], threading.Event()

        def hub():
            answers = {REPORT[1][:4 + 36]: REPORT_ANSWER, ADD[1][:4 + 36]: ADD_ANSWER, GET[1][:4 + 36]: GET_ANSWER,
                       FAIL[1][:4 + 36]: FAIL_ANSWER}
            while not stop.is_set():
                request = pull_socket.receive(50)
                if request is None:
                    continue
                received.append(request)
                answer = answers.get(request[1][:4 + 36])
                if answer is None:
                    continue
                cid = correlation_id(request[1])
                pub.send(answer[0], answer[1].replace(correlation_id(answer[1]), cid, 1))

        thread = threading.Thread(target=hub, daemon=True)
        thread.start()
        try:
            velto.setup_local_node(pull, publish, 2)
            velto.open_remote_node(1, "recorded")
            sample = velto.recorded.Sample
            assert sample.add(1, 2) == 3
            sample.label = "x"
            assert sample.label == "x"
            with pytest.raises(RuntimeError, match="^sample failure$"):
                sample.fail()
            velto.close_remote_node("recorded")
        finally:
            stop.set()
            thread.join()
            pub.close()
            pull_socket.close()
    by_kind = {}
    for topic, body in received:
        by_kind.setdefault(body[:4 + 36], (topic, body))
    for recorded in (REPORT, ADD, SET, GET, FAIL):
        topic, body = by_kind[recorded[1][:4 + 36]]
        assert topic == recorded[0]
        assert without_correlation_id(body) == without_correlation_id(recorded[1])


def test_calls_to_a_store_that_told_its_incarnation_carry_it_behind_the_payload(tmp_path):
    # What a recorded reader reads of such a call is the recorded call; the trailer is
    # left unread.
    with NodeProcess("device_node.py", *private_endpoints(tmp_path)) as node, \
            tempfile.TemporaryDirectory() as directory:
        relay_publish, relay_pull = private_endpoints(directory)
        downstream, upstream = Socket(PUB).bind(relay_publish), Socket(PULL).bind(relay_pull)
        push, sub = Socket(PUSH).connect(node.pull), Socket(SUB).connect(node.publish).subscribe("2")
        seen, stop = [], threading.Event()

        def relay():
            while not stop.is_set():
                request = upstream.receive(20)
                if request is not None:
                    seen.append(request)
                    push.send(*request)
                answer = sub.receive(0)
                if answer is not None:
                    downstream.send(*answer)

        thread = threading.Thread(target=relay, daemon=True)
        thread.start()
        try:
            velto.setup_local_node(relay_pull, relay_publish, 2)
            velto.open_remote_node(1, "told")
            assert velto.told.Sample.add(1, 2) == 3
            velto.told.Sample.label = "x"
            # Answered once the write before it has passed the relay.
            assert velto.told.Sample.label == "x"
            velto.close_remote_node("told")
        finally:
            stop.set()
            thread.join()
            for socket in (downstream, upstream, push, sub):
                socket.close()
    calls = {body[:4 + 36]: body for _, body in seen}
    incarnations = set()
    for recorded in (ADD, SET):
        body = calls[recorded[1][:4 + 36]]
        kind, fields, payload, rest = old_layout(body)
        assert (kind, fields) == old_layout(recorded[1])[:2]
        assert without_correlation_id(payload) == without_correlation_id(old_layout(recorded[1])[2])
        tag, incarnation = struct.unpack("<IQ", rest)
        assert tag == TRAILER_TAG and incarnation != 0
        incarnations.add(incarnation)
    assert len(incarnations) == 1
    # The content request names no incarnation: it reaches whichever node serves the id.
    assert old_layout(calls[REPORT[1][:4 + 36]])[3] == b""


PEER = os.environ.get("VELTO_PEER_BUILD")
CLIENT = """
import sys, velto, velto_sim
velto.setup_local_node(sys.argv[1], sys.argv[2], 2)
velto.open_remote_node(1, "peer")
sample = velto.peer.Sample
assert sample.add(1, 2) == 3
sample.label = "peer"
assert sample.label == "peer"
try:
    sample.fail()
    raise AssertionError("no failure")
except RuntimeError as error:
    assert str(error) == "sample failure", error
print("peer ok")
"""


def peer_env(build):
    """The environment of a process of that build: velto_sim in its testing directory,
    inside the python directory or next to it (as in a build tree)."""
    testing = os.path.join(build, "testing")
    if not os.path.isdir(testing):
        testing = os.path.join(os.path.dirname(build), "testing")
    env = os.environ.copy()
    env["PYTHONPATH"] = os.pathsep.join([build, testing, os.path.join(HERE, "helpers")])
    return env


@pytest.mark.skipif(not PEER, reason="VELTO_PEER_BUILD names no other build")
def test_live_nodes_of_both_builds(tmp_path):
    own = os.path.dirname(os.path.abspath(velto.__file__))
    for hub_build, client_build in ((PEER, own), (own, PEER)):
        with tempfile.TemporaryDirectory() as directory:
            publish, pull = private_endpoints(directory)
            hub = subprocess.Popen([sys.executable, os.path.join(HERE, "helpers", "device_node.py"), publish, pull],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   env=peer_env(hub_build), text=True)
            try:
                for line in hub.stdout:
                    if line.strip() == "ready":
                        break
                out = subprocess.run([sys.executable, "-c", CLIENT, pull, publish], env=peer_env(client_build),
                                     capture_output=True, text=True, timeout=60)
                assert "peer ok" in out.stdout, (hub_build, client_build, out.stdout, out.stderr)
            finally:
                hub.stdin.close()
                hub.wait(60)
