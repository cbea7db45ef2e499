#!/usr/bin/env python3
"""tessel as deployed: Debian's nginx, configured from deploy/nginx.conf, in
front of two real tessel instances forming one upstream, all on loopback.

Checks that pages and static answers (bodies, statuses, validators, ranges,
conditional answers) come through the proxy as the server sent them, that
HEAD of every page and file answers with the status and header lines of its
GET (as `curl -fI` and `wget --spider` ask it) while tessel itself still
answers HEAD of a page with 404, that
both instances take requests, that hashed bundle names get the long cache
lifetime while everything else is revalidated (a 304, compressed or not), and
that pages, bundle files, the stylesheet and the icon are compressed.

Environment: TESSEL_BINARY (the server), TESSEL_SOURCE_DIR (the repository),
TESSEL_NGINX (the nginx binary).
"""
import gzip
import http.client
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from deploy_support import (NGINX_STOP, TESSEL_STOP, free_port, nginx_trouble, start_nginx,  # noqa: E402
                            start_tessel, stop, wait_listening)

BINARY = os.environ['TESSEL_BINARY']
SOURCE = os.environ['TESSEL_SOURCE_DIR']
NGINX = os.environ.get('TESSEL_NGINX', 'nginx')

# A copy of the bundle script under a name that carries a content hash, as a
# hash-files deployment names it.
HASHED_JS = 'tessel.0f3a9c1d2b4e6a80.js'
LONG_LIVED = 'public, max-age=31536000, immutable'

# What a first visit of the home page loads.
FIRST_VISIT = ('/', '/pkg/tessel.js', '/pkg/tessel.wasm', '/pkg/tessel.css', '/assets/website.css',
               '/favicon.ico')

