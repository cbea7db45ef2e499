"""Instructions per request of tessel's own code, counted by callgrind: the
server runs under valgrind on one processor (so one worker), a client sends
a fixed number of requests, the server is stopped, and the profile's
instructions are summed per object. Run once with N and once with 2N
requests, the difference divided by N is the cost of one request, with the
start-up, the warm-up and the stop cancelled out. "Own" is the code in the
tessel binary (inlined library templates included, since they are compiled
into it); the C and C++ libraries and the dynamic loader are counted apart;
the kernel is not seen by callgrind at all."""

import os
import re
import shutil
import signal
import socket
import subprocess
import time

import procs
import servers

_COST = re.compile(r"^([+-]?\d+|\*)\s+(\d+)")


# The C library's entries that take memory from the heap; operator new and
# the rest of the C++ library's allocations go through them.
ALLOCATING_FUNCTIONS = {"malloc", "calloc", "realloc", "aligned_alloc", "posix_memalign", "memalign"}


def object_costs(profile_path, functions=None, calls=None):
    """{object path: self instructions} from a callgrind profile. Lines that
    follow a calls= line are the callee's inclusive cost and are skipped.
    With a dict `functions`, it is filled with {(object, function): self
    instructions}; with a dict `calls`, with {callee function: calls} for
    the heap's entries (ALLOCATING_FUNCTIONS)."""
    names, costs = {}, {}
    fn_names = {}
    current = None
    function = None
    callee = None
    skip_next = False
    with open(profile_path, errors="replace") as f:
        for line in f:
            if line.startswith("ob=") or line.startswith("cob="):
                # Names are given in full where their number first appears, on either kind of line.
                rest = line[line.index("=") + 1:].strip()
                m = re.match(r"\((\d+)\)\s*(.*)", rest)
                name = (names.setdefault(m.group(1), m.group(2)) if m.group(2) else names.get(m.group(1))) \
                    if m else rest
                if line.startswith("ob="):
                    current = name  # a cob= line names the callee's object only
                continue
            if line.startswith("fn=") or line.startswith("cfn="):
                rest = line[line.index("=") + 1:].strip()
                m = re.match(r"\((\d+)\)\s*(.*)", rest)
                name = (fn_names.setdefault(m.group(1), m.group(2)) if m.group(2) else fn_names.get(m.group(1))) \
                    if m else rest
                if line.startswith("fn="):
                    function = name
                else:
                    callee = name
                continue
            if line.startswith("calls="):
                skip_next = True
                if calls is not None and callee in ALLOCATING_FUNCTIONS:
                    calls[callee] = calls.get(callee, 0) + int(line[6:].split()[0])
                continue
            m = _COST.match(line)
            if m:
                if skip_next:
                    skip_next = False
                    continue
                costs[current] = costs.get(current, 0) + int(m.group(2))
                if functions is not None:
                    key = (current, function)
                    functions[key] = functions.get(key, 0) + int(m.group(2))
    return costs


def _read_response(sock, buffer, until_close):
    """Reads one answer (Content-Length, chunked or until close) from `sock`;
    returns (status, what is left in the buffer after it)."""
    def fill():
        data = sock.recv(65536)
        if not data:
            raise ConnectionError("closed early")
        return data

    while b"\r\n\r\n" not in buffer:
        buffer += fill()
    head, _, rest = buffer.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        fields[name.strip().lower()] = value.strip()
    if until_close:
        while True:
            data = sock.recv(65536)
            if not data:
                return status, b""
    if b"content-length" in fields:
        length = int(fields[b"content-length"])
        while len(rest) < length:
            rest += fill()
        return status, rest[length:]
    if fields.get(b"transfer-encoding", b"").lower() == b"chunked":
        while True:
            while b"\r\n" not in rest:
                rest += fill()
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line.split(b";")[0], 16)
            while len(rest) < size + 2:
                rest += fill()
            rest = rest[size + 2:]
            if size == 0:
                return status, rest
    return status, rest


BROWSER_HEAD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "conf", "browser-head.txt")


def browser_fields():
    """The fields after Host of a browser's navigation, as CRLF-ended lines."""
    with open(BROWSER_HEAD) as f:
        return "".join(line.rstrip("\n") + "\r\n" for line in f if line.strip())


def drive(port, path, count, new_connections, timeout=120.0, browser_head=False, extra_field=""):
    """Sends `count` GETs of `path` the way wrk does (one keep-alive
    connection, one request at a time; or one connection per request with
    Connection: close), with wrk's two-line head or a browser's, and
    `extra_field` ("Name: value") after them. Returns the statuses seen."""
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n" + (browser_fields() if browser_head else "")
    request += f"{extra_field}\r\n" if extra_field else ""
    request = (request + ("Connection: close\r\n" if new_connections else "") + "\r\n").encode()
    statuses = {}
    deadline = time.monotonic() + timeout
    sock = None
    buffer = b""
    try:
        for _ in range(count):
            if time.monotonic() > deadline:
                raise RuntimeError(f"{count} requests did not finish within {timeout:g} s")
            if sock is None:
                sock = socket.create_connection(("127.0.0.1", port), timeout=30)
                buffer = b""
            sock.sendall(request)
            status, buffer = _read_response(sock, buffer, new_connections)
            statuses[status] = statuses.get(status, 0) + 1
            if new_connections:
                sock.close()
                sock = None
    finally:
        if sock is not None:
            sock.close()
    return statuses


class _UnderCallgrind(servers.Tessel):
    """tessel started by valgrind, writing its profile at exit."""

    def __init__(self, scratch, core, binary, site, profile):
        super().__init__(scratch, [core], 1, binary, site)
        self.profile = profile

    def argv(self):
        return [shutil.which("valgrind") or "valgrind", "--tool=callgrind", f"--callgrind-out-file={self.profile}",
                "--dump-instr=no", self.binary]


