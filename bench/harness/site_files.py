"""The scratch site roots of a run: a copy of the example site with a
stylesheet and a WebAssembly module of the sizes the scenarios need, the
peer root that holds the same bytes as plain files, and the ceiling server's
prebuilt answers."""

import http.client
import os
import shutil

import servers

STYLESHEET_BYTES = 100 * 1024
WASM_BYTES = 1024 * 1024

# Request path -> file under the peer root holding the same bytes.
PEER_FILES = {
    "/": "index.html",
    "/tidepool": "tidepool",
    "/pkg/tessel.css": "pkg/tessel.css",
    "/pkg/tessel.wasm": "pkg/tessel.wasm",
}


def stylesheet(size):
    """Plausible rules, padded with a comment to exactly `size` bytes."""
    rules, n = [], 0
    total = 0
    while True:
        rule = f".u{n}{{margin:{n % 64}px {n % 17}px;color:#{n * 2654435761 % 0xffffff:06x}}}\n"
        if total + len(rule) > size - 8:
            break
        rules.append(rule)
        total += len(rule)
        n += 1
    text = "".join(rules)
    pad = size - len(text) - 5
    return (text + "/*" + "-" * pad + "*/\n").encode()


def _leb128(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def wasm_module(size):
    """A valid, empty WebAssembly module whose one custom section pads it to
    exactly `size` bytes (payload bytes are a fixed pseudo-random stream)."""
    header = b"\0asm\x01\0\0\0"
    name = b"pad"
    # Section: id 0, LEB128 size, name length, name, payload. The size field's
    # own length depends on the size; try the widths until one fits.
    for width in range(1, 6):
        payload_len = size - len(header) - 1 - width - 1 - len(name)
        content_len = 1 + len(name) + payload_len
        if len(_leb128(content_len)) == width:
            break
    state, payload = 0x9E3779B9, bytearray(payload_len)
    for i in range(payload_len):
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        payload[i] = state >> 24
    module = header + b"\0" + _leb128(content_len) + bytes([len(name)]) + name + bytes(payload)
    assert len(module) == size
    return module


def make_site(repo, scratch):
    """Copies site/ into the scratch directory and writes the bundle files."""
    site = os.path.join(scratch, "site")
    if os.path.isdir(os.path.join(repo, "site")):
        shutil.copytree(os.path.join(repo, "site"), site, symlinks=True)
    pkg = os.path.join(site, "pkg")
    os.makedirs(pkg, exist_ok=True)
    for name, data in (("tessel.css", stylesheet(STYLESHEET_BYTES)), ("tessel.wasm", wasm_module(WASM_BYTES))):
        path = os.path.join(pkg, name)
        if os.path.lexists(path):
            os.remove(path)
        with open(path, "wb") as f:
            f.write(data)
    return site


def make_peer_root(scratch, site, tessel_port):
    """The peer root: the documents tessel renders, fetched once (the decoded
    body), and the bundle files of the scratch site."""
    root = os.path.join(scratch, "peer-root")
    os.makedirs(os.path.join(root, "pkg"), exist_ok=True)
    for path, name in PEER_FILES.items():
        target = os.path.join(root, name)
        if path.startswith("/pkg/"):
            shutil.copyfile(os.path.join(site, path[1:]), target)
            continue
        status, body, _ = servers.get(tessel_port, path)
        if status != 200:
            raise RuntimeError(f"tessel answered GET {path} with {status}")
        with open(target, "wb") as f:
            f.write(body)
    return root


# Fields the ceiling server adds itself (Date, Connection) or that describe a
# framing it does not use (the pages are chunked by tessel, sized here).
_CEILING_DROPS = {"date", "connection", "transfer-encoding", "content-length", "keep-alive"}


def make_ceiling_answers(scratch, tessel_port):
    """One file per scenario path: tessel's status line and head fields for
    it, framed with a Content-Length, then the decoded body. Returns
    {path: file}."""
    directory = os.path.join(scratch, "ceiling-answers")
    os.makedirs(directory, exist_ok=True)
    files = {}
    for index, path in enumerate(PEER_FILES):
        connection = http.client.HTTPConnection("127.0.0.1", tessel_port, timeout=5.0)
        try:
            connection.request("GET", path)
            response = connection.getresponse()
            body = response.read()
            fields = [(name, value) for name, value in response.getheaders() if name.lower() not in _CEILING_DROPS]
            status, reason = response.status, response.reason
        finally:
            connection.close()
        if status != 200:
            raise RuntimeError(f"tessel answered GET {path} with {status}")
        head = f"HTTP/1.1 {status} {reason}\r\n" + "".join(f"{n}: {v}\r\n" for n, v in fields)
        head += f"Content-Length: {len(body)}\r\n\r\n"
        files[path] = os.path.join(directory, f"answer-{index}")
        with open(files[path], "wb") as f:
            f.write(head.encode("latin-1") + body)
    return files


def check_same_bytes(server_list):
    """For every scenario path, each server's status and body; returns the
    list of mismatches (empty when all serve the same bytes with 200)."""
    problems = []
    for path in PEER_FILES:
        bodies = {}
        for server in server_list:
            status, body, _ = servers.get(server.port, path, timeout=5.0, host=server.host)
            if status != 200:
                problems.append(f"{server.name} answered GET {path} with {status}")
            bodies[server.name] = body
        reference = bodies[server_list[0].name]
        for name, body in bodies.items():
            if body != reference:
                problems.append(f"{name} serves {len(body)} bytes for {path}, "
                                f"{server_list[0].name} {len(reference)}")
    return problems
