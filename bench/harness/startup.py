"""Start-up time: from spawning a server to its listening line (tessel writes
one on standard output) and to the first answered GET /."""

import os
import select
import socket
import subprocess
import time

import procs

LIMIT_S = 5.0


def _first_answer(port, deadline):
    """Connects until the listener takes the connection, then waits for the
    first bytes of the answer to GET /. Returns the time they arrived."""
    request = f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode()
    while time.monotonic() < deadline:
        s = socket.socket()
        s.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            s.connect(("127.0.0.1", port))
            s.sendall(request)
            if s.recv(1):
                return time.perf_counter()
        except (ConnectionRefusedError, ConnectionResetError):
            time.sleep(0.0001)
        except OSError:
            return None
        finally:
            s.close()
    return None


def measure(server, reads_listening_line):
    """One start and stop of `server`: seconds to the listening line (None
    when the server writes none) and to the first answer."""
    extra = {"stdout": subprocess.PIPE} if reads_listening_line else {}
    start = time.perf_counter()
    process = server.launch(**extra)
    deadline = time.monotonic() + LIMIT_S
    to_line = None
    try:
        if reads_listening_line:
            line = b""
            fd = process.stdout.fileno()
            while not line.endswith(b"\n") and time.monotonic() < deadline:
                ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
                if not ready:
                    break
                piece = os.read(fd, 256)
                if not piece:
                    break
                line += piece
            if line.startswith(b"listening on http://"):
                to_line = time.perf_counter() - start
        answered = _first_answer(server.port, deadline)
        to_answer = answered - start if answered is not None else None
    finally:
        server.stop()
        if reads_listening_line:
            process.stdout.close()
    return {"listening_line_s": to_line, "first_answer_s": to_answer}
