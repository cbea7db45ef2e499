#!/usr/bin/env python3
"""tessel on three hosts behind one nginx, under steady load, while a host is
killed, cut off, silently partitioned, slowed down, restarted or refused.

The test makes its own network of network namespaces: three hosts, a
balancer and a client, each host and the client linked to the balancer by a
veth pair (addresses exist only inside these namespaces). Each host runs one
tessel whose listening socket the test holds across restarts, as
tessel@.socket does, and starts every new process as the unit does:
tessel-check first (ExecStartPre), then tessel with the socket as descriptor
3. Each host's firewall is the guide's: the instance's port closed to all but
the balancer. nginx runs on the balancer with deploy/nginx-hosts.conf, only
its addresses and paths put in. The client sends 300 requests/s, open loop,
each on a new connection: pages, bundle files, and revalidations of the
bundle files with the validators a browser kept from its first visit.

The scenarios, one after another under the same load:
  1. kill -9 of host 1's tessel, the new process 1 s later (RestartSec=1)
  2. host 2's link down for 10 s
  3. host 3 silently dropping every packet for 10 s (nftables)
  4. host 1's link delayed by 100 ms +- 20 ms each way for 10 s (vde_switch
     and wirefilter; skipped, with a message, where they are missing)
  5. the three hosts' tessels restarted one after another
  6. host 2's new process refused by tessel-check (a mistyped setting): it
     stays down, its socket accepting connections that nobody answers
Each must show: no failed request; at most 2 % of the requests sent in the
10 s after the event answered in over 1 s; no request sent in the 2 s after
the host's return taking over 100 ms there; every revalidation of a bundle
file answered 304, whichever host took it.

    multi_host_test.py               the test
    multi_host_test.py --front FILE  the same run with the nginx file FILE in
        front (the first server line of its upstream repeated for the three
        hosts): prints the table, asserts nothing
    multi_host_test.py --only 2,3    only these scenarios

Exits 77 (skipped) where it cannot make network namespaces (not root).
Every process it starts dies with it (a parent-death signal), and it removes
its namespaces and files however it ends.

Environment: TESSEL_BINARY, TESSEL_CHECK_BINARY, TESSEL_SOURCE_DIR, TESSEL_NGINX.
"""
import argparse
import asyncio
import atexit
import ctypes
import dataclasses
import glob
import gzip
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from deploy_support import nginx_command, prepare_nginx  # noqa: E402

SKIPPED = 77
PREFIX = 'tmh'  # namespaces are tmh<pid>-<role>
SCRATCH_PREFIX = 'tessel-multi-host-'  # and the scratch folder tessel-multi-host-<pid>-*
NET = '10.231'  # host i is NET.i.2, the balancer NET.i.1; the client NET.0.2
PORT = 3000
FRONT = f'{NET}.0.1'
RATE = 300  # requests/s
WINDOW = 10.0  # the span after each event that is judged
OUTAGE = 10.0
SLOW = 1.0
MOST_SLOW_SHARE = 0.02
RETURN_WINDOW = 2.0
SLOW_AFTER_RETURN = 0.1
# After an outage, time for the host to come back into the rotation
# (the front's fail_timeout) before the next event.
GAP = 2.5
RESTART_SEC = 1.0  # tessel@.service's RestartSec=
# Between hosts restarted in turn: more than the front's fail_timeout.
SETTLE = 1.5
DELAY = '100+20'  # wirefilter: 100 ms, uniformly +-20 ms
LONGEST_DELAY = 0.12
WARM_UP = 1.0
CLIENT_TIMEOUT = 15.0
MOST_SECONDS = 150.0  # the load's bound, whatever happens
STOP_TIMEOUT = 40
BACKLOG = 1024
NGINX_CONNECTIONS = 4096
PAGES = ('/', '/tidepool', '/ostrel')
BUNDLE = ('/pkg/tessel.js', '/pkg/tessel.wasm', '/pkg/tessel.css')
ICON = '/favicon.ico'
# One round of the client: each page, each bundle file and its revalidation,
# the icon. Ten requests: a round robin over three hosts sends each kind of
# request to each host in turn, never always to the same one.
ROUND = [(path, False) for path in PAGES] + [(path, revalidate) for path in BUNDLE
                                             for revalidate in (False, True)] + [(ICON, False)]

BINARY = os.environ.get('TESSEL_BINARY', '')
CHECK = os.environ.get('TESSEL_CHECK_BINARY', '')
SOURCE = os.environ.get('TESSEL_SOURCE_DIR', '')
NGINX = os.environ.get('TESSEL_NGINX') or 'nginx'
# ip and nft live in the system folders, which a user's PATH may lack.
ENV = {'PATH': ':'.join([os.environ.get('PATH', '/usr/bin:/bin'), '/usr/sbin', '/sbin'])}

