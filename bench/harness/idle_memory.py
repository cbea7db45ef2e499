"""Resident memory per idle keep-alive connection: opens many connections to
one server, has each answer one GET so it sits idle in keep-alive, and reads
the server's resident memory while all of them are still open (well within
the 5 s keep-alive time-out)."""

import errno
import selectors
import socket
import time

import procs

IN_FLIGHT = 256      # connections being opened or answered at once
BUDGET_S = 4.0       # everything open and measured before the time-out


def _response_complete(data):
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return False
    head = data[:end].lower()
    body = len(data) - end - 4
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip() == b"content-length":
            return body >= int(value.strip())
        if name.strip() == b"transfer-encoding" and b"chunked" in value:
            return data.endswith(b"\r\n0\r\n\r\n")
    return True


def open_idle_connections(port, count, path="/"):
    """Returns (sockets, seconds since the first one was opened, failures);
    stops early, with what it has, when the budget is spent."""
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
    selector = selectors.DefaultSelector()
    idle, buffers, failures = [], {}, 0
    opened, active = 0, 0
    start = time.monotonic()
    while len(idle) + failures < count and time.monotonic() - start < BUDGET_S:
        while opened < count and active < IN_FLIGHT:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            code = s.connect_ex(("127.0.0.1", port))
            if code not in (0, errno.EINPROGRESS):
                s.close()
                failures += 1
                opened += 1
                continue
            selector.register(s, selectors.EVENT_WRITE)
            opened += 1
            active += 1
        for key, events in selector.select(timeout=0.1):
            s = key.fileobj
            if events & selectors.EVENT_WRITE:
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    selector.unregister(s)
                    s.close()
                    failures += 1
                    active -= 1
                    continue
                s.send(request)
                buffers[s] = b""
                selector.modify(s, selectors.EVENT_READ)
                continue
            try:
                chunk = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                chunk = b""
            if not chunk:
                selector.unregister(s)
                s.close()
                buffers.pop(s, None)
                failures += 1
                active -= 1
                continue
            buffers[s] += chunk
            if _response_complete(buffers[s]):
                selector.unregister(s)
                del buffers[s]
                idle.append(s)
                active -= 1
    for key in list(selector.get_map().values()):
        key.fileobj.close()
        failures += 1
    selector.close()
    return idle, time.monotonic() - start, failures


def measure(server, count):
    """Bytes of resident memory the server holds per idle connection."""
    before = procs.resident_kib(server.pids())
    sockets, elapsed, failures = open_idle_connections(server.port, count)
    after = procs.resident_kib(server.pids())
    for s in sockets:
        s.close()
    result = {"open": len(sockets), "failures": failures, "seconds": elapsed,
              "before_kib": before, "after_kib": after}
    result["bytes_per_connection"] = (after - before) * 1024 / len(sockets) if sockets else None
    return result
