#!/usr/bin/env python3
"""The HTTPS front as shipped: Debian's nginx with deploy/nginx-tls.conf (only
ports, scratch paths and the certificate's directory put in) in front of real
tessel instances, with a self-signed certificate made here, all on loopback.

Checks that `nginx -t` accepts the file without a warning, that every page
and file comes through HTTPS as tessel sent it (TLS 1.2 and 1.3), cached and
compressed as over plain HTTP, and that
plain HTTP redirects to https:// except for the ACME challenges, which nginx
answers from the web root.

Environment: TESSEL_BINARY, TESSEL_SOURCE_DIR, TESSEL_NGINX.
"""
import http.client
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from deploy_support import (NGINX_STOP, TESSEL_STOP, free_port, nginx_command, nginx_trouble,  # noqa: E402
                            prepare_nginx, run_nginx, start_tessel, stop, substitute_upstreams,
                            upstream_count, wait_listening)

BINARY = os.environ['TESSEL_BINARY']
SOURCE = os.environ['TESSEL_SOURCE_DIR']
NGINX = os.environ.get('TESSEL_NGINX', 'nginx')
HOST = 'example.net'

PAGES = ('/', '/tidepool', '/ostrel', '/lumenray', '/tidepool?x=1')
FILES = ('/pkg/tessel.js', '/pkg/tessel.wasm', '/pkg/tessel.css', '/assets/website.css', '/favicon.ico',
         '/pkg/missing.js')


def replace(text, pattern, replacement, count):
    text, n = re.subn(pattern, replacement, text, flags=re.M)
    if n != count:
        raise ValueError(f'deploy/nginx-tls.conf: expected {count} of {pattern!r}, found {n}')
    return text


def tls_config(template, scratch, http_port, https_port, upstreams):
    """deploy/nginx-tls.conf with loopback ports and scratch paths put in."""
    template = substitute_upstreams(template, upstreams)
    template = replace(template, r'^([ \t]*)listen 80;$', rf'\g<1>listen 127.0.0.1:{http_port};', 1)
    template = replace(template, r'^([ \t]*)listen 443 ssl', rf'\g<1>listen 127.0.0.1:{https_port} ssl', 1)
    template = replace(template, r'^[ \t]*listen \[::\]:(80|443)\b.*\n', '', 2)
    template = replace(template, r'access_log \S+', f'access_log {scratch}/access.log', 2)
    template = replace(template, r'root /var/www/acme;', f'root {scratch}/acme;', 1)
    return replace(template, r'/etc/letsencrypt/live/', f'{scratch}/letsencrypt/live/', 2)


def request(connection, method, path, headers=None):
    try:
        connection.request(method, path, headers=dict({'Host': HOST}, **(headers or {})))
        response = connection.getresponse()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
    finally:
        connection.close()