# The guide's rule: the instance's port open to the balancer only.
FIREWALL = '''table inet tessel {{
    chain input {{
        type filter hook input priority 0; policy accept;
        tcp dport {port} ip saddr != {balancer} drop
    }}
}}
'''
PARTITION = '''table inet partition {
    chain input { type filter hook input priority 0; policy drop; }
    chain output { type filter hook output priority 0; policy drop; }
}
'''

libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


def now():
    return time.monotonic()


def sleep_until(moment):
    pause = moment - now()
    if pause > 0:
        time.sleep(pause)


def run(command, **kwargs):
    """A command that must succeed; its output is in the error otherwise."""
    result = subprocess.run(command, capture_output=True, text=True, env=ENV, **kwargs)
    if result.returncode != 0:
        raise RuntimeError(f'{" ".join(command)}: status {result.returncode}: {result.stderr.strip()}')
    return result.stdout


def enter_namespace(name):
    """Moves the calling thread into network namespace `name`."""
    fd = os.open(f'/run/netns/{name}', os.O_RDONLY | os.O_CLOEXEC)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            error = ctypes.get_errno()
            raise OSError(error, os.strerror(error), f'setns into {name}')
    finally:
        os.close(fd)


def in_namespace(name, function):
    """function() run by a thread of its own inside network namespace `name`."""
    outcome = {}

    def body():
        try:
            enter_namespace(name)
            outcome['value'] = function()
        except BaseException as e:  # handed to the caller below
            outcome['error'] = e

    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    if 'error' in outcome:
        raise outcome['error']
    return outcome['value']


class Cleanup:
    """What the run made, undone in reverse order exactly once: at the end of
    main, at exit, or on SIGTERM, SIGINT or SIGHUP. Once it has begun, those
    signals are ignored, so that it finishes."""

    def __init__(self):
        self.steps = []

    def add(self, what, step):
        self.steps.append((what, step))

    def run(self):
        if threading.current_thread() is threading.main_thread():
            for signo in STOP_SIGNALS:
                signal.signal(signo, signal.SIG_IGN)
        while self.steps:
            what, step = self.steps.pop()
            try:
                step()
            except Exception as e:  # the rest must still be undone
                print(f'cleanup: {what}: {type(e).__name__}: {e}', file=sys.stderr)


CLEANUP = Cleanup()


STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)


def on_signal(signo, _frame):
    raise SystemExit(128 + signo)


class Processes:
    """Every process the run starts; each gets SIGKILL should the test die."""

    def __init__(self):
        self.started = []

    def spawn(self, command, stop_signal=signal.SIGTERM, **kwargs):
        kwargs.setdefault('env', ENV)
        kwargs.setdefault('stdout', subprocess.DEVNULL)
        process = subprocess.Popen(['setpriv', '--pdeathsig', 'KILL', '--'] + command, **kwargs)
        self.started.append((process, stop_signal))
        return process

    def stop_all(self):
        running = [(p, s) for p, s in self.started if p.poll() is None]
        for process, stop_signal in running:
            process.send_signal(stop_signal)
        for process, _ in running:
            try:
                process.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        for process, _ in self.started:
            if process.stdin:
                process.stdin.close()


PROCESSES = Processes()


class Network:
    def __init__(self):
        self.tag = f'{PREFIX}{os.getpid()}'
        self.names = []

    def name(self, role):
        return f'{self.tag}-{role}'

    def add(self, role):
        name = self.name(role)
        run(['ip', 'netns', 'add', name])
        self.names.append(name)
        run(['ip', '-n', name, 'link', 'set', 'lo', 'up'])
        return name

    def remove(self):
        for name in reversed(self.names):
            subprocess.run(['ip', 'netns', 'del', name], capture_output=True, env=ENV)
        self.names = []


def remove_leftovers():
    """What earlier runs killed before they could clean up left: their
    namespaces (named after the run's pid, which is gone), the processes in
    them that outlived it (nginx's worker, whose master died), and their
    scratch folders."""
    listing = subprocess.run(['ip', 'netns', 'list'], capture_output=True, text=True, env=ENV).stdout
    for line in listing.splitlines():
        match = re.match(rf'({PREFIX}(\d+)-\w+)', line)
        if not match or os.path.exists(f'/proc/{match.group(2)}'):
            continue
        pids = subprocess.run(['ip', 'netns', 'pids', match.group(1)], capture_output=True, text=True,
                              env=ENV).stdout.split()
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass
        subprocess.run(['ip', 'netns', 'del', match.group(1)], capture_output=True, env=ENV)
    for path in glob.glob(os.path.join(tempfile.gettempdir(), f'{SCRATCH_PREFIX}*-*')):
        pid = os.path.basename(path)[len(SCRATCH_PREFIX):].split('-')[0]
        if pid.isdigit() and not os.path.exists(f'/proc/{pid}'):
            shutil.rmtree(path, ignore_errors=True)