def _profile(binary, site, core, scratch, name, path, count, new_connections, browser_head, extra_field=""):
    """One server run under callgrind with `count` requests: ({object:
    instructions}, {(object, function): instructions}, statuses, heap
    allocations)."""
    directory = os.path.join(scratch, f"{name}-{count}")
    os.makedirs(directory, exist_ok=True)
    profile = os.path.join(directory, "callgrind.out")
    server = _UnderCallgrind(directory, core, binary, site, profile)
    server.launch()
    try:
        if not procs.wait_until(lambda: servers.answers(server.port) or server.process.poll() is not None,
                                60.0, step=0.05) or server.process.poll() is not None:
            raise RuntimeError(f"tessel under valgrind did not start; see {server.dir}")
        statuses = drive(server.port, path, count, new_connections, browser_head=browser_head,
                         extra_field=extra_field)
        # SIGINT: tessel stops at once and valgrind writes the profile.
        server.process.send_signal(signal.SIGINT)
        server.process.wait(timeout=60)
    finally:
        server.stop()
    if not os.path.exists(profile):
        raise RuntimeError(f"callgrind wrote no profile; see {server.dir}")
    functions, calls = {}, {}
    return object_costs(profile, functions, calls), functions, statuses, sum(calls.values())


# Where tessel's own instructions go, by the function's name: the first
# pattern that a name starts with names its part.
PARTS = [
    ("request head", ("tessel::parse_complete_head", "tessel::parse_request", "tessel::RequestReader::",
                      "tessel::find_head_end",
                      "tessel::(anonymous namespace)::connection_options", "tessel::(anonymous namespace)::field_")),
    ("connection and worker", ("tessel::Connection::", "tessel::Worker::", "tessel::DeadlineList", "tessel::Runtime",
                               "tessel::AcceptLoop::", "boost::", "void boost::", "tessel::BodySender",
                               "tessel::CopiedBody", "tessel::SendfileBody")),
    ("static file answer", ("tessel::file_response", "tessel::walk_mount_path", "tessel::media_type",
                            "tessel::EntityTag", "tessel::format_http_date", "tessel::answer_", "tessel::write_static",
                            "tessel::valid_utf8", "tessel::file_extension", "tessel::OpenFileCache", "tessel::static_",
                            "tessel::StaticMount", "tessel::evaluate_", "tessel::parse_byte_range")),
    ("route table and page selection", ("tessel::Application::", "tessel::RoutePattern::", "tessel::method_name",
                                        "tessel::site::Routes", "tessel::site::RouteSelection::",
                                        "tessel::(anonymous namespace)::select_page",
                                        "tessel::site::select", "tessel::site::match_path", "tessel::site::(anonymous",
                                        "tessel::site::is_serialized_location_path",
                                        "tessel::append_location_path", "tessel::site::append_location")),
    ("answer head and chunk framing", ("tessel::write_response", "tessel::write_refusal", "tessel::write_continue",
                                       "tessel::render::page_response", "tessel::write_chunk",
                                       "tessel::status_line", "tessel::chunk_framing",
                                       *(f"{kind}tessel::(anonymous namespace)::{name}{end}"
                                         for kind in ("", "void ") for end in ("(", "<") for name in (
                                           "write_pieces", "write_chunked", "append_head", "put_head",
                                           "put_fields", "head_size_bound", "frame_of", "connection_line",
                                           "put_decimal", "put_crlf", "chunk_size", "next_filled", "is_head",
                                           "put")))),
    ("page render", ("tessel::render::", "tessel::site::", "tessel::handle_page_request", "tessel::make_page_handler",
                     "std::_Function_handler")),
]


def part_of(function):
    for part, prefixes in PARTS:
        if function and function.startswith(prefixes):
            return part
    return "other"


def own_instructions(binary, site, core, scratch, name, path, count, new_connections=False, browser_head=False,
                     extra_field=""):
    """Per request, from runs of `count` and 2 x `count` requests: {"own":
    tessel's instructions, "libraries": the rest callgrind sees, "by_object",
    "statuses", "allocations": calls into the heap}."""
    small, small_functions, _, small_allocations = _profile(binary, site, core, scratch, name, path, count,
                                                            new_connections, browser_head, extra_field)
    large, large_functions, statuses, large_allocations = _profile(binary, site, core, scratch, name, path, 2 * count,
                                                                   new_connections, browser_head, extra_field)
    real = os.path.realpath(binary)
    by_object = {k: (large.get(k, 0) - small.get(k, 0)) / count for k in set(large) | set(small)}
    own = sum(v for k, v in by_object.items() if k and os.path.realpath(k) == real)
    functions = {}
    parts = {}
    for key in set(large_functions) | set(small_functions):
        cost = (large_functions.get(key, 0) - small_functions.get(key, 0)) / count
        if key[0] and os.path.realpath(key[0]) == real:
            functions[key[1]] = cost
            parts[part_of(key[1])] = parts.get(part_of(key[1]), 0) + cost
    top = sorted(functions.items(), key=lambda kv: -kv[1])[:30]
    return {"own": own, "libraries": sum(by_object.values()) - own, "statuses": statuses,
            "allocations": (large_allocations - small_allocations) / count,
            "by_object": {os.path.basename(k or "?"): round(v, 1) for k, v in by_object.items() if abs(v) >= 1},
            "own_by_part": {k: round(v, 1) for k, v in sorted(parts.items(), key=lambda kv: -kv[1])},
            "own_top_functions": [(f, round(v, 1)) for f, v in top if v >= 1]}
