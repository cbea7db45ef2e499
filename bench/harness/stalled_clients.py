"""Two builds of tessel side by side, on loopback and over a link with a
1500-byte MTU (a veth pair between two network namespaces made for the run):
the server's memory per client that asks for a 200 KiB file and never reads
(on loopback its socket sets TCP_MAXSEG to the link's segment size), and the
100 KiB stylesheet at 64 connections (p50, p99, p99.9, slowest, req/s).
Rounds interleave builds and places.

  python3 bench/harness/stalled_clients.py --before OLD_BINARY --after NEW_BINARY

Writes bench/results/stalled_clients.md and .json. As root for the link; the
link is skipped otherwise."""

import argparse
import contextlib
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import load  # noqa: E402
import machine  # noqa: E402
import netns  # noqa: E402
import procs  # noqa: E402
import report  # noqa: E402
import runs  # noqa: E402
import servers  # noqa: E402
import site_files  # noqa: E402

LINK_MTU = 1500
LINK_SEGMENT = 1448  # what a 1500-byte MTU leaves a segment, with timestamps
STALLED_PATH, STALLED_BYTES = "/pkg/stalled.bin", 200 * 1024
LOOPBACK_CLIENT = "127.0.0.77"
STALLED_CLIENTS = int(os.environ.get("BENCH_STALLED_CLIENTS", "1000"))
STYLESHEET = {"key": "css", "label": "100 KiB stylesheet, keep-alive, 64 connections", "path": "/pkg/tessel.css",
              "connections": 64}
TAIL_SCRIPT = """done = function(summary, latency, requests)
  io.write(string.format("tail p99.9 %.3f ms\\n", latency:percentile(99.9) / 1000))
  io.write(string.format("tail max %.3f ms\\n", latency.max / 1000))
end
"""
log = runs.log


def settled_rss(pid, limit=10.0):
    """Resident KiB once three samples 100 ms apart agree (or after `limit`)."""
    last, same, end = procs.resident_kib([pid]), 0, time.monotonic() + limit
    while same < 3 and time.monotonic() < end:
        time.sleep(0.1)
        now = procs.resident_kib([pid])
        same = same + 1 if now == last else 0
        last = now
    return last


def stalled_memory(server, segment):
    """Bytes of resident memory per never-reading client of the 200 KiB file."""
    request = f"GET {STALLED_PATH} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()
    status, body, _ = servers.get(server.port, STALLED_PATH, host=server.host)
    if status != 200 or len(body) != STALLED_BYTES:
        raise RuntimeError(f"{server.name}: {STALLED_PATH} answered {status}, {len(body)} bytes")
    before = settled_rss(server.process.pid)
    clients = []
    try:
        for _ in range(STALLED_CLIENTS):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            clients.append(s)
            if segment:
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, segment)
                # From a loopback address of its own: the kernel sizes a new
                # socket's send buffer by what it learned of the peer, and load
                # runs on 127.0.0.1 leave a large reordering behind.
                s.bind((LOOPBACK_CLIENT, 0))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(5)
            s.connect((server.host, server.port))
            s.sendall(request)
        # Every answer has begun (so the server has taken every request) before
        # its memory is read: on a busy machine a stalled server also reads alike.
        for s in clients:
            s.recv(1, socket.MSG_PEEK)
        stalled = settled_rss(server.process.pid)
    finally:
        for s in clients:
            s.close()
    return (stalled - before) * 1024 / STALLED_CLIENTS


def stylesheet_run(server, client_cores, config, script):
    result = load.measure(server.port, {**STYLESHEET, "script": script}, client_cores, config["duration"],
                          config["warmup"], host=server.host)
    tail = {}
    for line in result["output"].splitlines():
        if line.startswith("tail "):
            _, name, value, _ = line.split()
            tail[name] = float(value)
    bad = result["errors"] + result["non_2xx"]
    return {"rps": result["rps"], "p50": result["latency_ms"].get("50"), "p99": result["latency_ms"].get("99"),
            "p99.9": tail.get("p99.9"), "max": tail.get("max"), "bad": bad}