def veth(namespace, name, peer_namespace, peer_name):
    run(['ip', '-n', namespace, 'link', 'add', name, 'type', 'veth', 'peer', 'name', peer_name,
         'netns', peer_namespace])


def address(namespace, device, cidr):
    run(['ip', '-n', namespace, 'addr', 'add', cidr, 'dev', device])
    run(['ip', '-n', namespace, 'link', 'set', device, 'up'])


def wait_for(condition, seconds, what):
    deadline = now() + seconds
    while now() < deadline:
        if condition():
            return
        time.sleep(0.02)
    raise RuntimeError(f'{what}: not within {seconds} s')


class SlowLink:
    """Host 1's link as two vde switches, each with a tap device in its
    namespace, joined by wirefilter, whose console sets the delay."""

    def __init__(self, scratch, host_namespace, balancer_namespace):
        folder = os.path.join(scratch, 'vde')
        os.makedirs(folder)
        # What they print (a packet for a tap not up yet, their stop) is kept there.
        self.log = open(os.path.join(folder, 'log'), 'wb')
        CLEANUP.add('vde log', self.log.close)
        switches = []
        for namespace, tap, name in ((host_namespace, 'eth0', 'host'), (balancer_namespace, 'h1', 'balancer')):
            path = os.path.join(folder, name)
            # A console on standard input, which must stay open.
            PROCESSES.spawn(['ip', 'netns', 'exec', namespace, 'vde_switch', '-s', path, '-t', tap],
                            stdin=subprocess.PIPE, stdout=self.log, stderr=subprocess.STDOUT)
            switches.append(path)
        for path in switches:
            wait_for(lambda p=path: os.path.exists(os.path.join(p, 'ctl')), 5, f'vde_switch {path}')
        self.wire = PROCESSES.spawn(['wirefilter', '-v', ':'.join(switches)], stdin=subprocess.PIPE,
                                    stdout=self.log, stderr=subprocess.STDOUT)
        for namespace, tap in ((host_namespace, 'eth0'), (balancer_namespace, 'h1')):
            wait_for(lambda n=namespace, t=tap: subprocess.run(['ip', '-n', n, 'link', 'show', t],
                                                               capture_output=True).returncode == 0,
                     5, f'tap {tap}')

    def delay(self, value):
        self.wire.stdin.write(f'delay {value}\n'.encode())
        self.wire.stdin.flush()


def held_socket(namespace, address):
    """The listening socket tessel@.socket makes, inside the host."""
    def make():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((address, PORT))
        s.listen(BACKLOG)
        return s
    return in_namespace(namespace, make)


def get(namespace, host, path, headers=None, method='GET', timeout=2):
    def fetch():
        connection = http.client.HTTPConnection(host, PORT if host != FRONT else 80, timeout=timeout)
        try:
            connection.request(method, path, headers=headers or {})
            response = connection.getresponse()
            return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
        finally:
            connection.close()
    return in_namespace(namespace, fetch)


class Host:
    def __init__(self, index, network, scratch, balancer):
        self.index = index
        self.name = f'host {index}'
        self.namespace = network.name(f'h{index}')
        self.address = f'{NET}.{index}.2'
        self.upstream = f'{self.address}:{PORT}'
        self.balancer = balancer
        self.home = os.path.join(scratch, f'h{index}')
        self.site = os.path.join(self.home, 'site')
        # Its own copy: other inodes, the same modification times, as a
        # package installed on each host gives.
        shutil.copytree(os.path.join(SOURCE, 'site'), self.site)
        self.write_settings()
        self.held = None
        self.process = None
        self.refusal = ''

    def write_settings(self, mistyped=False):
        with open(os.path.join(self.home, 'tessel.toml'), 'w') as f:
            f.write(f'[site]\noutput-name = "tessel"\nsite-root = "{self.site}"\n'
                    f'site-addr = "{self.upstream}"\n')
            if mistyped:
                # tessel itself would ignore it and start; the check refuses.
                f.write('hash_files = true\n')

    def start(self):
        """The unit's start: tessel-check, then tessel with the held socket.
        False when the check refuses (the process is not started)."""
        check = subprocess.run(['ip', 'netns', 'exec', self.namespace, CHECK], cwd=self.home, env=ENV,
                               capture_output=True, text=True)
        if check.returncode != 0:
            self.refusal = check.stderr.strip()
            return False
        if self.held is None:
            self.held = held_socket(self.namespace, self.address)
            CLEANUP.add(f'{self.name} socket', self.held.close)
        script = f'export LISTEN_PID=$$ LISTEN_FDS=1; exec "$0" 3<&{self.held.fileno()}'
        self.process = PROCESSES.spawn(['ip', 'netns', 'exec', self.namespace, '/bin/bash', '-c', script, BINARY],
                                       cwd=self.home, pass_fds=(self.held.fileno(),))
        return True

    def stop(self, signo=signal.SIGTERM):
        self.process.send_signal(signo)
        try:
            return self.process.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()

    def wait_answering(self, seconds=10):
        deadline = now() + seconds
        while now() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f'{self.name}: tessel exited with {self.process.returncode}')
            try:
                if get(self.balancer, self.address, '/', timeout=1)[0] == 200:
                    return now()
            except OSError:
                pass
            time.sleep(0.01)
        raise RuntimeError(f'{self.name} does not answer GET /')


