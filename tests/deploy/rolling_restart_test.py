#!/usr/bin/env python3
"""A rolling restart under load loses no request.

Two tessel instances behind Debian's nginx (deploy/nginx.conf), all on
loopback ports picked at run time. While a few clients send a steady stream
of page and bundle-file requests through nginx, the test restarts the
instances one after the other the way scripts/rolling-restart has systemd do
it: SIGTERM to the old process, the new process started only once the old
one has exited, then wait until the new one answers GET / before the next
instance is stopped. Each process creates its own socket here, as without
tessel@.socket: nginx passes what the stopped instance refuses to the other.

Every answer must be a 200 with the full, expected body, and each old
process must exit with status 0. Prints the figures: requests served,
failures, requests nginx passed on to the other instance, and how long each
old process took to exit.

Environment: TESSEL_BINARY, TESSEL_SOURCE_DIR, TESSEL_NGINX.
"""
import http.client
import os
import re
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from deploy_support import (LOAD_CLIENTS, LOAD_REQUESTS_PER_SECOND_PER_CLIENT, NGINX_STOP, SITE_PATHS,  # noqa: E402
                            TESSEL_STOP, PacedLoad, fetch, free_port, start_nginx, start_tessel,
                            stop, wait_answering, wait_listening)

BINARY = os.environ['TESSEL_BINARY']
SOURCE = os.environ['TESSEL_SOURCE_DIR']
NGINX = os.environ.get('TESSEL_NGINX', 'nginx')

PATHS = SITE_PATHS
CLIENTS = LOAD_CLIENTS
REQUESTS_PER_SECOND_PER_CLIENT = LOAD_REQUESTS_PER_SECOND_PER_CLIENT
# Bounds of the load, whatever happens to the restarts.
MOST_SECONDS = 55
MOST_REQUESTS_PER_CLIENT = 5000
# What scripts/rolling-restart waits after a new process answers: nothing by
# default, as nginx never leaves an instance out (max_fails=0).
SETTLE_SECONDS = 0
# tessel drains for at most 30 s; systemd waits 40 s.
STOP_TIMEOUT = 40




class RollingRestart(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix='tessel-rolling-')
        os.chmod(self.scratch, 0o755)
        self.site = os.path.join(self.scratch, 'site')
        shutil.copytree(os.path.join(SOURCE, 'site'), self.site)
        self.processes = []  # (process, stop signal) still to stop at the end
        self.instances = []  # (home, port, process)
        for name in ('a', 'b'):
            port = free_port()
            home = os.path.join(self.scratch, name)
            process = start_tessel(BINARY, home, self.site, port)
            self.processes.append((process, TESSEL_STOP))
            self.instances.append([home, port, process])
            wait_listening(port, process)
        self.nginx, self.port = start_nginx(NGINX, SOURCE, self.scratch, [p for _, p, _ in self.instances])
        self.processes.append((self.nginx, NGINX_STOP))

    def tearDown(self):
        statuses = [(p.args[0], stop(p, signo)) for p, signo in reversed(self.processes)]
        shutil.rmtree(self.scratch, ignore_errors=True)
        self.assertEqual([s for s in statuses if s[1] != 0], [], 'processes not stopped cleanly')

    def restart(self, instance):
        """Plays systemd's restart: the new process starts after the old one has exited."""
        home, port, old = instance
        began = time.monotonic()
        old.send_signal(TESSEL_STOP)
        try:
            status = old.wait(STOP_TIMEOUT)
        except Exception:
            old.kill()
            old.wait()
            status = None
        exited = time.monotonic() - began
        self.processes = [(p, s) for p, s in self.processes if p is not old]
        new = start_tessel(BINARY, home, self.site, port)
        self.processes.append((new, TESSEL_STOP))
        instance[2] = new
        wait_answering(port, new)
        answering = time.monotonic() - began
        time.sleep(SETTLE_SECONDS)
        return status, exited, answering

    def test_rolling_restart_loses_no_request(self):
        expected = {}
        direct = http.client.HTTPConnection('127.0.0.1', self.instances[0][1], timeout=10)
        for path in PATHS:
            status, body = fetch(direct, path)
            self.assertEqual(status, 200, path)
            expected[path] = body
        direct.close()

        load = PacedLoad(self.port, expected, MOST_SECONDS, MOST_REQUESTS_PER_CLIENT)
        began = time.monotonic()
        load.start()
        try:
            time.sleep(1)
            results = [self.restart(instance) for instance in self.instances]
            time.sleep(1)
        finally:
            load.finish()
        seconds = time.monotonic() - began

        with open(os.path.join(self.scratch, 'access.log')) as f:
            log = f.read()
        # An upstream list with a comma: nginx tried one instance, then the next.
        passed_on = len(re.findall(r'upstream=\S+, ', log))
        print(f'\nrolling restart of 2 instances under {CLIENTS * REQUESTS_PER_SECOND_PER_CLIENT} requests/s '
              f'for {seconds:.1f} s: {load.served} requests served, {len(load.failures)} failed, '
              f'{passed_on} passed on to the other instance')
        for (_, port, _), (status, exited, answering) in zip(self.instances, results):
            shown = 'killed' if status is None else f'status {status}'
            print(f'  instance :{port}: old process exited after {exited:.2f} s with {shown}, '
                  f'new one answering {answering:.2f} s after the stop began')

        self.assertEqual(len(load.failures), 0, 'first failures:\n' + '\n'.join(load.failures[:10]))
        self.assertEqual([status for status, _, _ in results], [0, 0])
        # The load did run through both restarts.
        self.assertGreater(load.served, seconds * CLIENTS * REQUESTS_PER_SECOND_PER_CLIENT / 2)


if __name__ == '__main__':
    unittest.main(verbosity=2)
