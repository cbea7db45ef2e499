#!/usr/bin/env python3
"""Restarts with the listening socket held by the service manager lose nothing.

nginx with deploy/nginx.conf's upstream settings in front of one tessel
instance, then of two, all on loopback ports picked at run time. The test
plays systemd with tessel@.socket: it holds each instance's listening socket
and starts every tessel process with it as descriptor 3 (LISTEN_FDS=1,
LISTEN_PID the process's own pid). A restart is systemd's: SIGTERM, wait for
the exit, then the new process. With two instances both are restarted at
once, as `systemctl restart 'tessel@*'` does. Meanwhile clients send a steady
200 requests/s of pages and bundle files through nginx; every answer must be
a 200 with the full, expected body.

    socket_restart_test.py                  the test (asserts no failure)
    socket_restart_test.py --before FILE    a measurement for comparison:
        the upstream settings of nginx file FILE and each process creating
        its own socket, as before the socket unit; prints the figures and
        asserts nothing about failures

Environment: TESSEL_BINARY, TESSEL_SOURCE_DIR, TESSEL_NGINX.
"""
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
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from deploy_support import (LOAD_CLIENTS, LOAD_REQUESTS_PER_SECOND_PER_CLIENT, NGINX_STOP, SITE_PATHS,  # noqa: E402
                            TESSEL_STOP, PacedLoad, fetch, free_port, start_nginx, start_tessel,
                            stop, wait_answering)

BINARY = os.environ['TESSEL_BINARY']
SOURCE = os.environ['TESSEL_SOURCE_DIR']
NGINX = os.environ.get('TESSEL_NGINX', 'nginx')
BEFORE = None  # the nginx file of a --before run

PATHS = SITE_PATHS
CLIENTS = LOAD_CLIENTS
REQUESTS_PER_SECOND_PER_CLIENT = LOAD_REQUESTS_PER_SECOND_PER_CLIENT
# Bounds of the load, whatever happens to the restarts.
MOST_SECONDS = 20
MOST_REQUESTS_PER_CLIENT = 2000
# Load before and after the restart.
STEADY_SECONDS = 1
# tessel drains for at most 30 s; systemd waits 40 s.
STOP_TIMEOUT = 40
# tessel@.socket's Backlog=.
BACKLOG = 1024




def held_socket(port):
    """The listening socket tessel@.socket makes for 127.0.0.1:port."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(('127.0.0.1', port))
    s.listen(BACKLOG)
    return s


def start_with_socket(home, site, port, held):
    """tessel started as systemd starts a socket-activated service."""
    os.makedirs(home, exist_ok=True)
    with open(os.path.join(home, 'tessel.toml'), 'w') as f:
        f.write(f'[site]\noutput-name = "tessel"\nsite-root = "{site}"\nsite-addr = "127.0.0.1:{port}"\n')
    # exec keeps the shell's pid, so $$ is the pid tessel will have.
    script = f'export LISTEN_PID=$$ LISTEN_FDS=1; exec "$0" 3<&{held.fileno()}'
    return subprocess.Popen(['/bin/bash', '-c', script, BINARY], cwd=home, pass_fds=(held.fileno(),),
                            env={'PATH': os.environ.get('PATH', '')}, stdout=subprocess.DEVNULL)


def nginx_file(instances):
    """The nginx file with its upstream cut to `instances` server lines."""
    with open(BEFORE or os.path.join(SOURCE, 'deploy', 'nginx.conf')) as f:
        text = f.read()
    servers = list(re.finditer(r'^[ \t]*server 127\.0\.0\.1:\d+[^\n]*\n', text, flags=re.M))
    if len(servers) < instances:
        raise ValueError('the nginx file has fewer upstream server lines than instances')
    for match in reversed(servers[instances:]):
        text = text[:match.start()] + text[match.end():]
    return text


class Instance:
    def __init__(self, home, site, port, held):
        self.home, self.site, self.port, self.held = home, site, port, held
        self.process = self.start()
        self.stop_status = None
        self.exited_after = None
        self.answering_after = None

    def start(self):
        if self.held:
            return start_with_socket(self.home, self.site, self.port, self.held)
        return start_tessel(BINARY, self.home, self.site, self.port)

    def restart(self):
        """systemd's restart: the new process starts after the old one has exited."""
        began = time.monotonic()
        self.process.send_signal(TESSEL_STOP)
        try:
            self.stop_status = self.process.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.exited_after = time.monotonic() - began
        self.process = self.start()
        wait_answering(self.port, self.process)
        self.answering_after = time.monotonic() - began