def front_config(template, scratch, hosts):
    """The nginx file with one server line per host (each with the options of
    the file's first one), listening on the balancer's address, its log and
    ACME web root in scratch."""
    upstream = re.search(r'^upstream tessel \{\n(.*?)^\}', template, flags=re.M | re.S)
    if not upstream:
        raise ValueError('the nginx file has no "upstream tessel" block')
    servers = list(re.finditer(r'^([ \t]*server )\S+((?: \w+=\S+)*;)\n', upstream.group(1), flags=re.M))
    if not servers:
        raise ValueError('the upstream has no server line')
    first = servers[0]
    lines = ''.join(f'{first.group(1)}{h.upstream}{first.group(2)}\n' for h in hosts)
    body, at = '', 0
    for match in servers:
        body += upstream.group(1)[at:match.start()] + (lines if match is first else '')
        at = match.end()
    body += upstream.group(1)[at:]
    text = template[:upstream.start(1)] + body + template[upstream.end(1):]
    text, listens = re.subn(r'^([ \t]*)listen 80;$', rf'\1listen {FRONT}:80;', text, flags=re.M)
    text = re.sub(r'^[ \t]*listen \[::\]:80;\n', '', text, flags=re.M)
    text, logs = re.subn(r'access_log \S+', f'access_log {scratch}/access.log', text)
    text, roots = re.subn(r'root /var/www/acme;', f'root {scratch}/acme;', text)
    if listens != 1 or logs != 1 or roots != 1:
        raise ValueError('the nginx file: expected one "listen 80;", one access_log and one ACME web root')
    return text


@dataclasses.dataclass
class Record:
    number: int
    path: str
    revalidation: bool
    scheduled: float
    started: float = 0.0
    finished: float = 0.0
    status: int = 0
    trouble: str = ''  # why the request failed; empty when it did not
    tries: list = dataclasses.field(default_factory=list)  # (upstream, seconds) from nginx's log

    @property
    def seconds(self):
        return self.finished - self.started


def decode(answer):
    """Status, headers and body of a whole HTTP/1.1 answer read to its close."""
    head, _, body = answer.partition(b'\r\n\r\n')
    lines = head.decode('latin-1').split('\r\n')
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(':')
        headers[name.strip().lower()] = value.strip()
    if headers.get('transfer-encoding') == 'chunked':
        whole, rest = b'', body
        while True:
            size_line, _, rest = rest.partition(b'\r\n')
            size = int(size_line.split(b';')[0], 16)
            if size == 0:
                break
            whole, rest = whole + rest[:size], rest[size + 2:]
        body = whole
    if headers.get('content-encoding') == 'gzip':
        body = gzip.decompress(body)
    return status, headers, body


class Client:
    """The open-loop load: request n is sent at n / RATE s from the start,
    whether or not the earlier ones have been answered, each on a new
    connection, as a browser with a warm cache asks (gzip accepted)."""

    def __init__(self, namespace, expected, validators):
        self.namespace = namespace
        self.expected = expected
        self.validators = validators
        self.records = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.began = 0.0

    def start(self):
        self.began = now()
        self.thread.start()

    def finish(self):
        self.stopping.set()
        self.thread.join()

    def run(self):
        enter_namespace(self.namespace)
        asyncio.run(self.send_all())

    async def send_all(self):
        pending = set()
        number = 0
        while not self.stopping.is_set() and number < RATE * MOST_SECONDS:
            at = self.began + number / RATE
            if at - now() > 0:
                await asyncio.sleep(at - now())
            path, revalidation = ROUND[number % len(ROUND)]
            record = Record(number, path, revalidation, at)
            self.records.append(record)
            task = asyncio.create_task(self.send(record))
            pending.add(task)
            task.add_done_callback(pending.discard)
            number += 1
        if pending:
            await asyncio.wait(pending)

    async def exchange(self, request):
        loop = asyncio.get_running_loop()
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            await loop.sock_connect(s, (FRONT, 80))
            await loop.sock_sendall(s, request)
            chunks = []
            while True:
                chunk = await loop.sock_recv(s, 65536)
                if not chunk:
                    return b''.join(chunks)
                chunks.append(chunk)
        finally:
            s.close()

    async def send(self, record):
        headers = {'Host': 'example.net', 'Accept-Encoding': 'gzip', 'Connection': 'close'}
        if record.revalidation:
            headers.update(self.validators[record.path])
        request = (f'GET {record.path}?n={record.number} HTTP/1.1\r\n'
                   + ''.join(f'{k}: {v}\r\n' for k, v in headers.items()) + '\r\n').encode()
        record.started = now()
        try:
            answer = await asyncio.wait_for(self.exchange(request), CLIENT_TIMEOUT)
            record.finished = now()
            record.status, _, body = decode(answer)
            if record.status == 200 and body != self.expected[record.path]:
                record.trouble = f'{len(body)} bytes instead of {len(self.expected[record.path])}'
            elif record.status not in ((200, 304) if record.revalidation else (200,)):
                record.trouble = f'status {record.status}'
        except Exception as e:  # whatever went wrong, the request failed
            record.finished = now()
            record.trouble = f'{type(e).__name__}: {e}'


