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

The checked reload (CheckedReload) is played with the unit's own lines
(deploy/tessel@.service.in, read by deploy_support.ServiceManager):
`systemctl reload` runs ExecReload=, and the end of the old process is
answered as Restart= and RestartSec= say. A reload with a typo in the
settings must fail, leave the old process serving and fail no request; a
good one must fail no request and leave a new process of the new binary
serving.

    socket_restart_test.py --plain-restart  a measurement for comparison:
        `systemctl restart` with the same typo, played with the same lines
        (stop, then ExecStartPre=, Restart= and the start limit); prints the
        figures and asserts nothing about failures

Environment: TESSEL_BINARY, TESSEL_CHECK_BINARY, TESSEL_SOURCE_DIR, TESSEL_NGINX.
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
                            TESSEL_STOP, PacedLoad, ServiceManager, fetch, free_port, start_nginx, start_tessel,
                            stop, wait_answering)

BINARY = os.environ['TESSEL_BINARY']
SOURCE = os.environ['TESSEL_SOURCE_DIR']
NGINX = os.environ.get('TESSEL_NGINX', 'nginx')
CHECK = os.environ.get('TESSEL_CHECK_BINARY', '')
BEFORE = None  # the nginx file of a --before run
PLAIN_RESTART = False  # a --plain-restart run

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


# A typo in a value: tessel and tessel-check refuse to load the settings.
TYPO = 'hash-files = ture\n'
# Load after a hand-over that does not come (a refused reload, a restart
# that fails), so that what it does to the site shows.
AFTER_SECONDS = 3


def settings(site, port, typo=False):
    return (f'[site]\noutput-name = "tessel"\nsite-root = "{site}"\nsite-addr = "127.0.0.1:{port}"\n'
            + (TYPO if typo else ''))


def install_programs(directory):
    """Copies of tessel and tessel-check where the unit names them; a second
    call replaces both by new files, as an upgrade does."""
    os.makedirs(directory, exist_ok=True)
    for program, built in (('tessel', BINARY), ('tessel-check', CHECK)):
        staged = os.path.join(directory, f'.{program}.new')
        shutil.copy2(built, staged)
        os.replace(staged, os.path.join(directory, program))


def identity(path):
    info = os.stat(path)
    return info.st_dev, info.st_ino