class SocketRestart(unittest.TestCase):
    def run_restart(self, count):
        scratch = tempfile.mkdtemp(prefix='tessel-socket-restart-')
        os.chmod(scratch, 0o755)
        site = os.path.join(scratch, 'site')
        shutil.copytree(os.path.join(SOURCE, 'site'), site)
        instances, nginx = [], None
        try:
            for name in 'ab'[:count]:
                port = free_port()
                held = None if BEFORE else held_socket(port)
                instances.append(Instance(os.path.join(scratch, name), site, port, held))
            for instance in instances:
                wait_answering(instance.port, instance.process)
            source = os.path.join(scratch, 'source')
            os.makedirs(os.path.join(source, 'deploy'))
            with open(os.path.join(source, 'deploy', 'nginx.conf'), 'w') as f:
                f.write(nginx_file(count))
            nginx, port = start_nginx(NGINX, source, scratch, [i.port for i in instances])

            expected = {}
            direct = http.client.HTTPConnection('127.0.0.1', instances[0].port, timeout=10)
            for path in PATHS:
                status, body = fetch(direct, path)
                self.assertEqual(status, 200, path)
                expected[path] = body
            direct.close()

            load = PacedLoad(port, expected, MOST_SECONDS, MOST_REQUESTS_PER_CLIENT)
            began = time.monotonic()
            load.start()
            try:
                time.sleep(STEADY_SECONDS)
                restarts = [threading.Thread(target=i.restart) for i in instances]
                for t in restarts:
                    t.start()
                for t in restarts:
                    t.join()
                time.sleep(STEADY_SECONDS)
            finally:
                load.finish()
            seconds = time.monotonic() - began

            how = f'before (own sockets, upstream of {BEFORE})' if BEFORE else 'socket held across the restart'
            print(f'\n{how}: {count} instance(s) restarted{" at once" if count > 1 else ""} under '
                  f'{CLIENTS * REQUESTS_PER_SECOND_PER_CLIENT} requests/s for {seconds:.1f} s: '
                  f'{load.served} requests served, {len(load.failures)} failed')
            for i in instances:
                print(f'  instance :{i.port}: old process exited after {i.exited_after:.2f} s with status '
                      f'{i.stop_status}, new one answering {i.answering_after:.2f} s after the stop began')
            if load.failures:
                print('  first failures:\n    ' + '\n    '.join(load.failures[:5]))
            self.assertEqual([i.stop_status for i in instances], [0] * count)
            if not BEFORE:
                self.assertEqual(len(load.failures), 0, 'first failures:\n' + '\n'.join(load.failures[:10]))
                # The load did run through the restarts.
                self.assertGreater(load.served, seconds * CLIENTS * REQUESTS_PER_SECOND_PER_CLIENT / 2)
        finally:
            statuses = [stop(i.process, TESSEL_STOP) for i in instances]
            if nginx:
                statuses.append(stop(nginx, NGINX_STOP))
            for i in instances:
                if i.held:
                    i.held.close()
            shutil.rmtree(scratch, ignore_errors=True)
        self.assertEqual([s for s in statuses if s != 0], [], 'processes not stopped cleanly')

    def test_one_instance_restarted(self):
        self.run_restart(1)

    def test_two_instances_restarted_at_once(self):
        self.run_restart(2)


if __name__ == '__main__':
    if len(sys.argv) > 2 and sys.argv[1] == '--before':
        BEFORE = os.path.abspath(sys.argv[2])
        del sys.argv[1:3]
    unittest.main(verbosity=2)