LOG_LINE = re.compile(r'"GET [^ ?"]+\?n=(\d+) [^"]*" \d+ \d+ upstream=(.*?) upstream_status=.*? rt=(.*)$')


def read_tries(log, records):
    """Each request's tries from nginx's access log: the instance and its time."""
    by_number = {r.number: r for r in records}
    with open(log) as f:
        for line in f:
            match = LOG_LINE.search(line.rstrip('\n'))
            if not match or int(match.group(1)) not in by_number:
                continue
            upstreams = [u.strip() for u in match.group(2).split(',')]
            times = [t.strip() for t in match.group(3).split(',')]
            by_number[int(match.group(1))].tries = [
                (u, float(t) if re.fullmatch(r'[\d.]+', t) else 0.0) for u, t in zip(upstreams, times)]


@dataclasses.dataclass
class Scenario:
    number: int
    title: str
    began: float = 0.0
    event: float = 0.0
    ended: float = 0.0
    returns: dict = dataclasses.field(default_factory=dict)  # host -> when it was back
    skipped: str = ''
    note: str = ''
    checks: list = dataclasses.field(default_factory=list)  # (what, whether it held) of the scenario's own


class Run:
    def __init__(self, front_file):
        self.front_file = front_file
        self.network = Network()
        self.scratch = tempfile.mkdtemp(prefix=f'{SCRATCH_PREFIX}{os.getpid()}-')
        os.chmod(self.scratch, 0o755)
        CLEANUP.add('scratch', lambda: shutil.rmtree(self.scratch, ignore_errors=True))
        self.slow_link = None
        self.slow_link_missing = ''
        self.nft = shutil.which('nft', path=ENV['PATH'])
        self.checks = []  # (what, passed, detail) of the set-up

    # The network, the hosts and the balancer.
    def build(self):
        CLEANUP.add('namespaces', self.network.remove)
        CLEANUP.add('processes', PROCESSES.stop_all)
        self.balancer = self.network.add('lb')
        self.client_namespace = self.network.add('cl')
        veth(self.balancer, 'cl', self.client_namespace, 'eth0')
        address(self.balancer, 'cl', f'{FRONT}/24')
        address(self.client_namespace, 'eth0', f'{NET}.0.2/24')
        self.hosts = []
        for index in (1, 2, 3):
            host_namespace = self.network.add(f'h{index}')
            if index == 1:
                self.make_slow_link(host_namespace)
            if not (index == 1 and self.slow_link):
                veth(self.balancer, f'h{index}', host_namespace, 'eth0')
            address(self.balancer, f'h{index}', f'{NET}.{index}.1/24')
            address(host_namespace, 'eth0', f'{NET}.{index}.2/24')
            self.hosts.append(Host(index, self.network, self.scratch, self.balancer))
        if self.nft:
            for host in self.hosts:
                rule = FIREWALL.format(port=PORT, balancer=f'{NET}.{host.index}.1')
                run(['ip', 'netns', 'exec', host.namespace, 'nft', '-f', '-'], input=rule)
        for host in self.hosts:
            if not host.start():
                raise RuntimeError(f'{host.name}: tessel-check refuses the settings: {host.refusal}')
        for host in self.hosts:
            host.wait_answering()
        if self.nft:
            self.check_firewall(self.hosts[1])
        else:
            print('skipped: the firewall rule and its check, nft missing (Debian\'s nftables, '
                  'scripts/install-deps deploy)')
        self.start_nginx()

    def make_slow_link(self, host_namespace):
        missing = [p for p in ('vde_switch', 'wirefilter') if not shutil.which(p, path=ENV['PATH'])]
        if missing:
            self.slow_link_missing = (f'{" and ".join(missing)} missing (Debian\'s vde-switch and '
                                      'vde-wirefilter, scripts/install-deps deploy)')
            return
        self.slow_link = SlowLink(self.scratch, host_namespace, self.balancer)

    def check_firewall(self, host):
        """From another address of the balancer's link, the port is closed."""
        other = f'{NET}.{host.index}.9'
        run(['ip', '-n', self.balancer, 'addr', 'add', f'{other}/24', 'dev', f'h{host.index}'])

        def connect(source):
            s = socket.socket()
            s.settimeout(0.3)
            try:
                s.bind((source, 0))
                s.connect((host.address, PORT))
                return True
            except OSError:
                return False
            finally:
                s.close()
        closed = not in_namespace(self.balancer, lambda: connect(other))
        open_ = in_namespace(self.balancer, lambda: connect(f'{NET}.{host.index}.1'))
        run(['ip', '-n', self.balancer, 'addr', 'del', f'{other}/24', 'dev', f'h{host.index}'])
        self.checks.append(('the instance\'s port: open to the balancer, closed to another address',
                            closed and open_, f'balancer: {"open" if open_ else "closed"}, '
                            f'other: {"closed" if closed else "open"}'))

    def start_nginx(self):
        folder = os.path.join(self.scratch, 'lb')
        os.makedirs(os.path.join(folder, 'acme'))
        with open(self.front_file) as f:
            config = front_config(f.read(), folder, self.hosts)
        prepare_nginx(folder, config, worker_connections=NGINX_CONNECTIONS)
        self.access_log = os.path.join(folder, 'access.log')
        self.nginx = PROCESSES.spawn(['ip', 'netns', 'exec', self.balancer]
                                     + nginx_command(NGINX, folder) + ['-g', 'daemon off;'])

        def listening():
            if self.nginx.poll() is not None:
                with open(os.path.join(folder, 'error.log')) as f:
                    raise RuntimeError(f'nginx exited with {self.nginx.returncode}: {f.read()}')
            try:
                in_namespace(self.client_namespace, lambda: socket.create_connection((FRONT, 80), 1).close())
                return True
            except OSError:
                return False
        wait_for(listening, 10, 'nginx listening')

    def first_visit(self):
        """The bodies every answer must carry, and the validators a browser
        kept from its first visit through the front."""
        expected, validators = {}, {}
        for path in PAGES + BUNDLE + (ICON,):
            status, _, body = get(self.balancer, self.hosts[0].address, path)
            if status != 200:
                raise RuntimeError(f'GET {path} from host 1: status {status}')
            expected[path] = body
        for path in BUNDLE:
            status, headers, body = get(self.client_namespace, FRONT, path, {'Accept-Encoding': 'gzip'})
            if status != 200:
                raise RuntimeError(f'GET {path} through the front: status {status}')
            kept = {}
            if 'etag' in headers:
                kept['If-None-Match'] = headers['etag']
            if 'last-modified' in headers:
                kept['If-Modified-Since'] = headers['last-modified']
            validators[path] = kept
        for path in ('/', '/pkg/tessel.css'):
            head = get(self.client_namespace, FRONT, path, method='HEAD')
            whole = get(self.client_namespace, FRONT, path)
            self.checks.append((f'HEAD {path} answers as GET does', head[0] == whole[0] == 200 and
                                head[1].get('content-type') == whole[1].get('content-type') and not head[2],
                                f'HEAD {head[0]}, GET {whole[0]}'))
        return expected, validators

    # The scenarios.
    def kill_and_restart(self, scenario):
        host = self.hosts[0]
        scenario.event = now()
        host.stop(signal.SIGKILL)
        sleep_until(scenario.event + RESTART_SEC)
        if not host.start():
            raise RuntimeError(f'{host.name}: tessel-check refuses: {host.refusal}')
        scenario.returns[host] = host.wait_answering()
        sleep_until(scenario.event + WINDOW)

    def link_down(self, scenario):
        host = self.hosts[1]
        scenario.event = now()
        run(['ip', '-n', host.namespace, 'link', 'set', 'eth0', 'down'])
        sleep_until(scenario.event + OUTAGE)
        run(['ip', '-n', host.namespace, 'link', 'set', 'eth0', 'up'])
        # Back once it answers: until the balancer's kernel asks again for
        # the host's link address (ARP, about once a second), nothing reaches it.
        scenario.returns[host] = host.wait_answering()
        sleep_until(scenario.returns[host] + GAP)

    def partition(self, scenario):
        if not self.nft:
            scenario.skipped = 'nft missing (Debian\'s nftables, scripts/install-deps deploy)'
            return
        host = self.hosts[2]
        scenario.event = now()
        run(['ip', 'netns', 'exec', host.namespace, 'nft', '-f', '-'], input=PARTITION)
        sleep_until(scenario.event + OUTAGE)
        run(['ip', 'netns', 'exec', host.namespace, 'nft', 'delete', 'table', 'inet', 'partition'])
        # Back once it answers, as above.
        scenario.returns[host] = host.wait_answering()
        sleep_until(scenario.returns[host] + GAP)

    def slow(self, scenario):
        if not self.slow_link:
            scenario.skipped = self.slow_link_missing
            return
        host = self.hosts[0]
        scenario.event = now()
        self.slow_link.delay(DELAY)
        sleep_until(scenario.event + OUTAGE)
        self.slow_link.delay('0')
        # Packets already delayed still arrive up to the longest delay later.
        time.sleep(LONGEST_DELAY)
        scenario.returns[host] = host.wait_answering()
        sleep_until(scenario.returns[host] + GAP)

    def restart_in_turn(self, scenario):
        scenario.event = now()
        statuses = []
        for host in self.hosts:
            if statuses:
                # As the guide says: the host before is back in the
                # balancer's rotation before the next one restarts.
                time.sleep(SETTLE)
            statuses.append(host.stop())
            if not host.start():
                raise RuntimeError(f'{host.name}: tessel-check refuses: {host.refusal}')
            scenario.returns[host] = host.wait_answering()
        scenario.note = f'exit statuses of the stopped processes: {statuses}'
        scenario.checks.append(('every stopped tessel exited with status 0', statuses == [0] * len(statuses)))
        sleep_until(max(scenario.event + WINDOW, scenario.returns[self.hosts[-1]] + RETURN_WINDOW))

    def refused(self, scenario):
        host = self.hosts[1]
        scenario.event = now()
        host.stop()
        host.write_settings(mistyped=True)
        started = host.start()
        scenario.note = 'refused: ' + (host.refusal.splitlines()[0] if not started and host.refusal else
                                       'no (it started)')
        scenario.checks.append(('tessel-check refused the new process', not started))
        sleep_until(scenario.event + WINDOW)
        host.write_settings()
        if not host.start():
            raise RuntimeError(f'{host.name}: tessel-check refuses: {host.refusal}')
        host.wait_answering()

    def scenarios(self):
        return [
            (Scenario(1, "kill -9 of host 1's tessel, restarted 1 s later"), self.kill_and_restart),
            (Scenario(2, "host 2's link down for 10 s"), self.link_down),
            (Scenario(3, 'host 3 silently dropping every packet for 10 s'), self.partition),
            (Scenario(4, "host 1's link delayed by 100 ms ± 20 ms for 10 s"), self.slow),
            (Scenario(5, "the three hosts' tessels restarted one after another"), self.restart_in_turn),
            (Scenario(6, "host 2's new process refused by tessel-check (stays down)"), self.refused),
        ]

    def play(self, only):
        self.build()
        expected, validators = self.first_visit()
        client = Client(self.client_namespace, expected, validators)
        client.start()
        CLEANUP.add('client', client.finish)
        played = []
        sleep_until(client.began + WARM_UP)
        for scenario, action in self.scenarios():
            if only and scenario.number not in only:
                continue
            scenario.began = now()
            action(scenario)
            scenario.ended = now()
            played.append(scenario)
        client.finish()
        read_tries(self.access_log, client.records)
        return played, client.records, validators


