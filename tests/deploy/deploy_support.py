"""What the deployment tests share: free loopback ports, tessel instances and
Debian's nginx configured from deploy/nginx.conf, all inside one scratch
directory, and stopping only the processes the test started.
"""
import grp
import http.client
import os
import pwd
import re
import signal
import socket
import subprocess
import threading
import time
import urllib.request

TEMP_KINDS = ('client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi')


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def wait_listening(port, process, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f'process {process.args} exited with {process.returncode}')
        try:
            socket.create_connection(('127.0.0.1', port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f'nothing listens on 127.0.0.1:{port}')


def wait_answering(port, process, seconds=10):
    """Waits until GET / on the instance answers 200, as a health check does."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f'process {process.args} exited with {process.returncode}')
        try:
            with urllib.request.urlopen(f'http://127.0.0.1:{port}/', timeout=1) as answer:
                if answer.status == 200:
                    return
        except OSError:
            pass
        time.sleep(0.02)
    raise RuntimeError(f'127.0.0.1:{port} does not answer GET /')


def stop(process, signo, seconds=35):
    """Stops a process this test started; its exit status, None if it had to be killed."""
    if process.poll() is None:
        process.send_signal(signo)
        try:
            process.wait(seconds)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            return None
    return process.returncode


def start_tessel(binary, home, site, port):
    """One instance with its own working directory and settings file."""
    os.makedirs(home, exist_ok=True)
    with open(os.path.join(home, 'tessel.toml'), 'w') as f:
        f.write(f'[site]\noutput-name = "tessel"\nsite-root = "{site}"\n'
                f'site-addr = "127.0.0.1:{port}"\n')
    return subprocess.Popen([binary], cwd=home, env={'PATH': os.environ.get('PATH', '')},
                            stdout=subprocess.DEVNULL)


UPSTREAM_SERVER = re.compile(r'^([ \t]*server )127\.0\.0\.1:\d+((?: [a-z_]+=\w+)*;)$', flags=re.M)


def proxy_config(template, scratch, port, upstreams):
    """deploy/nginx.conf with loopback ports and scratch paths put in."""
    servers = list(UPSTREAM_SERVER.finditer(template))
    if len(servers) != len(upstreams):
        raise ValueError('deploy/nginx.conf: expected one upstream server line per instance')
    # From the end, so earlier offsets stay valid.
    for match, upstream in reversed(list(zip(servers, upstreams))):
        line = f'{match.group(1)}127.0.0.1:{upstream}{match.group(2)}'
        template = template[:match.start()] + line + template[match.end():]
    template, listens = re.subn(r'^[ \t]*listen 80;$', f'    listen 127.0.0.1:{port};', template, flags=re.M)
    template = re.sub(r'^[ \t]*listen \[::\]:80;\n', '', template, flags=re.M)
    template, logs = re.subn(r'access_log \S+', f'access_log {scratch}/access.log', template)
    template, roots = re.subn(r'root /var/www/acme;', f'root {scratch}/acme;', template)
    if listens != 1 or logs != 1 or roots != 1:
        raise ValueError('deploy/nginx.conf: expected one "listen 80;", one access_log '
                         'and one ACME challenge root')
    return template


def main_config(scratch, as_root, worker_connections=256):
    # As root nginx's workers drop to an unprivileged user; name it, and give
    # it the scratch directories it writes to.
    user = ''
    if as_root:
        nobody = pwd.getpwnam('nobody')
        user = f'user nobody {grp.getgrgid(nobody.pw_gid).gr_name};'
    temp = ''.join(f'    {kind}_temp_path {scratch}/temp/{kind};\n' for kind in TEMP_KINDS)
    return (f'{user}\nworker_processes 1;\npid {scratch}/nginx.pid;\n'
            f'error_log {scratch}/error.log warn;\n'
            f'events {{ worker_connections {worker_connections}; }}\n'
            f'http {{\n{temp}    include {scratch}/tessel.conf;\n}}\n')


def start_nginx(nginx, source, scratch, upstreams):
    """nginx in front of the given instance ports; returns (process, port)."""
    as_root = os.geteuid() == 0
    for kind in TEMP_KINDS:
        path = os.path.join(scratch, 'temp', kind)
        os.makedirs(path)
        if as_root:
            nobody = pwd.getpwnam('nobody')
            os.chown(path, nobody.pw_uid, nobody.pw_gid)
    port = free_port()
    with open(os.path.join(source, 'deploy', 'nginx.conf')) as f:
        site_config = proxy_config(f.read(), scratch, port, upstreams)
    with open(os.path.join(scratch, 'tessel.conf'), 'w') as f:
        f.write(site_config)
    with open(os.path.join(scratch, 'nginx.conf'), 'w') as f:
        f.write(main_config(scratch, as_root))
    process = subprocess.Popen([nginx, '-p', scratch, '-e', f'{scratch}/error.log',
                                '-c', f'{scratch}/nginx.conf', '-g', 'daemon off;'],
                               env={'PATH': os.environ.get('PATH', '')})
    wait_listening(port, process)
    return process, port


# SIGQUIT is nginx's graceful stop, SIGTERM tessel's.
NGINX_STOP = signal.SIGQUIT
TESSEL_STOP = signal.SIGTERM


def nginx_trouble(scratch):
    """Lines of nginx's error log that tell of trouble with the instances."""
    with open(os.path.join(scratch, 'error.log')) as f:
        return [line for line in f if re.search(r'\[(error|crit|alert|emerg)\]', line)]


def substitute_upstreams(template, upstreams):
    """The upstream's server lines pointed at the given loopback ports, one each."""
    servers = list(UPSTREAM_SERVER.finditer(template))
    if len(servers) != len(upstreams):
        raise ValueError(f'expected {len(upstreams)} upstream server lines, found {len(servers)}')
    for match, upstream in reversed(list(zip(servers, upstreams))):
        line = f'{match.group(1)}127.0.0.1:{upstream}{match.group(2)}'
        template = template[:match.start()] + line + template[match.end():]
    return template


def upstream_count(template):
    return len(UPSTREAM_SERVER.findall(template))


def nginx_command(nginx, scratch):
    return [nginx, '-p', scratch, '-e', f'{scratch}/error.log', '-c', f'{scratch}/nginx.conf']


def prepare_nginx(scratch, site_config, worker_connections=256):
    """Writes the main file around site_config and the temporary directories
    into scratch; returns the command line that runs that nginx."""
    as_root = os.geteuid() == 0
    for kind in TEMP_KINDS:
        path = os.path.join(scratch, 'temp', kind)
        os.makedirs(path, exist_ok=True)
        if as_root:
            nobody = pwd.getpwnam('nobody')
            os.chown(path, nobody.pw_uid, nobody.pw_gid)
    with open(os.path.join(scratch, 'tessel.conf'), 'w') as f:
        f.write(site_config)
    with open(os.path.join(scratch, 'nginx.conf'), 'w') as f:
        f.write(main_config(scratch, as_root, worker_connections))


def run_nginx(nginx, scratch, site_config, port):
    """nginx with site_config as its only site, in the foreground; returns the
    process once it listens on port."""
    prepare_nginx(scratch, site_config)
    process = subprocess.Popen(nginx_command(nginx, scratch) + ['-g', 'daemon off;'],
                               env={'PATH': os.environ.get('PATH', '')})
    wait_listening(port, process)
    return process


# Pages and bundle files, as a visitor's browser asks for them.
SITE_PATHS = ('/', '/tidepool', '/ostrel', '/pkg/tessel.js', '/pkg/tessel.wasm', '/pkg/tessel.css')
LOAD_CLIENTS = 4
LOAD_REQUESTS_PER_SECOND_PER_CLIENT = 50


def fetch(connection, path):
    connection.request('GET', path)
    response = connection.getresponse()
    return response.status, response.read()


class PacedLoad:
    """Clients on kept-alive connections to nginx, paced, bounded in time and count.

    Every answer must be a 200 with the body `expected` holds for its path;
    anything else is kept in `failures` with the time it happened."""

    def __init__(self, port, expected, most_seconds, most_requests_per_client):
        self.port = port
        self.expected = expected
        self.most_seconds = most_seconds
        self.most_requests_per_client = most_requests_per_client
        self.done = threading.Event()
        self.lock = threading.Lock()
        self.served = 0
        self.failures = []
        self.threads = [threading.Thread(target=self.client, args=(i,)) for i in range(LOAD_CLIENTS)]

    def start(self):
        for t in self.threads:
            t.start()

    def finish(self):
        self.done.set()
        for t in self.threads:
            t.join()

    def client(self, index):
        interval = 1.0 / LOAD_REQUESTS_PER_SECOND_PER_CLIENT
        deadline = time.monotonic() + self.most_seconds
        connection = http.client.HTTPConnection('127.0.0.1', self.port, timeout=10)
        sent = 0
        next_at = time.monotonic()
        try:
            while (not self.done.is_set() and sent < self.most_requests_per_client
                   and time.monotonic() < deadline):
                path = SITE_PATHS[(index + sent) % len(SITE_PATHS)]
                sent += 1
                try:
                    status, body = fetch(connection, path)
                    trouble = None
                    if status != 200:
                        trouble = f'status {status}'
                    elif body != self.expected[path]:
                        trouble = f'{len(body)} bytes instead of {len(self.expected[path])}'
                except (OSError, http.client.HTTPException) as e:
                    trouble = f'{type(e).__name__}: {e}'
                    connection.close()
                    connection = http.client.HTTPConnection('127.0.0.1', self.port, timeout=10)
                with self.lock:
                    if trouble:
                        self.failures.append(f'{time.monotonic():.3f} GET {path}: {trouble}')
                    else:
                        self.served += 1
                next_at += interval
                pause = next_at - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
        finally:
            connection.close()
