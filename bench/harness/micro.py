"""Runs the Google Benchmark binary on one server core and collects, per
benchmark, one figure per repetition."""

import json
import os
import subprocess

import procs


def run(binary, core, repetitions, min_time, log_path):
    out_path = log_path + ".json"
    argv = [binary, f"--benchmark_repetitions={repetitions}", f"--benchmark_min_time={min_time}",
            f"--benchmark_out={out_path}", "--benchmark_out_format=json"]
    with open(log_path, "w") as log:
        process = procs.spawn(argv, [core], stdout=log, stderr=subprocess.STDOUT)
        try:
            process.wait(timeout=600)
        except subprocess.TimeoutExpired:
            procs.stop(process, grace=2.0)
            raise RuntimeError("the micro-benchmarks did not finish in 10 minutes")
    if process.returncode != 0 or not os.path.exists(out_path):
        raise RuntimeError(f"the micro-benchmarks failed; see {log_path}")
    with open(out_path) as f:
        data = json.load(f)
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    results = {}
    for bench in data["benchmarks"]:
        if bench.get("run_type", "iteration") != "iteration" or bench.get("error_occurred"):
            continue
        entry = results.setdefault(bench["run_name"] if "run_name" in bench else bench["name"],
                                   {"ns": [], "allocs": [], "bytes_per_second": []})
        entry["ns"].append(bench["real_time"] * scale[bench["time_unit"]])
        for counter in ("allocs", "bytes_per_second"):
            if counter in bench:
                entry[counter].append(bench[counter])
    return results, data.get("context", {})


def render_instructions(repo, log_path):
    """Instructions per page render, from bench/micro/render-instructions
    (callgrind): {page key: count}, or {} when valgrind is missing or the
    script fails. Unlike times, the counts do not move with the machine's
    load, so they compare runs on a busy machine."""
    script = os.path.join(repo, "bench", "micro", "render-instructions")
    with open(log_path, "w") as log:
        try:
            done = subprocess.run([script], stdout=subprocess.PIPE, stderr=log, text=True, timeout=300)
        except (OSError, subprocess.TimeoutExpired) as failure:
            log.write(f"render-instructions: {failure}\n")
            return {}
    if done.returncode != 0:
        return {}
    counts = {}
    for line in done.stdout.splitlines()[1:]:
        fields = line.split()
        if len(fields) >= 2 and fields[1].isdigit():
            counts[fields[0]] = int(fields[1])
    return counts