def judge(scenario, records):
    """The scenario's figures and, for each criterion, whether it holds."""
    span = [r for r in records if scenario.began <= r.scheduled < scenario.ended]
    window = [r for r in span if scenario.event <= r.scheduled < scenario.event + WINDOW]
    slow = [r for r in window if r.seconds > SLOW]
    delayed = [r for r in window if r.seconds > SLOW_AFTER_RETURN]
    to_returned, slow_there, back_after = [], [], []
    for host, returned in scenario.returns.items():
        near = [r for r in records if returned <= r.scheduled < returned + RETURN_WINDOW]
        there = [r for r in near if any(u == host.upstream for u, _ in r.tries)]
        to_returned += there
        slow_there += [r for r in there if any(u == host.upstream and t > SLOW_AFTER_RETURN for u, t in r.tries)]
        served = [r.scheduled - returned for r in records if r.scheduled >= returned and not r.trouble
                  and r.tries and r.tries[-1][0] == host.upstream]
        back_after.append(f'{min(served):.1f} s' if served else 'never')
    revalidations = [r for r in span if r.revalidation and not r.trouble]
    resent = [r for r in revalidations if r.status != 304]
    failed = [r for r in span if r.trouble]
    figures = {
        'requests': len(span),
        'failed': len(failed),
        'slow': f'{len(delayed)}, {len(slow)} of {len(window)}',
        'slowest': f'{max((r.seconds for r in window), default=0):.2f} s',
        'after_return': f'{len(slow_there)} of {len(to_returned)}' if scenario.returns else '—',
        'back_after': ', '.join(back_after) or '—',
        'revalidated': f'{len(revalidations) - len(resent)} of {len(revalidations)}',
    }
    verdicts = [
        ('no failed request', not failed, failed),
        (f'at most {MOST_SLOW_SHARE:.0%} over {SLOW:.0f} s in the {WINDOW:.0f} s after the event',
         bool(window) and len(slow) <= MOST_SLOW_SHARE * len(window), slow),
        (f'no request to a returned host over {SLOW_AFTER_RETURN * 1000:.0f} ms there', not slow_there, slow_there),
        ('every revalidation answered 304', bool(revalidations) and not resent, resent),
    ] + [(what, held, []) for what, held in scenario.checks]
    return figures, verdicts