# End-to-end headers that must arrive as the server wrote them. Date,
# Connection, Server and the framing (chunked or not) are the proxy's own.
COMPARED = ('content-type', 'content-length', 'content-range', 'content-disposition',
            'content-encoding', 'etag', 'last-modified', 'accept-ranges')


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
        site = os.path.join(cls.scratch, 'site')
        shutil.copytree(os.path.join(SOURCE, 'site'), site)
        shutil.copyfile(os.path.join(site, 'pkg', 'tessel.js'), os.path.join(site, 'pkg', HASHED_JS))

        cls.processes = []
        cls.instances = []
        for name in ('a', 'b'):
            port = free_port()
            process = start_tessel(BINARY, os.path.join(cls.scratch, name), site, port)
            cls.processes.append((process, TESSEL_STOP))
            cls.instances.append(port)
            wait_listening(port, process)

        nginx, cls.port = start_nginx(NGINX, SOURCE, cls.scratch, cls.instances)
        cls.processes.append((nginx, NGINX_STOP))

    @classmethod
    def tearDownClass(cls):
        # Each stop is graceful and must end with status 0.
        statuses = [(process.args[0], stop(process, signo)) for process, signo in reversed(cls.processes)]
        # Trouble between nginx and the instances (a connection closed under a
        # request, a bad answer) shows only in nginx's error log.
        trouble = nginx_trouble(cls.scratch)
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

    def test_head_answers_as_get_through_the_front(self):
        # The header lines of an answer but the ones of the moment and the
        # framing of a body (a streamed page's chunks), which HEAD has none of.
        def header_lines(answer):
            return answer.status, {k: v for k, v in answer.headers.items()
                                   if k not in ('date', 'connection', 'transfer-encoding')}
        for path in ('/', '/tidepool', '/ostrel', '/tidepool?x=1', '/lumenray') + FIRST_VISIT[1:]:
            with self.subTest(path=path):
                head, get = request(self.port, 'HEAD', path), request(self.port, 'GET', path)
                self.assertEqual(head.body, b'')
                self.assertEqual(header_lines(head), header_lines(get))
                url = f'http://127.0.0.1:{self.port}{path}'
                curl = subprocess.run(['curl', '-fsSI', url], capture_output=True, text=True, timeout=30)
                wget = subprocess.run(['wget', '--spider', '-q', url], capture_output=True, text=True, timeout=30)
                expected = (0, 0) if get.status == 200 else (22, 8)
                self.assertEqual((curl.returncode, wget.returncode), expected, curl.stderr + wget.stderr)
                if get.status == 200:
                    self.assertRegex(curl.stdout, r'^HTTP/1\.1 200 OK\n')
        # tessel's own answer to HEAD of a page stays 404.
        self.assertEqual(request(self.instances[0], 'HEAD', '/').status, 404)
        self.assertEqual(request(self.instances[0], 'HEAD', '/pkg/tessel.js').status, 200)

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

    def test_only_hashed_bundle_names_are_kept_without_asking(self):
        cases = (
            (f'/pkg/{HASHED_JS}', 200, LONG_LIVED),
            ('/', 200, 'no-cache'),
            ('/tidepool', 200, 'no-cache'),
            ('/pkg/tessel.js', 200, 'no-cache'),
            ('/pkg/tessel.wasm', 200, 'no-cache'),
            ('/pkg/tessel.css', 200, 'no-cache'),
            ('/assets/website.css', 200, 'no-cache'),
            ('/favicon.ico', 200, 'no-cache'),
            # A missing file is never kept, hashed name or not.
            ('/pkg/tessel.0000000000000000.js', 404, None),
            ('/lumenray', 404, None),
        )
        for path, status, cache_control in cases:
            with self.subTest(path=path):
                answer = request(self.port, 'GET', path)
                self.assertEqual(answer.status, status)
                self.assertEqual(answer.headers.get('cache-control'), cache_control)

    def test_revalidation_gives_not_modified_compressed_or_not(self):
        for path in ('/pkg/tessel.wasm', '/pkg/tessel.css', '/assets/website.css', '/favicon.ico'):
            for encoding in ('gzip', None):
                with self.subTest(path=path, encoding=encoding):
                    headers = {'Accept-Encoding': encoding} if encoding else {}
                    first = request(self.port, 'GET', path, headers)
                    self.assertEqual((first.status, first.headers.get('content-encoding')), (200, encoding))
                    # nginx weakens the ETag of what it compresses; tessel still matches it.
                    self.assertEqual(first.headers['etag'].startswith('W/'), encoding is not None)
                    again = request(self.port, 'GET', path, dict(headers, **{'If-None-Match': first.headers['etag']}))
                    self.assertEqual((again.status, again.body), (304, b''))
                    self.assertEqual(again.headers.get('cache-control'), 'no-cache')

    def test_text_and_webassembly_are_compressed(self):
        wire = {'gzip': 0, None: 0}
        for path in FIRST_VISIT + (f'/pkg/{HASHED_JS}',):
            with self.subTest(path=path):
                plain = request(self.port, 'GET', path)
                packed = request(self.port, 'GET', path, {'Accept-Encoding': 'gzip'})
                self.assertEqual((plain.status, packed.status), (200, 200))
                self.assertNotIn('content-encoding', plain.headers)
                self.assertEqual(packed.headers.get('content-encoding'), 'gzip')
                # Caches keep the two forms apart.
                for answer in (plain, packed):
                    self.assertEqual(answer.headers.get('vary'), 'Accept-Encoding')
                self.assertEqual(gzip.decompress(packed.body), plain.body)
                self.assertLess(len(packed.body), len(plain.body))
                if path in FIRST_VISIT:
                    wire['gzip'] += len(packed.body)
                    wire[None] += len(plain.body)
        print(f'\nfirst visit, bodies: {wire[None]} bytes plain, {wire["gzip"]} bytes compressed')

    def test_both_instances_serve(self):
        for _ in range(8):
            self.assertEqual(request(self.port, 'GET', '/').status, 200)
        # nginx writes the access log line as each request completes.
        with open(os.path.join(self.scratch, 'access.log')) as f:
            served = set(re.findall(r'upstream=127\.0\.0\.1:(\d+)', f.read()))
        self.assertEqual(served, {str(p) for p in self.instances})


if __name__ == '__main__':
    unittest.main(verbosity=2)
