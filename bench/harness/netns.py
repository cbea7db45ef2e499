"""A link with a real MTU for the tail-latency scenarios: two network
namespaces joined by a veth pair, made for one run and removed in every exit
path. The servers are started inside the server namespace; the harness itself
(and so wrk, which it spawns) switches into the client namespace while the
link is in use."""

import contextlib
import ctypes
import os
import subprocess

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)

SERVER_ADDRESS = "10.231.0.1"
CLIENT_ADDRESS = "10.231.0.2"


def _setns(path):
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            error = ctypes.get_errno()
            raise OSError(error, f"setns {path}: {os.strerror(error)}")
    finally:
        os.close(fd)


def entering(path):
    """A preexec_fn that moves a spawned child into the namespace at `path`."""
    return lambda: _setns(path)


def available():
    """None when the link can be made here, otherwise why not."""
    if os.geteuid() != 0:
        return "not root: network namespaces need CAP_SYS_ADMIN"
    if subprocess.run(["sh", "-c", "command -v ip"], capture_output=True).returncode != 0:
        return "the ip command (iproute2) is missing"
    return None


def _ip(*args, check=True):
    result = subprocess.run(["ip", *args], capture_output=True, text=True, timeout=10)
    if check and result.returncode != 0:
        raise RuntimeError(f"ip {' '.join(args)}: {result.stderr.strip()}")
    return result


class Link:
    """Namespaces tessel-bench-srv-PID and tessel-bench-cli-PID, veth tbsPID
    and tbcPID with `mtu`, addresses SERVER_ADDRESS and CLIENT_ADDRESS."""

    def __init__(self, mtu=1500):
        pid = os.getpid()
        self.server_ns = f"tessel-bench-srv-{pid}"
        self.client_ns = f"tessel-bench-cli-{pid}"
        self.server_if, self.client_if = f"tbs{pid}", f"tbc{pid}"
        self.mtu = mtu
        self.made = []

    def path(self, name):
        return f"/run/netns/{name}"

    def __enter__(self):
        try:
            for ns in (self.server_ns, self.client_ns):
                _ip("netns", "add", ns)
                self.made.append(ns)
            _ip("link", "add", self.server_if, "netns", self.server_ns, "mtu", str(self.mtu),
                "type", "veth", "peer", "name", self.client_if, "netns", self.client_ns, "mtu", str(self.mtu))
            for ns, interface, address in ((self.server_ns, self.server_if, SERVER_ADDRESS),
                                           (self.client_ns, self.client_if, CLIENT_ADDRESS)):
                _ip("-n", ns, "address", "add", f"{address}/30", "dev", interface)
                _ip("-n", ns, "link", "set", interface, "up")
                _ip("-n", ns, "link", "set", "lo", "up")
        except BaseException:
            self.remove()
            raise
        return self

    def describe(self):
        """The link's settings as the kernel reports them (MTU, offloads)."""
        shown = _ip("-n", self.server_ns, "-d", "link", "show", self.server_if, check=False).stdout.split()
        mtu = shown[shown.index("mtu") + 1] if "mtu" in shown else "?"
        fields = [f"veth pair, MTU {mtu}"]
        for key in ("gso_max_size", "gro_max_size"):
            if key in shown:
                fields.append(f"{key} {shown[shown.index(key) + 1]}")
        return ", ".join(fields)

    def remove(self):
        """Deleting a namespace deletes the veth end inside it, and so the pair."""
        while self.made:
            _ip("netns", "delete", self.made.pop(), check=False)

    def __exit__(self, *exc):
        self.remove()
        return False

    @contextlib.contextmanager
    def client_side(self):
        """Runs the block (and every process it spawns) in the client namespace."""
        original = os.open("/proc/self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        try:
            _setns(self.path(self.client_ns))
            try:
                yield
            finally:
                if _libc.setns(original, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns back to the original network namespace")
        finally:
            os.close(original)