def describe(record, scenario):
    tries = ', '.join(f'{u} {t:.3f} s' for u, t in record.tries) or 'not in the log'
    moments = [f'{record.scheduled - scenario.event:+.3f} s from the event'] + [
        f'{record.scheduled - returned:+.3f} s from {host.name}\'s return'
        for host, returned in scenario.returns.items()]
    return (f'#{record.number} GET {record.path}{" (revalidation)" if record.revalidation else ""} '
            f'({", ".join(moments)}): {record.trouble or f"status {record.status}"} in {record.seconds:.3f} s, '
            f'tries: {tries}')


def report(front_file, played, records, validators, run_):
    print(f'\nfront: {front_file}; {len(records)} requests at {RATE}/s, new connection each')
    print('validators kept by the client: ' + '; '.join(f'{p}: {", ".join(v) or "none"}'
                                                       for p, v in validators.items()))
    for what, passed, detail in run_.checks:
        print(f'{"ok" if passed else "FAILED"}: {what} ({detail})')
    by_host = {h.upstream: 0 for h in run_.hosts}
    for r in records:
        if r.tries and r.tries[-1][0] in by_host:
            by_host[r.tries[-1][0]] += 1
    print('answered by: ' + ', '.join(f'host {h.index} {by_host[h.upstream]}' for h in run_.hosts))
    revalidated = {h.upstream: [0, 0] for h in run_.hosts}
    for r in records:
        if r.revalidation and not r.trouble and r.tries and r.tries[-1][0] in revalidated:
            revalidated[r.tries[-1][0]][r.status != 304] += 1
    print('revalidations answered 304 (and resent): ' + ', '.join(
        f'host {h.index} {revalidated[h.upstream][0]} ({revalidated[h.upstream][1]})' for h in run_.hosts))
    lag = max((r.started - r.scheduled for r in records), default=0)
    print(f'the client sent each request at most {lag * 1000:.0f} ms after its time')
    print('\n| scenario | requests | failed | in the 10 s after: over 100 ms, over 1 s | slowest | '
          'to the host in the 2 s after its return, over 100 ms | back in rotation after | '
          'revalidations answered 304 |')
    print('|---|---|---|---|---|---|---|---|')
    problems = []
    for scenario in played:
        if scenario.skipped:
            print(f'| {scenario.number}. {scenario.title} | skipped: {scenario.skipped} |||||||')
            continue
        figures, verdicts = judge(scenario, records)
        print(f'| {scenario.number}. {scenario.title} | {figures["requests"]} | {figures["failed"]} | '
              f'{figures["slow"]} | {figures["slowest"]} | {figures["after_return"]} | '
              f'{figures["back_after"]} | {figures["revalidated"]} |')
        for what, holds, examples in verdicts:
            if not holds:
                problems.append((scenario, what, examples))
    for scenario in played:
        if scenario.skipped:
            print(f'scenario {scenario.number} skipped: {scenario.skipped}')
        if scenario.note:
            print(f'scenario {scenario.number}: {scenario.note}')
    for scenario, what, examples in problems:
        print(f'\nscenario {scenario.number} ({scenario.title}): not met: {what}')
        for record in examples[:8]:
            print('  ' + describe(record, scenario))
        if len(examples) > 8:
            print(f'  and {len(examples) - 8} more')
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--front', help='the nginx file in front (then nothing is asserted)')
    parser.add_argument('--only', type=lambda text: {int(n) for n in text.split(',')}, default=set(),
                        help='the scenarios to play, e.g. 2,3 (all by default)')
    arguments = parser.parse_args()
    front_file = os.path.abspath(arguments.front or os.path.join(SOURCE, 'deploy', 'nginx-hosts.conf'))
    judged = not arguments.front
    if os.geteuid() != 0 or not shutil.which('ip', path=ENV['PATH']):
        print('skipped: making network namespaces needs root and iproute2')
        return SKIPPED
    remove_leftovers()
    probe = f'{PREFIX}{os.getpid()}-probe'
    if subprocess.run(['ip', 'netns', 'add', probe], capture_output=True, env=ENV).returncode != 0:
        print('skipped: cannot make a network namespace here')
        return SKIPPED
    subprocess.run(['ip', 'netns', 'del', probe], capture_output=True, env=ENV)

    atexit.register(CLEANUP.run)
    for signo in STOP_SIGNALS:
        signal.signal(signo, on_signal)
    began = now()
    try:
        run_ = Run(front_file)
        played, records, validators = run_.play(arguments.only)
        problems = report(front_file, played, records, validators, run_)
        problems += [(None, what, []) for what, passed, _ in run_.checks if not passed]
    finally:
        CLEANUP.run()
    print(f'\nthe run took {now() - began:.1f} s')
    if judged and problems:
        print(f'{len(problems)} criteria not met', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