class TlsFront(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix='tessel-tls-')
        os.chmod(cls.scratch, 0o755)
        site = os.path.join(cls.scratch, 'site')
        shutil.copytree(os.path.join(SOURCE, 'site'), site)
        live = os.path.join(cls.scratch, 'letsencrypt', 'live', HOST)
        os.makedirs(live)
        cls.certificate = os.path.join(live, 'fullchain.pem')
        subprocess.run(['openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
                        '-nodes', '-days', '2', '-subj', f'/CN={HOST}',
                        '-addext', f'subjectAltName=DNS:{HOST},IP:127.0.0.1',
                        '-keyout', os.path.join(live, 'privkey.pem'), '-out', cls.certificate],
                       check=True, capture_output=True, timeout=60)
        cls.challenge = os.path.join(cls.scratch, 'acme', '.well-known', 'acme-challenge')
        os.makedirs(cls.challenge)
        with open(os.path.join(cls.challenge, 'token-1'), 'w') as f:
            f.write('token-1.key-authorisation')

        with open(os.path.join(SOURCE, 'deploy', 'nginx-tls.conf')) as f:
            cls.template = f.read()
        cls.processes = []
        cls.instances = []
        for n in range(upstream_count(cls.template)):
            port = free_port()
            process = start_tessel(BINARY, os.path.join(cls.scratch, f'instance-{n}'), site, port)
            cls.processes.append((process, TESSEL_STOP))
            cls.instances.append(port)
            wait_listening(port, process)
        cls.http_port, cls.https_port = free_port(), free_port()
        config = tls_config(cls.template, cls.scratch, cls.http_port, cls.https_port, cls.instances)
        prepare_nginx(cls.scratch, config)
        cls.test_output = subprocess.run(nginx_command(NGINX, cls.scratch) + ['-t'], capture_output=True,
                                         text=True, timeout=60)
        nginx = run_nginx(NGINX, cls.scratch, config, cls.https_port)
        cls.processes.append((nginx, NGINX_STOP))

    @classmethod
    def tearDownClass(cls):
        statuses = [(process.args[0], stop(process, signo)) for process, signo in reversed(cls.processes)]
        trouble = nginx_trouble(cls.scratch)
        shutil.rmtree(cls.scratch, ignore_errors=True)
        if trouble:
            raise AssertionError('nginx reported:\n' + ''.join(trouble))
        failed = [(name, status) for name, status in statuses if status != 0]
        if failed:
            raise AssertionError(f'not stopped cleanly: {failed}')

    def https(self, most=None):
        context = ssl.create_default_context(cafile=self.certificate)
        if most:
            context.maximum_version = most
        return http.client.HTTPSConnection('127.0.0.1', self.https_port, context=context, timeout=10)

    def test_nginx_accepts_the_file_without_a_warning(self):
        self.assertEqual(self.test_output.returncode, 0, self.test_output.stderr)
        lines = self.test_output.stderr.splitlines()
        self.assertEqual(len(lines), 2, self.test_output.stderr)
        self.assertRegex(lines[0], r'^nginx: the configuration file \S+ syntax is ok$')
        self.assertRegex(lines[1], r'^nginx: configuration file \S+ test is successful$')

    def test_no_warning_beside_debians_own_files(self):
        # As a fresh host has it: Debian's nginx.conf, its default site on
        # port 80, this file in conf.d. Only the certificate and log paths
        # point into the scratch directory.
        debian = '/etc/nginx/nginx.conf'
        if os.geteuid() != 0 or not os.path.exists(debian):
            self.skipTest('needs root and Debian\'s /etc/nginx/nginx.conf')
        layout = os.path.join(self.scratch, 'debian')
        os.makedirs(os.path.join(layout, 'conf.d'))
        site = replace(self.template, r'/etc/letsencrypt/live/', f'{self.scratch}/letsencrypt/live/', 2)
        site = replace(site, r'access_log \S+', f'access_log {layout}/access.log', 2)
        with open(os.path.join(layout, 'conf.d', 'tessel.conf'), 'w') as f:
            f.write(site)
        with open(debian) as f:
            main = replace(f.read(), r'include /etc/nginx/conf\.d/\*\.conf;', f'include {layout}/conf.d/*.conf;', 1)
        with open(os.path.join(layout, 'nginx.conf'), 'w') as f:
            f.write(main)
        result = subprocess.run([NGINX, '-t', '-c', os.path.join(layout, 'nginx.conf')], capture_output=True,
                                text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotRegex(result.stderr, r'\[(warn|emerg)\]')

    def test_the_upstream_is_the_plain_files_one(self):
        # The two files are alternatives; their upstream must not drift apart.
        with open(os.path.join(SOURCE, 'deploy', 'nginx.conf')) as f:
            plain = f.read()
        block = re.compile(r'^upstream tessel \{.*?^\}', flags=re.M | re.S)
        self.assertEqual(block.search(self.template).group(0), block.search(plain).group(0))

    def test_every_page_and_file_comes_through_https(self):
        for path in PAGES + FILES:
            with self.subTest(path=path):
                direct = request(http.client.HTTPConnection('127.0.0.1', self.instances[0], timeout=10),
                                 'GET', path)
                status, headers, body = request(self.https(), 'GET', path)
                self.assertEqual((status, body), (direct[0], direct[2]))
                self.assertEqual(headers.get('etag'), direct[1].get('etag'))
                self.assertEqual(headers.get('strict-transport-security'), 'max-age=63072000')
                self.assertEqual(headers.get('cache-control'), 'no-cache' if status == 200 else None)

    def test_compressed_as_over_plain_http(self):
        for path in ('/', '/pkg/tessel.wasm', '/assets/website.css'):
            with self.subTest(path=path):
                status, headers, body = request(self.https(), 'GET', path, {'Accept-Encoding': 'gzip'})
                self.assertEqual((status, headers.get('content-encoding'), headers.get('vary')),
                                 (200, 'gzip', 'Accept-Encoding'))

    def test_tls_1_2_and_1_3_are_spoken(self):
        for most, version in ((None, 'TLSv1.3'), (ssl.TLSVersion.TLSv1_2, 'TLSv1.2')):
            with self.subTest(version=version):
                connection = self.https(most)
                try:
                    connection.request('GET', '/favicon.ico', headers={'Host': HOST})
                    self.assertEqual(connection.getresponse().status, 200)
                    self.assertEqual(connection.sock.version(), version)
                finally:
                    connection.close()

    def test_http2_is_offered(self):
        context = ssl.create_default_context(cafile=self.certificate)
        context.set_alpn_protocols(['h2', 'http/1.1'])
        with socket.create_connection(('127.0.0.1', self.https_port), timeout=10) as raw:
            with context.wrap_socket(raw, server_hostname=HOST) as tls:
                self.assertEqual(tls.selected_alpn_protocol(), 'h2')

    def test_plain_http_redirects_except_acme_challenges(self):
        plain = lambda: http.client.HTTPConnection('127.0.0.1', self.http_port, timeout=10)  # noqa: E731
        for path in ('/', '/tidepool?x=1', '/pkg/tessel.js', '/.well-known/other'):
            with self.subTest(path=path):
                status, headers, _ = request(plain(), 'GET', path)
                self.assertEqual((status, headers.get('location')), (301, f'https://{HOST}{path}'))
        status, headers, body = request(plain(), 'GET', '/.well-known/acme-challenge/token-1')
        self.assertEqual((status, headers.get('content-type'), body),
                         (200, 'text/plain', b'token-1.key-authorisation'))
        self.assertEqual(request(plain(), 'GET', '/.well-known/acme-challenge/missing')[0], 404)


if __name__ == '__main__':
    unittest.main(verbosity=2)
