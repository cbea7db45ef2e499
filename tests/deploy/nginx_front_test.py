#!/usr/bin/env python3
"""tessel as deployed: Debian's nginx, configured from deploy/nginx.conf, in
front of two real tessel instances forming one upstream, all on loopback.

Checks that pages and static answers (bodies, statuses, validators, ranges,
conditional answers) come through the proxy as the server sent them, that
both instances take requests, and that hashed bundle names get the long cache
lifetime while plain ones do not.

Environment: TESSEL_BINARY (the server), TESSEL_SOURCE_DIR (the repository),
TESSEL_NGINX (the nginx binary).
"""
import grp
import http.client
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

BINARY = os.environ['TESSEL_BINARY']
SOURCE = os.environ['TESSEL_SOURCE_DIR']
NGINX = os.environ.get('TESSEL_NGINX', 'nginx')

# A copy of the bundle script under a name that carries a content hash, as a
# hash-files deployment names it.
HASHED_JS = 'tessel.0f3a9c1d2b.js'

# End-to-end headers that must arrive as the server wrote them. Date,
# Connection, Server and the framing (chunked or not) are the proxy's own.
COMPARED = ('content-type', 'content-length', 'content-range', 'content-disposition',
            'content-encoding', 'etag', 'last-modified', 'accept-ranges')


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


def proxy_config(template, scratch, port, upstreams):
    """deploy/nginx.conf with loopback ports and scratch paths put in."""
    servers = re.findall(r'^[ \t]*server 127\.0\.0\.1:\d+;$', template, flags=re.M)
    if len(servers) != len(upstreams):
        raise ValueError('deploy/nginx.conf: expected one upstream server line per instance')
    for line, upstream in zip(servers, upstreams):
        template = template.replace(line, f'    server 127.0.0.1:{upstream};', 1)
    template, listens = re.subn(r'^[ \t]*listen 80;$', f'    listen 127.0.0.1:{port};', template, flags=re.M)
    template = re.sub(r'^[ \t]*listen \[::\]:80;\n', '', template, flags=re.M)
    template, logs = re.subn(r'access_log \S+', f'access_log {scratch}/access.log', template)
    if listens != 1 or logs != 1:
        raise ValueError('deploy/nginx.conf: expected one "listen 80;" and one access_log')
    return template


def main_config(scratch, as_root):
    # As root nginx's workers drop to an unprivileged user; name it, and give
    # it the scratch directories it writes to.
    user = ''
    if as_root:
        nobody = pwd.getpwnam('nobody')
        user = f'user nobody {grp.getgrgid(nobody.pw_gid).gr_name};'
    temp = ''.join(f'    {kind}_temp_path {scratch}/temp/{kind};\n'
                   for kind in ('client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi'))
    return (f'{user}\nworker_processes 1;\npid {scratch}/nginx.pid;\n'
            f'error_log {scratch}/error.log warn;\n'
            f'events {{ worker_connections 64; }}\n'
            f'http {{\n{temp}    include {scratch}/tessel.conf;\n}}\n')


class Answer:
    def __init__(self, response):
        self.status = response.status
        self.headers = {k.lower(): v for k, v in response.getheaders()}
        self.body = response.read()

    def compared(self):
        return {k: self.headers.get(k) for k in COMPARED}


def request(port, method, path, headers=None):
    connection = http.client.HTTPConnection('127.0.0.1', port, timeout=10)
    try:
        connection.request(method, path, headers=headers or {})
        return Answer(connection.getresponse())
    finally:
        connection.close()