class CheckedReload(unittest.TestCase):
    """systemctl reload (and restart, measured) played with the unit's lines,
    under load through nginx."""

    def hand_over(self, count, verb, typo):
        """`systemctl VERB` of `count` instances at once (as 'tessel@*' does),
        with or without a typo in the settings; what the load and the
        instances saw."""
        scratch = tempfile.mkdtemp(prefix='tessel-reload-')
        os.chmod(scratch, 0o755)
        site = os.path.join(scratch, 'site')
        shutil.copytree(os.path.join(SOURCE, 'site'), site)
        programs = os.path.join(scratch, 'bin')
        install_programs(programs)
        units, helds, nginx = [], [], None
        outcome = {}
        try:
            for name in 'ab'[:count]:
                port = free_port()
                home = os.path.join(scratch, name)
                os.makedirs(home)
                with open(os.path.join(home, 'tessel.toml'), 'w') as f:
                    f.write(settings(site, port))
                helds.append(held_socket(port))
                units.append(ServiceManager(SOURCE, programs, home, port, helds[-1]))
            for unit in units:
                wait_answering(unit.port, unit.process)
            source = os.path.join(scratch, 'source')
            os.makedirs(os.path.join(source, 'deploy'))
            with open(os.path.join(source, 'deploy', 'nginx.conf'), 'w') as f:
                f.write(nginx_file(count))
            nginx, port = start_nginx(NGINX, source, scratch, [u.port for u in units])
            expected = {}
            direct = http.client.HTTPConnection('127.0.0.1', units[0].port, timeout=10)
            for path in PATHS:
                status, body = fetch(direct, path)
                self.assertEqual(status, 200, path)
                expected[path] = body
            direct.close()

            old_pids = [u.main_pid() for u in units]
            if typo:
                for unit in units:
                    with open(os.path.join(unit.home, 'tessel.toml'), 'a') as f:
                        f.write(TYPO)
            else:
                install_programs(programs)
            new_binary = identity(os.path.join(programs, 'tessel'))
            load = PacedLoad(port, expected, MOST_SECONDS, MOST_REQUESTS_PER_CLIENT)
            began = time.monotonic()
            load.start()
            statuses = [None] * count
            try:
                time.sleep(STEADY_SECONDS)

                def act(i):
                    statuses[i] = units[i].reload() if verb == 'reload' else units[i].restart()
                acts = [threading.Thread(target=act, args=(i,)) for i in range(count)]
                for t in acts:
                    t.start()
                for t in acts:
                    t.join()
                if typo:
                    time.sleep(AFTER_SECONDS)
                else:
                    deadline = time.monotonic() + 20
                    while time.monotonic() < deadline and any(
                            u.main_pid() in (0, old) for u, old in zip(units, old_pids)):
                        time.sleep(0.01)
                    for unit in units:
                        wait_answering(unit.port, unit.process)
                    time.sleep(STEADY_SECONDS)
            finally:
                load.finish()
            outcome = {
                'seconds': time.monotonic() - began, 'served': load.served, 'failures': load.failures,
                'statuses': statuses, 'journal': [''.join(u.journal) for u in units],
                'old_serving': [u.main_pid() == old for u, old in zip(units, old_pids)],
                'new_binary': [u.main_pid() not in (0, old) and identity(f'/proc/{u.main_pid()}/exe') == new_binary
                               for u, old in zip(units, old_pids)],
                'answering': [],
            }
            for unit in units:
                try:
                    connection = http.client.HTTPConnection('127.0.0.1', unit.port, timeout=2)
                    outcome['answering'].append(fetch(connection, '/')[0] == 200)
                    connection.close()
                except OSError:
                    outcome['answering'].append(False)
            print(f'\n{verb} of {count} instance(s){" at once" if count > 1 else ""}, '
                  f'{"a typo in the settings" if typo else "a new binary"}, under '
                  f'{CLIENTS * REQUESTS_PER_SECOND_PER_CLIENT} requests/s for {outcome["seconds"]:.1f} s: '
                  f'{load.served} requests served, {len(load.failures)} failed; {verb} status {statuses}, '
                  f'old process serving {outcome["old_serving"]}, new binary serving {outcome["new_binary"]}, '
                  f'answering GET / {outcome["answering"]}')
            if load.failures:
                print('  first failures:\n    ' + '\n    '.join(load.failures[:5]))
        finally:
            stops = [u.stop() for u in units]
            if nginx:
                stops.append(stop(nginx, NGINX_STOP))
            for held in helds:
                held.close()
            shutil.rmtree(scratch, ignore_errors=True)
        self.assertEqual([s for s in stops if s not in (0, None)], [], 'processes not stopped cleanly')
        return outcome

    def assert_nothing_failed(self, outcome):
        self.assertEqual(outcome['failures'], [])
        # The load did run through the hand-over.
        self.assertGreater(outcome['served'], outcome['seconds'] * CLIENTS * REQUESTS_PER_SECOND_PER_CLIENT / 2)

    def setUp(self):
        if BEFORE or (PLAIN_RESTART and not self.id().endswith('plain_restart_with_a_typo')):
            self.skipTest('a measurement run')

    def test_a_reload_with_a_typo_fails_and_the_old_process_serves_on(self):
        for count in (1, 2):
            with self.subTest(instances=count):
                outcome = self.hand_over(count, 'reload', typo=True)
                self.assert_nothing_failed(outcome)
                self.assertEqual(outcome['old_serving'], [True] * count)
                self.assertEqual(outcome['answering'], [True] * count)
                for status, journal in zip(outcome['statuses'], outcome['journal']):
                    self.assertEqual(status, 101)
                    self.assertIn('ConfigError: TOML parse error at line 5', journal)

    def test_a_good_reload_hands_over_to_the_new_binary(self):
        for count in (1, 2):
            with self.subTest(instances=count):
                outcome = self.hand_over(count, 'reload', typo=False)
                self.assert_nothing_failed(outcome)
                self.assertEqual(outcome['statuses'], [0] * count)
                self.assertEqual(outcome['new_binary'], [True] * count)

    def test_measure_a_plain_restart_with_a_typo(self):
        if not PLAIN_RESTART:
            self.skipTest('a measurement: socket_restart_test.py --plain-restart')
        for count in (1, 2):
            self.hand_over(count, 'restart', typo=True)


if __name__ == '__main__':
    if len(sys.argv) > 2 and sys.argv[1] == '--before':
        BEFORE = os.path.abspath(sys.argv[2])
        del sys.argv[1:3]
    if len(sys.argv) > 1 and sys.argv[1] == '--plain-restart':
        PLAIN_RESTART = True
        del sys.argv[1]
    unittest.main(verbosity=2)