def row(label, unit, per_build):
    """A table line: the median over rounds of each build, with its spread."""
    cells = [label, unit]
    for figures in per_build:
        figures = [f for f in figures if f is not None]
        if not figures:
            cells.append("-")
            continue
        median = statistics.median(figures)
        text = report.format_number(median, unit)
        if len(figures) > 1 and median:
            text += f" ±{(max(figures) - min(figures)) / 2 / median * 100:.0f}%"
        cells.append(text)
    return cells


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--before", required=True, help="the tessel binary before the change")
    parser.add_argument("--after", required=True, help="the tessel binary after the change")
    parser.add_argument("--before-name", default="before")
    parser.add_argument("--after-name", default="after")
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--repo", default=os.path.normpath(os.path.join(here, "..", "..")))
    parser.add_argument("--results", default=os.path.normpath(os.path.join(here, "..", "results")))
    args = parser.parse_args()
    runs.stop_on_terminate()

    config = runs.mode_settings()
    began = time.monotonic()
    k, server_cores, client_cores = machine.core_split()
    description = machine.describe(args.repo, k, server_cores, client_cores)
    description["builds"] = f"{args.before_name}: {args.before}; {args.after_name}: {args.after}"
    os.sched_setaffinity(0, client_cores)
    runs.raise_descriptor_limit(2 * STALLED_CLIENTS + 1024)
    notes = set()
    why_not = netns.available()
    if why_not:
        notes.add(f"the {LINK_MTU}-byte MTU link was skipped ({why_not}); only loopback was measured")
    builds = [(args.before_name, args.before), (args.after_name, args.after)]
    places = ["loopback"]
    raw = {"memory": {}, "stylesheet": {}, "load_average": []}
    scratch = tempfile.mkdtemp(prefix="tessel-bench-stalled-")
    started = []
    with contextlib.ExitStack() as cleanup:
        cleanup.callback(lambda: shutil.rmtree(scratch, ignore_errors=True))
        link = None
        if not why_not:
            link = cleanup.enter_context(netns.Link(LINK_MTU))
            description["link"] = link.describe()
            places.append("link")
        cleanup.callback(lambda: [server.stop() for server in started])
        site = site_files.make_site(args.repo, scratch)
        with open(os.path.join(site, STALLED_PATH.lstrip("/")), "wb") as f:
            f.write(os.urandom(STALLED_BYTES))
        script = os.path.join(scratch, "tail.lua")
        with open(script, "w") as f:
            f.write(TAIL_SCRIPT)

        by_place = {}
        for place in places:
            for name, binary in builds:
                where = {} if place == "loopback" else {"host": netns.SERVER_ADDRESS,
                                                        "netns": link.path(link.server_ns)}
                directory = os.path.join(scratch, place, name)
                os.makedirs(directory, exist_ok=True)
                server = servers.Tessel(directory, server_cores, len(server_cores), binary, site, **where)
                server.name = name
                side = link.client_side() if place == "link" else contextlib.nullcontext()
                with side:
                    server.start()
                    started.append(server)
                    # Memory first, on a fresh server, with as many workers as cores.
                    per_client = stalled_memory(server, LINK_SEGMENT if place == "loopback" else 0)
                raw["memory"].setdefault(place, {})[name] = per_client
                log(f"  {place:<8} {name:<7} {per_client / 1024:.1f} KiB per never-reading client")
                by_place.setdefault(place, []).append(server)

        for round_index in range(config["rounds"]):
            raw["load_average"].append(round(os.getloadavg()[0], 2))
            for place in places:
                side = link.client_side() if place == "link" else contextlib.nullcontext()
                with side:
                    for server in by_place[place]:
                        result = stylesheet_run(server, client_cores, config, script)
                        if result["bad"]:
                            notes.add(f"{server.name}, {place}: {result['bad']} errors or non-2xx answers")
                        raw["stylesheet"].setdefault(place, {}).setdefault(server.name, []).append(result)
                        log(f"  round {round_index + 1} {place:<8} {server.name:<7} {result['rps']:>9.0f} req/s "
                            f"p99 {result['p99']:.2f} ms p99.9 {result['p99.9']:.2f} ms max {result['max']:.2f} ms")

    names = [name for name, _ in builds]
    lines = [["figure", "unit", *names]]
    for place in places:
        label = "loopback, TCP_MAXSEG 1448" if place == "loopback" else f"veth link, MTU {LINK_MTU}"
        lines.append(row(f"memory per never-reading client of {STALLED_BYTES // 1024} KiB, {label}", "KiB",
                         [[raw["memory"][place].get(n, 0) / 1024] for n in names]))
    for place in places:
        label = "loopback" if place == "loopback" else f"veth link, MTU {LINK_MTU}"
        per = raw["stylesheet"].get(place, {})
        for key, unit, text in (("rps", "req/s", "req/s"), ("p50", "ms", "p50"), ("p99", "ms", "p99"),
                                ("p99.9", "ms", "p99.9"), ("max", "ms", "slowest")):
            lines.append(row(f"stylesheet {text}, 64 connections, {label}", unit,
                             [[r[key] for r in per.get(n, [])] for n in names]))
    body = report.render(lines)
    elapsed = time.monotonic() - began
    runs.print_report(body, notes)
    settings = [f"memory: {STALLED_CLIENTS} clients, each GET {STALLED_PATH} ({STALLED_BYTES} bytes) and never "
                f"reading (receive buffer 4096 bytes); resident memory of the server once settled, less before, "
                f"per client"] + runs.run_lines(config, raw["load_average"], elapsed)
    legend = ("Cells: memory from one fresh server per build and place; the stylesheet rows are medians over "
              "rounds, ± half the range over rounds relative to the median (p99.9 and slowest from wrk's "
              "latency histogram, by a done() script).")
    path = runs.write_results(args.results, "stalled_clients",
                              "Never-reading clients and the stylesheet, two builds, loopback and a 1500-byte link",
                              description, settings, legend, body, notes, {"config": config, "raw": raw})
    log(f"bench: written to {path} ({elapsed / 60:.1f} min)")


if __name__ == "__main__":
    main()
