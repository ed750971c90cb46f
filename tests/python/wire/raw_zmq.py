"""Raw ZeroMQ sockets through ctypes, for tests that play a peer byte for byte."""
import ctypes
import ctypes.util

_zmq = ctypes.CDLL(ctypes.util.find_library("zmq") or "libzmq.so.5", use_errno=True)
_zmq.zmq_ctx_new.restype = ctypes.c_void_p
_zmq.zmq_socket.restype = ctypes.c_void_p
_zmq.zmq_socket.argtypes = [ctypes.c_void_p, ctypes.c_int]
for name in ("zmq_bind", "zmq_connect"):
    getattr(_zmq, name).argtypes = [ctypes.c_void_p, ctypes.c_char_p]
_zmq.zmq_setsockopt.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t]
_zmq.zmq_getsockopt.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(ctypes.c_size_t)]
_zmq.zmq_recv.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
_zmq.zmq_send.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
_zmq.zmq_close.argtypes = [ctypes.c_void_p]
_zmq.zmq_ctx_term.argtypes = [ctypes.c_void_p]

PUB, SUB, PULL, PUSH = 1, 2, 7, 8
_SUBSCRIBE, _RCVMORE, _LINGER, _RCVTIMEO = 6, 13, 17, 27
_SNDMORE = 2
_context = None


def _check(result, what):
    if result < 0:
        raise OSError(ctypes.get_errno(), what)
    return result


class Socket:
    def __init__(self, kind):
        global _context
        if _context is None:
            _context = _zmq.zmq_ctx_new()
        self._socket = _zmq.zmq_socket(_context, kind)
        self._option(_LINGER, 0)

    def _option(self, option, value):
        number = ctypes.c_int(value)
        _check(_zmq.zmq_setsockopt(self._socket, option, ctypes.byref(number), ctypes.sizeof(number)), "setsockopt")

    def bind(self, endpoint):
        _check(_zmq.zmq_bind(self._socket, endpoint.encode()), "bind " + endpoint)
        return self

    def connect(self, endpoint):
        _check(_zmq.zmq_connect(self._socket, endpoint.encode()), "connect " + endpoint)
        return self

    def subscribe(self, topic):
        data = topic.encode()
        _check(_zmq.zmq_setsockopt(self._socket, _SUBSCRIBE, data, len(data)), "subscribe")
        return self

    def send(self, *frames):
        for i, frame in enumerate(frames):
            buffer = ctypes.create_string_buffer(bytes(frame), len(frame))
            flags = _SNDMORE if i + 1 < len(frames) else 0
            _check(_zmq.zmq_send(self._socket, buffer, len(frame), flags), "send")

    def receive(self, timeout_ms):
        """The frames of the next message, or None when none came within the time."""
        self._option(_RCVTIMEO, int(timeout_ms))
        frames = []
        while True:
            buffer = ctypes.create_string_buffer(1 << 20)
            size = _zmq.zmq_recv(self._socket, buffer, len(buffer), 0)
            if size < 0:
                if frames:
                    raise OSError(ctypes.get_errno(), "receive")
                return None
            frames.append(buffer.raw[:size])
            more = ctypes.c_int(0)
            length = ctypes.c_size_t(ctypes.sizeof(more))
            _check(_zmq.zmq_getsockopt(self._socket, _RCVMORE, ctypes.byref(more), ctypes.byref(length)), "more")
            if not more.value:
                return frames

    def close(self):
        if self._socket:
            _zmq.zmq_close(self._socket)
            self._socket = None
