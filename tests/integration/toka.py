"""A small TOKA client for the integration tests.

Requests are always sent as multi-bulk arrays. Replies of both protocol
versions are decoded into plain Python values:

    simple string   -> str            error        -> TokaError (returned, not raised)
    integer         -> int            bulk         -> bytes (None for the null bulk)
    array           -> list           null         -> None
    map             -> dict           set          -> Set (a list, keeps order)
    double          -> float          boolean      -> bool
    big number      -> BigNumber(int) verbatim     -> Verbatim(bytes, format)
    push            -> Push (a list)  attribute    -> the value that follows, with
                                                      .attributes set on the client

Byte-exact tests use send_raw()/recv_raw()/read_reply_raw() instead.
"""

import socket
import time


class TokaError(Exception):
    """An error reply. Returned by read_reply(); call() raises it."""

    def __init__(self, message):
        super().__init__(message)
        self.message = message

    @property
    def code(self):
        return self.message.split(" ", 1)[0]

    def __eq__(self, other):
        return isinstance(other, TokaError) and other.message == self.message

    def __hash__(self):
        return hash(self.message)

    def __repr__(self):
        return "TokaError(%r)" % self.message


class BigNumber(int):
    pass


class Set(list):
    pass


class Push(list):
    pass


class Verbatim(bytes):
    def __new__(cls, data, fmt):
        obj = super().__new__(cls, data)
        obj.format = fmt
        return obj


class ProtocolError(Exception):
    pass


def encode_command(*args):
    """Multi-bulk encoding of one request."""
    out = [b"*%d\r\n" % len(args)]
    for a in args:
        if isinstance(a, str):
            a = a.encode()
        elif isinstance(a, (int, float)) and not isinstance(a, bool):
            a = str(a).encode()
        elif not isinstance(a, (bytes, bytearray)):
            raise TypeError("cannot encode %r" % (a,))
        out.append(b"$%d\r\n" % len(a))
        out.append(bytes(a))
        out.append(b"\r\n")
    return b"".join(out)


class Reader:
    """Incremental reply parser over a byte buffer fed by the caller."""

    def __init__(self):
        self.buf = bytearray()
        self.pos = 0
        self.attributes = None

    def feed(self, data):
        self.buf += data

    def _compact(self):
        if self.pos > 65536:
            del self.buf[: self.pos]
            self.pos = 0

    def _line(self):
        end = self.buf.find(b"\r\n", self.pos)
        if end < 0:
            raise _Incomplete()
        line = bytes(self.buf[self.pos:end])
        self.pos = end + 2
        return line

    def _bytes(self, n):
        if len(self.buf) < self.pos + n + 2:
            raise _Incomplete()
        data = bytes(self.buf[self.pos:self.pos + n])
        if self.buf[self.pos + n:self.pos + n + 2] != b"\r\n":
            raise ProtocolError("bulk payload not followed by CRLF")
        self.pos += n + 2
        return data

    def get(self, compact=True):
        """Returns (True, value) for a complete reply, else (False, None)."""
        start = self.pos
        try:
            value = self._parse()
        except _Incomplete:
            self.pos = start
            return False, None
        if compact:
            self._compact()
        return True, value

    def _aggregate(self, n, kind=list):
        return kind(self._parse() for _ in range(n))

    def _parse(self):
        line = self._line()
        if not line:
            raise ProtocolError("empty reply line")
        t, rest = line[:1], line[1:]
        if t == b"+":
            return rest.decode("utf-8", "surrogateescape")
        if t == b"-":
            return TokaError(rest.decode("utf-8", "surrogateescape"))
        if t == b":":
            return int(rest)
        if t == b"$":
            n = int(rest)
            return None if n < 0 else self._bytes(n)
        if t == b"*":
            n = int(rest)
            return None if n < 0 else self._aggregate(n)
        if t == b"_":
            return None
        if t == b"%":
            n = int(rest)
            d = {}
            for _ in range(n):
                k = self._parse()
                d[_hashable(k)] = self._parse()
            return d
        if t == b"~":
            return self._aggregate(int(rest), Set)
        if t == b">":
            return self._aggregate(int(rest), Push)
        if t == b",":
            text = rest.decode()
            if text in ("inf", "+inf"):
                return float("inf")
            if text == "-inf":
                return float("-inf")
            return float(text)
        if t == b"#":
            if rest not in (b"t", b"f"):
                raise ProtocolError("bad boolean %r" % rest)
            return rest == b"t"
        if t == b"(":
            return BigNumber(int(rest))
        if t == b"=":
            data = self._bytes(int(rest))
            if len(data) < 4 or data[3:4] != b":":
                raise ProtocolError("verbatim string without format")
            return Verbatim(data[4:], data[:3].decode())
        if t == b"|":
            n = int(rest)
            attrs = {}
            for _ in range(n):
                k = self._parse()
                attrs[_hashable(k)] = self._parse()
            self.attributes = attrs
            return self._parse()
        raise ProtocolError("unknown reply type %r" % t)