class NginxInFront(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix='tessel-deploy-')
        os.chmod(cls.scratch, 0o755)
        as_root = os.geteuid() == 0
        for kind in ('client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi'):
            path = os.path.join(cls.scratch, 'temp', kind)
            os.makedirs(path)
            if as_root:
                nobody = pwd.getpwnam('nobody')
                os.chown(path, nobody.pw_uid, nobody.pw_gid)
        site = os.path.join(cls.scratch, 'site')
        shutil.copytree(os.path.join(SOURCE, 'site'), site)
        shutil.copyfile(os.path.join(site, 'pkg', 'tessel.js'), os.path.join(site, 'pkg', HASHED_JS))

        cls.processes = []
        cls.instances = []
        for name in ('a', 'b'):
            port = free_port()
            home = os.path.join(cls.scratch, name)
            os.makedirs(home)
            with open(os.path.join(home, 'tessel.toml'), 'w') as f:
                f.write(f'[site]\noutput-name = "tessel"\nsite-root = "{site}"\n'
                        f'site-addr = "127.0.0.1:{port}"\n')
            process = subprocess.Popen([BINARY], cwd=home, env={'PATH': os.environ.get('PATH', '')},
                                       stdout=subprocess.DEVNULL)
            cls.processes.append((process, signal.SIGTERM))
            cls.instances.append(port)
            wait_listening(port, process)

        cls.port = free_port()
        with open(os.path.join(SOURCE, 'deploy', 'nginx.conf')) as f:
            site_config = proxy_config(f.read(), cls.scratch, cls.port, cls.instances)
        with open(os.path.join(cls.scratch, 'tessel.conf'), 'w') as f:
            f.write(site_config)
        with open(os.path.join(cls.scratch, 'nginx.conf'), 'w') as f:
            f.write(main_config(cls.scratch, as_root))
        nginx = subprocess.Popen([NGINX, '-p', cls.scratch, '-e', f'{cls.scratch}/error.log',
                                  '-c', f'{cls.scratch}/nginx.conf', '-g', 'daemon off;'],
                                 env={'PATH': os.environ.get('PATH', '')})
        # SIGQUIT: nginx's graceful stop.
        cls.processes.append((nginx, signal.SIGQUIT))
        wait_listening(cls.port, nginx)

    @classmethod
    def tearDownClass(cls):
        # Each stop is graceful and must end with status 0.
        statuses = [(process.args[0], stop(process, signo)) for process, signo in reversed(cls.processes)]
        # Trouble between nginx and the instances (a connection closed under a
        # request, a bad answer) shows only in nginx's error log.
        with open(os.path.join(cls.scratch, 'error.log')) as f:
            trouble = [line for line in f if re.search(r'\[(error|crit|alert|emerg)\]', line)]
        shutil.rmtree(cls.scratch, ignore_errors=True)
        if trouble:
            raise AssertionError('nginx reported:\n' + ''.join(trouble))
        failed = [(name, status) for name, status in statuses if status != 0]
        if failed:
            raise AssertionError(f'not stopped cleanly: {failed}')

    def assert_same(self, method, path, headers=None):
        direct = request(self.instances[0], method, path, headers)
        proxied = request(self.port, method, path, headers)
        label = f'{method} {path} {headers or ""}'
        self.assertEqual(proxied.status, direct.status, label)
        self.assertEqual(proxied.body, direct.body, label)
        expected = direct.compared()
        if direct.headers.get('transfer-encoding') == 'chunked':
            # A streamed page may be re-framed by the proxy; only its bytes count.
            expected['content-length'] = proxied.headers.get('content-length')
        self.assertEqual(proxied.compared(), expected, label)
        return direct

    def test_pages_arrive_unchanged(self):
        for path, status in (('/', 200), ('/tidepool', 200), ('/ostrel', 200),
                             ('/lumenray', 404), ('/tidepool/', 404), ('/tidepool?x=1', 200)):
            with self.subTest(path=path):
                answer = self.assert_same('GET', path)
                self.assertEqual(answer.status, status)
                self.assertTrue(answer.body.startswith(b'<!DOCTYPE html>'))

    def test_static_answers_arrive_unchanged(self):
        cases = (
            ('GET', '/pkg/tessel.js', None, 200),
            ('GET', '/pkg/tessel.wasm', None, 200),
            ('GET', '/pkg/tessel.css', None, 200),
            ('GET', '/assets/website.css', None, 200),
            ('GET', '/favicon.ico', None, 200),
            ('HEAD', '/pkg/tessel.js', None, 200),
            ('GET', '/pkg/missing.js', None, 404),
            ('GET', '/pkg/', None, 404),
            ('POST', '/pkg/tessel.js', None, 405),
            ('GET', '/pkg/tessel.wasm', {'Range': 'bytes=0-9'}, 206),
            ('GET', '/pkg/tessel.css', {'Range': 'bytes=-20', 'Accept-Encoding': 'gzip'}, 206),
            ('GET', '/pkg/tessel.wasm', {'Range': 'bytes=1000000-'}, 416),
        )
        for method, path, headers, status in cases:
            with self.subTest(method=method, path=path, headers=headers):
                self.assertEqual(self.assert_same(method, path, headers).status, status)

    def test_validators_give_not_modified_through_the_proxy(self):
        for path in ('/pkg/tessel.js', '/favicon.ico'):
            with self.subTest(path=path):
                first = request(self.port, 'GET', path)
                self.assertEqual(first.status, 200)
                etag, modified = first.headers['etag'], first.headers['last-modified']
                for headers in ({'If-None-Match': etag}, {'If-Modified-Since': modified}):
                    self.assertEqual(self.assert_same('GET', path, headers).status, 304)
                self.assertEqual(self.assert_same('GET', path, {'If-Match': '"other"'}).status, 412)

    def test_hashed_bundle_names_are_cached_long(self):
        hashed = request(self.port, 'GET', f'/pkg/{HASHED_JS}')
        self.assertEqual(hashed.status, 200)
        self.assertEqual(hashed.headers.get('cache-control'), 'public, max-age=31536000, immutable')
        for path in ('/pkg/tessel.js', '/pkg/tessel.wasm', '/'):
            with self.subTest(path=path):
                self.assertNotIn('cache-control', request(self.port, 'GET', path).headers)

    def test_both_instances_serve(self):
        for _ in range(8):
            self.assertEqual(request(self.port, 'GET', '/').status, 200)
        # nginx writes the access log line as each request completes.
        with open(os.path.join(self.scratch, 'access.log')) as f:
            served = set(re.findall(r'upstream=127\.0\.0\.1:(\d+)', f.read()))
        self.assertEqual(served, {str(p) for p in self.instances})


if __name__ == '__main__':
    unittest.main(verbosity=2)
