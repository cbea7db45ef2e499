"""What the deployment tests share: free loopback ports, tessel instances and
Debian's nginx configured from deploy/nginx.conf, all inside one scratch
directory, stopping only the processes the test started, and reading tables
of the Markdown docs and entries of manual pages.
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


def markdown_table(path, marker):
    """The rows of the first table after the line beginning with marker, each
    a list of its cells as text (code spans and links as their text)."""
    with open(path) as f:
        lines = f.read().splitlines()
    start = next(n for n, line in enumerate(lines) if line.startswith(marker))
    table = []
    for line in lines[start + 1:]:
        if line.lstrip().startswith('|'):
            table.append(line)
        elif table or line.startswith('#'):
            break

    def text(cell):
        cell = re.sub(r'\[([^]]*)\]\([^)]*\)', r'\1', cell.strip().replace('\\|', '|'))
        return ' '.join(cell.replace('`', '').split())
    # The header and the delimiter row are no entries.
    return [[text(cell) for cell in re.split(r'(?<!\\)\|', row.strip())[1:-1]] for row in table[2:]]


def manual_entries(shown, section):
    """The entries (tag, text) of a section of a page shown as one line per
    paragraph: a tag at column 7 with its text from column 14 on the same line
    or the next."""
    lines = re.search(rf'(?ms)^{section}\n(.*?)^\S', shown).group(1).splitlines()
    entries = []
    for line, following in zip(lines, lines[1:] + ['']):
        if re.match(r' {7}\S+$', line) and re.match(r' {14}\S', following):
            entries.append((line.strip(), ' '.join(following.split())))
        elif re.match(r' {7}\S+ +\S', line) and line[13] == ' ' and line[14] != ' ':
            entries.append((line[7:14].strip(), ' '.join(line[14:].split())))
    return entries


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


# --- The service manager, played with the unit's own lines --------------------

def unit_lines(source, binary_dir, address):
    """The [Service] lines of deploy/tessel@.service.in as systemd reads them for
    the instance `address`, the installed programs' directory replaced by
    `binary_dir`: {key: [values]} in the file's order."""
    with open(os.path.join(source, 'deploy', 'tessel@.service.in')) as f:
        text = f.read()
    text = text.replace('@TESSEL_INSTALL_BINARY@', os.path.join(binary_dir, 'tessel'))
    lines = {}
    section = None
    for line in text.splitlines():
        if not line or line.startswith('#'):
            continue
        if line.startswith('['):
            section = line
            continue
        if section == '[Service]':
            key, value = line.split('=', 1)
            lines.setdefault(key, []).append(value.replace('%I', address))
    return lines


def seconds_of(value):
    """A systemd time span as a unit writes it: "1", "100ms", "2s"."""
    match = re.fullmatch(r'(\d+(?:\.\d+)?)(ms|s)?', value)
    if not match:
        raise ValueError(f'time span {value!r}')
    return float(match.group(1)) / (1000 if match.group(2) == 'ms' else 1)


class ServiceManager:
    """One tessel@ instance as systemd runs it, from the unit's own lines:
    ExecStartPre= before each start, ExecStart= with the held listening socket
    as descriptor 3, Restart= and RestartSec= after each end not asked for
    (RestartPreventExitStatus= aside) with systemd's default start limit of 5
    starts in 10 s, after which the socket unit fails too (it closes its
    socket), ExecReload= for `systemctl reload` and `systemctl restart` as
    stop, then start. Each command runs in WorkingDirectory= (the instance's
    home) with exactly the unit's Environment=; what they print is kept as the
    journal. User= is not played: everything runs as the test's user."""

    START_LIMIT_BURST = 5
    START_LIMIT_SECONDS = 10

    def __init__(self, source, binary_dir, home, port, held):
        self.address = f'127.0.0.1:{port}'
        self.lines = unit_lines(source, binary_dir, self.address)
        self.home, self.port, self.held = home, port, held
        self.environment = {'PATH': os.environ.get('PATH', '')}
        for value in self.lines.get('Environment', []):
            name, setting = value.split('=', 1)
            self.environment[name] = setting
        self.restart_always = self.lines['Restart'] == ['always']
        self.restart_seconds = seconds_of(self.lines['RestartSec'][-1])
        self.prevent = {int(s) for v in self.lines.get('RestartPreventExitStatus', []) for s in v.split()}
        self.lock = threading.Lock()
        self.journal = []
        self.starts = []
        self.process = None
        self.stopping = False
        self.failed = False
        self.closed = False
        self.watchers = []
        if not self.start():
            raise RuntimeError(f'{self.address} does not start:\n' + ''.join(self.journal))

    def run(self, line, **substitutions):
        words = line.split()
        words = [substitutions.get(w, w) for w in words]
        result = subprocess.run(words, cwd=self.home, env=self.environment, capture_output=True, text=True,
                                timeout=60)
        with self.lock:
            self.journal.append(result.stdout + result.stderr)
        return result.returncode

    def start(self):
        """ExecStartPre=, then ExecStart=; False when a start command fails."""
        now = time.monotonic()
        self.starts = [t for t in self.starts if now - t < self.START_LIMIT_SECONDS] + [now]
        if len(self.starts) > self.START_LIMIT_BURST:
            # start-limit-hit: the service fails, and its socket unit with it.
            self.failed = True
            if self.held and not self.closed:
                self.held.close()
                self.closed = True
            return False
        for line in self.lines.get('ExecStartPre', []):
            if self.run(line) != 0:
                self.schedule_restart(None)
                return False
        (start,) = self.lines['ExecStart']
        script = f'export LISTEN_PID=$$ LISTEN_FDS=1; exec "$0" 3<&{self.held.fileno()}'
        process = subprocess.Popen(['/bin/bash', '-c', script, start], cwd=self.home, env=self.environment,
                                   pass_fds=(self.held.fileno(),), stdout=subprocess.DEVNULL)
        with self.lock:
            self.process = process
        watcher = threading.Thread(target=self.watch, args=(process,))
        self.watchers.append(watcher)
        watcher.start()
        return True

    def watch(self, process):
        status = process.wait()
        with self.lock:
            asked = self.stopping
        if not asked:
            self.schedule_restart(status)

    def schedule_restart(self, status):
        if self.stopping or not self.restart_always or status in self.prevent:
            self.failed = True
            return
        time.sleep(self.restart_seconds)
        if not self.stopping:
            self.start()

    def main_pid(self):
        with self.lock:
            return self.process.pid if self.process and self.process.poll() is None else 0

    def reload(self):
        """`systemctl reload`: each ExecReload= in turn, $MAINPID put in; the
        status of the first that fails, 0 when all pass."""
        for line in self.lines.get('ExecReload', []):
            status = self.run(line, **{'$MAINPID': str(self.main_pid())})
            if status != 0:
                return status
        return 0

    def restart(self):
        """`systemctl restart`: SIGTERM, the exit, then a new start."""
        with self.lock:
            self.stopping = True
            process = self.process
        stop(process, signal.SIGTERM, 40)
        with self.lock:
            self.stopping = False
        self.start()

    def stop(self):
        """`systemctl stop`: the exit status of the running process, if any."""
        with self.lock:
            self.stopping = True
            process = self.process
        status = stop(process, signal.SIGTERM, 40) if process and process.poll() is None else 0
        for watcher in self.watchers:
            watcher.join()
        return status
