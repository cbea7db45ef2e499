"""The servers of a run: tessel serving the scratch site, the two peers
serving the same bytes from the scratch peer root, and the ceiling server
answering the same bytes from memory. Each runs on the server cores from a
scratch directory of its own, on the loopback address or, for the link
scenarios, on an address inside a network namespace."""

import http.client
import os
import shutil
import signal
import socket
import subprocess

import netns
import procs

CONF_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "conf")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fill_template(name, values):
    with open(os.path.join(CONF_DIR, name)) as f:
        text = f.read()
    for key, value in values.items():
        text = text.replace(f"@{key}@", str(value))
    return text


def get(port, path, timeout=2.0, headers=None, host="127.0.0.1"):
    """One GET over a new connection: (status, decoded body, headers)."""
    connection = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        connection.request("GET", path, headers=headers or {})
        response = connection.getresponse()
        return response.status, response.read(), dict(response.getheaders())
    finally:
        connection.close()


def answers(port, path="/", host="127.0.0.1"):
    try:
        return get(port, path, timeout=0.5, host=host)[0] == 200
    except OSError:
        return False
    except http.client.HTTPException:
        return False


class Server:
    name = ""
    stop_signal = signal.SIGTERM

    def __init__(self, scratch, cores, workers, host="127.0.0.1", netns=None):
        """`netns`: the path of a network namespace (under /run/netns) the
        server is started in; `host` is then an address inside it."""
        self.dir = os.path.join(scratch, self.name)
        os.makedirs(self.dir, exist_ok=True)
        self.cores = cores
        self.workers = workers
        self.host = host
        self.netns = netns
        self.port = free_port()
        self.process = None

    def argv(self):
        raise NotImplementedError

    def spawn_args(self):
        return {}

    def start(self, ready_timeout=10.0):
        """Starts the server and waits until it answers GET /."""
        self.launch()
        if not procs.wait_until(lambda: answers(self.port, host=self.host) or self.process.poll() is not None,
                                ready_timeout, step=0.01) or self.process.poll() is not None:
            self.stop()
            raise RuntimeError(f"{self.name} did not start; see {self.dir}")

    def launch(self, **extra):
        """Spawns the server without waiting for it."""
        with open(os.path.join(self.dir, "stdout.log"), "ab") as out, \
                open(os.path.join(self.dir, "stderr.log"), "ab") as err:
            args = {"cwd": self.dir, "stdin": subprocess.DEVNULL, "stdout": out, "stderr": err}
            args.update(self.spawn_args())
            args.update(extra)
            if self.netns:
                args["preexec_fn"] = netns.entering(self.netns)
            self.process = procs.spawn(self.argv(), self.cores, **args)
        return self.process

    def pids(self):
        return [self.process.pid] + procs.descendants(self.process.pid)

    def stop(self):
        if self.process is not None:
            procs.stop(self.process, self.stop_signal)
            self.process = None


class Tessel(Server):
    name = "tessel"
    stop_signal = signal.SIGINT  # immediate stop; SIGTERM would wait for open connections

    def __init__(self, scratch, cores, workers, binary, site_root, **where):
        super().__init__(scratch, cores, workers, **where)
        self.binary = binary
        with open(os.path.join(self.dir, "tessel.toml"), "w") as f:
            f.write(fill_template("tessel.toml.in", {"ROOT": site_root, "HOST": self.host, "PORT": self.port}))

    def argv(self):
        return [self.binary]

    def spawn_args(self):
        env = dict(os.environ)
        env.pop("TESSEL_WATCH", None)
        env.pop("CDN_PKG_PATH", None)
        env["TESSEL_SITE_ADDR"] = f"{self.host}:{self.port}"
        return {"env": env}


class Nginx(Server):
    name = "nginx"

    def __init__(self, scratch, cores, workers, root, **where):
        super().__init__(scratch, cores, workers, **where)
        for temp in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.makedirs(os.path.join(self.dir, temp), exist_ok=True)
        self.conf = os.path.join(self.dir, "nginx.conf")
        # As root the workers would switch to an unprivileged user that cannot
        # read the scratch directory.
        user = "user root;" if os.geteuid() == 0 else ""
        with open(self.conf, "w") as f:
            f.write(fill_template("nginx.conf.in", {"USER": user, "WORKERS": workers, "PREFIX": self.dir,
                                                    "HOST": self.host, "PORT": self.port, "ROOT": root}))

    def argv(self):
        return [shutil.which("nginx") or "/usr/sbin/nginx", "-p", self.dir, "-c", self.conf,
                "-e", os.path.join(self.dir, "error.log")]


class H2o(Server):
    name = "h2o"

    def __init__(self, scratch, cores, workers, root, **where):
        super().__init__(scratch, cores, workers, **where)
        self.conf = os.path.join(self.dir, "h2o.conf")
        user = "user: root" if os.geteuid() == 0 else ""
        with open(self.conf, "w") as f:
            f.write(fill_template("h2o.conf.in", {"USER": user, "WORKERS": workers, "PREFIX": self.dir,
                                                  "HOST": self.host, "PORT": self.port, "ROOT": root}))

    def argv(self):
        return [shutil.which("h2o") or "/usr/bin/h2o", "-c", self.conf]


class Ceiling(Server):
    """bench/ceiling: prebuilt answers from memory, one thread per core."""
    name = "ceiling"

    def __init__(self, scratch, cores, workers, binary, answer_files, **where):
        super().__init__(scratch, cores, workers, **where)
        self.binary = binary
        self.answer_files = answer_files

    def argv(self):
        return [self.binary, "--host", self.host, "--port", str(self.port), "--threads", str(self.workers),
                *(f"{path}={file}" for path, file in self.answer_files.items())]
