"""Starting and stopping the processes of a run: each is pinned to its cores
when spawned, and stopped by the pid it was given (its children by theirs)."""

import os
import signal
import subprocess
import time


def spawn(argv, cores, **popen_args):
    """Starts argv with the CPU affinity `cores` (the child inherits the
    spawning thread's mask, which is restored afterwards)."""
    saved = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cores)
    try:
        return subprocess.Popen(argv, **popen_args)
    finally:
        os.sched_setaffinity(0, saved)


def _stat_fields(pid):
    """Fields of /proc/PID/stat after the command name (state first), or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    # The command name is in parentheses and may hold spaces.
    return text[text.rindex(")") + 2:].split()


def _parent_of(pid):
    fields = _stat_fields(pid)
    return int(fields[1]) if fields else None


def _identity(pid):
    """The pid with its start time, so a reused pid is never mistaken for it."""
    fields = _stat_fields(pid)
    return (pid, fields[19]) if fields and fields[0] != "Z" else None


def descendants(pid):
    """The pids of every living process below `pid`."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            parent = _parent_of(int(entry))
            if parent is not None:
                parents.setdefault(parent, []).append(int(entry))
    found, stack = [], [pid]
    while stack:
        for child in parents.get(stack.pop(), []):
            found.append(child)
            stack.append(child)
    return found


def stop(process, sig=signal.SIGTERM, grace=5.0):
    """Sends `sig` to the process we started and waits for it; after `grace`
    seconds it and the children it left are killed, each by its pid."""
    if process.poll() is not None:
        return
    children = [_identity(child) for child in descendants(process.pid)]
    try:
        process.send_signal(sig)
        process.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=grace)
    deadline = time.monotonic() + grace
    for child in filter(None, children):
        # A worker outlives its master briefly, or for good when the master was
        # killed; it is still one of ours while its start time is unchanged.
        while _identity(child[0]) == child and time.monotonic() < deadline:
            time.sleep(0.01)
        if _identity(child[0]) == child:
            try:
                os.kill(child[0], signal.SIGKILL)
            except ProcessLookupError:
                pass


def resident_kib(pids):
    """Sum of VmRSS over the pids, in KiB (pages of the process's own address
    space that are in memory: no socket buffers, which the kernel holds)."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total


def wait_until(predicate, timeout, step=0.0002):
    """Polls predicate until it holds or `timeout` seconds pass; returns it."""
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)