class _Incomplete(Exception):
    pass


def _hashable(v):
    if isinstance(v, list):
        return tuple(_hashable(x) for x in v)
    if isinstance(v, dict):
        return tuple(sorted((k, _hashable(x)) for k, x in v.items()))
    return v


class Client:
    def __init__(self, host="127.0.0.1", port=6379, timeout=10.0, unix_path=None):
        if unix_path:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.settimeout(timeout)
            self.sock.connect(unix_path)
        else:
            self.sock = socket.create_connection((host, port), timeout=timeout)
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.reader = Reader()

    # -- context manager ---------------------------------------------------
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    # -- structured use -----------------------------------------------------
    def send(self, *args):
        self.sock.sendall(encode_command(*args))

    def read_reply(self, _compact=True):
        """Next reply; error replies come back as TokaError values."""
        while True:
            ok, value = self.reader.get(_compact)
            if ok:
                return value
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError("connection closed by the server")
            self.reader.feed(data)

    def execute(self, *args):
        """Sends one command and returns its reply (errors returned)."""
        self.send(*args)
        return self.read_reply()

    def call(self, *args):
        """Sends one command and returns its reply; error replies raise."""
        reply = self.execute(*args)
        if isinstance(reply, TokaError):
            raise reply
        return reply

    def pipeline(self, *commands):
        """Sends all commands in one write, then reads one reply each."""
        self.sock.sendall(b"".join(encode_command(*c) for c in commands))
        return [self.read_reply() for _ in commands]

    @property
    def attributes(self):
        return self.reader.attributes

    # -- byte-exact use -----------------------------------------------------
    def send_raw(self, data):
        if isinstance(data, str):
            data = data.encode()
        self.sock.sendall(data)

    def recv_raw(self, n=65536, timeout=None):
        """Whatever is available (at most n bytes); b"" on EOF."""
        if self.reader.pos < len(self.reader.buf):
            data = bytes(self.reader.buf[self.reader.pos:self.reader.pos + n])
            self.reader.pos += len(data)
            return data
        old = self.sock.gettimeout()
        if timeout is not None:
            self.sock.settimeout(timeout)
        try:
            return self.sock.recv(n)
        finally:
            self.sock.settimeout(old)

    def recv_exactly(self, n, timeout=10.0):
        """Exactly n bytes (fails on EOF or timeout)."""
        out = bytearray()
        deadline = time.monotonic() + timeout
        while len(out) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("got %r, wanted %d bytes" % (bytes(out), n))
            data = self.recv_raw(n - len(out), timeout=left)
            if not data:
                raise ConnectionError("EOF after %r" % bytes(out))
            out += data
        return bytes(out)

    def read_reply_raw(self):
        """The bytes of the next complete reply, exactly as sent."""
        start = self.reader.pos
        self.read_reply(_compact=False)
        return bytes(self.reader.buf[start:self.reader.pos])

    def is_closed(self, timeout=5.0):
        """True when the server closed the connection (EOF) within timeout."""
        try:
            self.sock.settimeout(timeout)
            while True:
                data = self.sock.recv(65536)
                if not data:
                    return True
                self.reader.feed(data)
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True
