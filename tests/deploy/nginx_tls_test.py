#!/usr/bin/env python3
"""HTTPS as the guide sets it up: the commands of docs/operating.md's HTTPS
step, run literally, one after another, on a scratch host on loopback.

Every absolute path of the host the commands name (/etc/nginx, /etc/tessel,
/etc/letsencrypt, /usr/share/tessel, /var/www) is put under a scratch root,
and the programs that would change this machine are played by stubs on PATH
that record what they were asked: apt-get (the package lines), systemctl
(`enable --now tessel@…` starts real tessel instances on free ports; `reload
nginx` reloads a real nginx, Debian's, running the scratch host's files with
only ports and scratch paths put in, as Debian's unit does after `nginx -t`),
and certbot, a self-signed stand-in: it puts a challenge token into the web
root and fetches it through nginx on port 80 by the host name, as the ACME
server would, then issues the certificate into live/HOST, stores the deploy
hook in renewal/HOST.conf as certbot does, and runs it (tessel-tls-hook, the
real script). The host starts as a fresh Debian one after `apt-get install
nginx-light`: Debian's default site enabled, and nginx running it.

Then: nginx accepts the files without a warning; a request by address never
reaches Debian's "Welcome to nginx" page; every page and file comes through
HTTPS as tessel sent it (TLS 1.2 and 1.3, HTTP/2 offered, cached and
compressed as over plain HTTP, HEAD as GET); plain HTTP redirects to
https://; the challenges are answered from the web root; and a renewal runs
the stored hook, after which nginx serves the new certificate.

Environment: TESSEL_BINARY, TESSEL_SOURCE_DIR, TESSEL_NGINX.
"""
import glob
import http.client
import json
import os
import pwd
import re
import shlex
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from deploy_support import TEMP_KINDS, TESSEL_STOP, free_port, main_config, wait_listening  # noqa: E402

BINARY = os.environ.get('TESSEL_BINARY', '')
SOURCE = os.environ.get('TESSEL_SOURCE_DIR', '')
NGINX = os.environ.get('TESSEL_NGINX', 'nginx')
# The guide's placeholder for the host's name.
HOST = 'your.host.name'
MOST_COMMANDS = 6
# The host's paths the commands may name, put under the scratch root.
HOST_PATHS = ('/etc/nginx/', '/etc/tessel/', '/etc/letsencrypt/', '/usr/share/tessel/', '/var/www/')
STUBS = ('apt-get', 'systemctl', 'certbot', 'nginx')

PAGES = ('/', '/tidepool', '/ostrel', '/lumenray', '/tidepool?x=1')
FILES = ('/pkg/tessel.js', '/pkg/tessel.wasm', '/pkg/tessel.css', '/assets/website.css', '/favicon.ico',
         '/pkg/missing.js')
WELCOME = b'Welcome to nginx!'
DEBIAN_DEFAULT_SITE = '''server {
\tlisten 80 default_server;
\tlisten [::]:80 default_server;
\troot /var/www/html;
\tindex index.html index.htm index.nginx-debian.html;
\tserver_name _;
\tlocation / {
\t\ttry_files $uri $uri/ =404;
\t}
}
'''


def guide_commands():
    """The fenced block after the guide's HTTPS marker, one command a line."""
    with open(os.path.join(SOURCE, 'docs', 'operating.md')) as f:
        text = f.read()
    match = re.search(r'<!-- https: the commands -->\n( *)```\w*\n(.*?)\n\1```', text, flags=re.S)
    if not match:
        raise AssertionError('docs/operating.md has no "<!-- https: the commands -->" block')
    lines = [line.strip() for line in match.group(2).splitlines()]
    return [line for line in lines if line and not line.startswith('#')]


# --- The scratch host -------------------------------------------------------

class Host:
    """The scratch host's state, shared with the stubs through a JSON file."""

    def __init__(self, scratch):
        self.scratch = scratch
        self.root = os.path.join(scratch, 'root')
        self.path = os.path.join(scratch, 'state.json')

    def load(self):
        with open(self.path) as f:
            return json.load(f)

    def save(self, state):
        with open(self.path + '.new', 'w') as f:
            json.dump(state, f)
        os.replace(self.path + '.new', self.path)

    def under_root(self, text):
        """The host's paths in text put under the scratch root (once)."""
        text = text.replace(self.root, '\0')
        for prefix in HOST_PATHS:
            text = re.sub('(?<!\0)' + re.escape(prefix), '\0' + prefix, text)
        return text.replace('\0', self.root)


def render(host, state):
    """The host's nginx files as this nginx runs them: ports, the instances'
    ports and scratch paths put in, into scratch/live; the main file around
    them. Returns the main file's path."""
    live = os.path.join(host.scratch, 'live')
    shutil.rmtree(live, ignore_errors=True)
    os.makedirs(live)

    def rewrite(text):
        for address, port in state['instances'].items():
            text = text.replace(f'server {address}', f'server 127.0.0.1:{port}')
        text = re.sub(r'(?m)^([ \t]*)listen \[::\]:\d+[^;]*;\n', '', text)
        text = re.sub(r'(?m)^([ \t]*)listen 80\b', rf'\g<1>listen 127.0.0.1:{state["http"]}', text)
        text = re.sub(r'(?m)^([ \t]*)listen 443\b', rf'\g<1>listen 127.0.0.1:{state["https"]}', text)
        text = re.sub(r'access_log \S+', f'access_log {host.scratch}/access.log', text)
        text = text.replace('include /etc/tessel/', f'include {live}/tessel/')
        return host.under_root(text)

    for source, name in ((f'{host.root}/etc/nginx/conf.d/*.conf', 'conf.d'),
                         (f'{host.root}/etc/nginx/sites-enabled/*', 'sites-enabled'),
                         (f'{host.root}/etc/tessel/nginx-https*.conf', 'tessel')):
        os.makedirs(os.path.join(live, name), exist_ok=True)
        for path in sorted(glob.glob(source)):
            with open(path) as f:
                text = rewrite(f.read())
            with open(os.path.join(live, name, os.path.basename(path)), 'w') as f:
                f.write(text)
    main = main_config(host.scratch, os.geteuid() == 0).replace(
        f'    include {host.scratch}/tessel.conf;\n',
        f'    include {live}/conf.d/*.conf;\n    include {live}/sites-enabled/*;\n')
    path = os.path.join(host.scratch, 'nginx.conf')
    with open(path, 'w') as f:
        f.write(main)
    return path


def nginx_command(host, *arguments):
    return [NGINX, '-p', host.scratch, '-e', f'{host.scratch}/error.log', '-c', f'{host.scratch}/nginx.conf',
            *arguments]


def nginx_children(master):
    children = set()
    for stat in glob.glob('/proc/[0-9]*/stat'):
        try:
            with open(stat) as f:
                fields = f.read().rsplit(')', 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == master:
            children.add(int(stat.split('/')[2]))
    return children


def nginx_pid(host):
    try:
        with open(os.path.join(host.scratch, 'nginx.pid')) as f:
            return int(f.read())
    except (OSError, ValueError):
        return None


def reload_nginx(host):
    """Debian's unit: nginx -t, then start it, or signal a reload and wait
    until a worker of the new configuration runs."""
    state = host.load()
    render(host, state)
    test = subprocess.run(nginx_command(host, '-t', '-q'), capture_output=True, text=True, timeout=60)
    if test.returncode != 0:
        sys.stderr.write(test.stderr)
        return 1
    master = nginx_pid(host)
    if master is None:
        subprocess.run(nginx_command(host), check=True, timeout=60)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(('127.0.0.1', state['http']), timeout=1).close()
                return 0
            except OSError:
                time.sleep(0.02)
        return 1
    before = nginx_children(master)
    os.kill(master, signal.SIGHUP)
    # Until the new workers run and the old ones, which stop accepting only
    # then, have gone.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and (not (nginx_children(master) - before)
                                           or any(running(pid) for pid in before)):
        time.sleep(0.02)
    return 0


def stub_systemctl(host, arguments):
    state = host.load()
    if arguments[:2] == ['enable', '--now']:
        for unit in arguments[2:]:
            address = re.fullmatch(r'tessel@(.+?)(?:\.service)?', unit).group(1)
            port = free_port()
            home = os.path.join(host.scratch, 'instances', address)
            os.makedirs(home)
            with open(os.path.join(home, 'tessel.toml'), 'w') as f:
                f.write(f'[site]\noutput-name = "tessel"\nsite-root = "{host.scratch}/site"\n'
                        f'site-addr = "127.0.0.1:{port}"\n')
            # It outlives this stub: nothing of the stub's output pipes.
            with open(os.path.join(home, 'stderr'), 'w') as log:
                process = subprocess.Popen([BINARY], cwd=home, env={'PATH': os.environ.get('PATH', '')},
                                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log,
                                           start_new_session=True)
            wait_listening(port, process)
            state['instances'][address] = port
            state['pids'].append(process.pid)
        host.save(state)
        return 0
    if arguments == ['reload', 'nginx']:
        return reload_nginx(host)
    sys.stderr.write(f'systemctl stub: {arguments} not played\n')
    return 1


def stub_apt_get(host, arguments):
    state = host.load()
    state['apt'].append(arguments)
    host.save(state)
    # Installing nginx starts it with Debian's default site.
    return reload_nginx(host)


def issue_certificate(host, domain):
    live = os.path.join(host.root, 'etc', 'letsencrypt', 'live', domain)
    os.makedirs(live, exist_ok=True)
    subprocess.run(['openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
                    '-nodes', '-days', '2', '-subj', f'/CN={domain}',
                    '-addext', f'subjectAltName=DNS:{domain},IP:127.0.0.1',
                    '-keyout', os.path.join(live, 'privkey.pem'), '-out', os.path.join(live, 'fullchain.pem')],
                   check=True, capture_output=True, timeout=60)
    return live


def run_hook(host, hook, lineage):
    env = dict(os.environ, RENEWED_LINEAGE=lineage, TESSEL_HTTPS_SNIPPET=f'{host.root}/etc/tessel/nginx-https.conf')
    return subprocess.run(['sh', '-c', hook], env=env, timeout=120).returncode


def stub_certbot(host, arguments):
    """certonly --webroot -w DIR -d HOST --deploy-hook HOOK [...], or renew."""
    state = host.load()
    renewals = os.path.join(host.root, 'etc', 'letsencrypt', 'renewal')
    if arguments[:1] == ['renew']:
        for conf in sorted(glob.glob(os.path.join(renewals, '*.conf'))):
            domain = os.path.basename(conf)[:-len('.conf')]
            with open(conf) as f:
                hook = re.search(r'(?m)^renew_hook = (.*)$', f.read()).group(1)
            if run_hook(host, hook, issue_certificate(host, domain)) != 0:
                return 1
        return 0
    options = {}
    words = list(arguments[1:])
    while words:
        word = words.pop(0)
        if word in ('-w', '--webroot-path', '-d', '--domains', '--deploy-hook', '-m', '--email'):
            options[word] = words.pop(0)
    if arguments[:1] != ['certonly'] or '--webroot' not in arguments:
        sys.stderr.write('certbot stub: only certonly --webroot is played\n')
        return 1
    webroot, domain, hook = options['-w'], options['-d'], options['--deploy-hook']
    # The ACME server's challenge: a token in the web root, fetched over
    # plain HTTP by the host name.
    token = 'token-' + str(time.monotonic_ns())
    directory = os.path.join(webroot, '.well-known', 'acme-challenge')
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, token), 'w') as f:
        f.write(token + '.key-authorisation')
    connection = http.client.HTTPConnection('127.0.0.1', state['http'], timeout=10)
    connection.request('GET', f'/.well-known/acme-challenge/{token}', headers={'Host': domain})
    answer = connection.getresponse()
    body = answer.read()
    connection.close()
    os.remove(os.path.join(directory, token))
    state['challenge'] = [answer.status, body.decode(errors='replace')]
    connection = http.client.HTTPConnection('127.0.0.1', state['http'], timeout=10)
    connection.request('GET', '/', headers={'Host': domain})
    answer = connection.getresponse()
    state['before_certificate'] = [answer.status, answer.read().decode(errors='replace')[:200]]
    connection.close()
    host.save(state)
    if state['challenge'] != [200, token + '.key-authorisation']:
        sys.stderr.write(f'certbot stub: the challenge was not served: {state["challenge"]}\n')
        return 1
    lineage = issue_certificate(host, domain)
    os.makedirs(renewals, exist_ok=True)
    with open(os.path.join(renewals, f'{domain}.conf'), 'w') as f:
        f.write(f'[renewalparams]\nauthenticator = webroot\nrenew_hook = {hook}\n')
    return run_hook(host, hook, lineage)


def stub_nginx(host, arguments):
    """nginx -t as the deploy hook runs it, on the host's files."""
    render(host, host.load())
    return subprocess.run(nginx_command(host, *arguments), timeout=60).returncode


def stub_main(name, arguments):
    host = Host(os.environ['TLS_TEST_SCRATCH'])
    play = {'apt-get': stub_apt_get, 'systemctl': stub_systemctl, 'certbot': stub_certbot, 'nginx': stub_nginx}
    sys.exit(play[name](host, arguments))


# --- The test ---------------------------------------------------------------

def request(connection, method, path, host=HOST, headers=None):
    try:
        connection.request(method, path, headers=dict({'Host': host}, **(headers or {})))
        response = connection.getresponse()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
    finally:
        connection.close()


class TlsByTheGuide(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix='tessel-tls-')
        os.chmod(cls.scratch, 0o755)
        cls.host = host = Host(cls.scratch)
        shutil.copytree(os.path.join(SOURCE, 'site'), os.path.join(cls.scratch, 'site'))
        # The fresh host: the package's files, Debian's nginx layout with its
        # default site, the ACME web root the package makes.
        root = host.root
        share = os.path.join(root, 'usr', 'share', 'tessel', 'nginx')
        os.makedirs(share)
        shutil.copyfile(os.path.join(SOURCE, 'deploy', 'nginx.conf'), os.path.join(share, 'tessel.conf'))
        shutil.copyfile(os.path.join(SOURCE, 'deploy', 'nginx-tls.conf'), os.path.join(share, 'tessel-tls.conf'))
        for directory in ('etc/nginx/conf.d', 'etc/nginx/sites-available', 'etc/nginx/sites-enabled', 'etc/tessel',
                          'var/www/acme', 'var/www/html'):
            os.makedirs(os.path.join(root, directory))
        debian_site = '/etc/nginx/sites-available/default'
        default_site = DEBIAN_DEFAULT_SITE
        if os.path.exists(debian_site):
            with open(debian_site) as f:
                default_site = f.read()
        with open(os.path.join(root, 'etc/nginx/sites-available/default'), 'w') as f:
            f.write(default_site)
        os.symlink('../sites-available/default', os.path.join(root, 'etc/nginx/sites-enabled/default'))
        with open(os.path.join(root, 'var/www/html/index.nginx-debian.html'), 'wb') as f:
            f.write(b'<h1>' + WELCOME + b'</h1>\n')
        for kind in TEMP_KINDS:
            os.makedirs(os.path.join(cls.scratch, 'temp', kind))
            if os.geteuid() == 0:
                nobody = pwd.getpwnam('nobody')
                os.chown(os.path.join(cls.scratch, 'temp', kind), nobody.pw_uid, nobody.pw_gid)
        host.save({'instances': {}, 'pids': [], 'apt': [], 'http': free_port(), 'https': free_port()})
        stubs = os.path.join(cls.scratch, 'bin')
        os.makedirs(stubs)
        for name in STUBS:
            with open(os.path.join(stubs, name), 'w') as f:
                f.write(f'#!/bin/sh\nexec {shlex.quote(sys.executable)} {shlex.quote(os.path.abspath(__file__))} '
                        f'--stub {name} "$@"\n')
            os.chmod(os.path.join(stubs, name), 0o755)
        os.symlink(os.path.join(SOURCE, 'scripts', 'tls-hook'), os.path.join(stubs, 'tessel-tls-hook'))
        cls.env = dict(os.environ, PATH=f'{stubs}:{os.environ.get("PATH", "")}', TLS_TEST_SCRATCH=cls.scratch)

        cls.commands = guide_commands()
        cls.results = []
        try:
            for command in cls.commands:
                result = subprocess.run(['bash', '-c', host.under_root(command)], env=cls.env, capture_output=True,
                                        text=True, timeout=180)
                cls.results.append((command, result.returncode, result.stderr))
                if result.returncode != 0:
                    break
            cls.state = host.load()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        # nginx (its master), then the instances the stubs started, each by
        # its pid, gracefully; they are not this process's children.
        master = nginx_pid(cls.host)
        pids = ([master] if master else []) + cls.host.load()['pids']
        for pid, signo in zip(pids, [signal.SIGQUIT if master else TESSEL_STOP] + [TESSEL_STOP] * len(pids)):
            os.kill(pid, signo)
            deadline = time.monotonic() + 35
            while time.monotonic() < deadline and running(pid):
                time.sleep(0.05)
        trouble = []
        if os.path.exists(os.path.join(cls.scratch, 'error.log')):
            with open(os.path.join(cls.scratch, 'error.log')) as f:
                trouble = [line for line in f if re.search(r'\[(error|crit|alert|emerg)\]', line)]
        shutil.rmtree(cls.scratch, ignore_errors=True)
        if trouble:
            raise AssertionError('nginx reported:\n' + ''.join(trouble))

    def https(self, most=None):
        context = ssl.create_default_context(cafile=self.certificate())
        if most:
            context.maximum_version = most
        context.check_hostname = False
        return http.client.HTTPSConnection('127.0.0.1', self.state['https'], context=context, timeout=10)

    def certificate(self):
        return os.path.join(self.host.root, 'etc', 'letsencrypt', 'live', HOST, 'fullchain.pem')

    def plain(self):
        return http.client.HTTPConnection('127.0.0.1', self.state['http'], timeout=10)

    def test_the_guide_takes_at_most_six_commands_and_each_passes(self):
        print('\nthe guide\'s HTTPS commands:\n  ' + '\n  '.join(self.commands))
        self.assertLessEqual(len(self.commands), MOST_COMMANDS)
        self.assertEqual([(c, s) for c, s, _ in self.results if s != 0], [],
                         '\n'.join(e for _, _, e in self.results))
        self.assertEqual(len(self.results), len(self.commands))
        # One apt line brings the ACME client with nginx and the package.
        (apt,) = self.state['apt']
        self.assertEqual(apt[0], 'install')
        self.assertTrue({'certbot', 'nginx-light'} <= set(apt), apt)
        self.assertTrue(any(re.fullmatch(r'\./tessel_\S+\.deb', word) for word in apt), apt)

    def test_the_challenge_and_the_site_are_served_before_the_certificate(self):
        self.assertEqual(self.state['challenge'][0], 200)
        status, text = self.state['before_certificate']
        self.assertEqual(status, 200)
        self.assertTrue(text.startswith('<!DOCTYPE html>'), text)

    def test_nginx_accepts_the_files_without_a_warning(self):
        result = subprocess.run(nginx_command(self.host, '-t'), capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 2, result.stderr)
        self.assertRegex(lines[0], r'^nginx: the configuration file \S+ syntax is ok$')
        self.assertRegex(lines[1], r'^nginx: configuration file \S+ test is successful$')

    def test_no_warning_within_debians_own_main_file(self):
        # The host's files as they are now, within Debian's nginx.conf (its
        # http-level settings, modules and mime types) instead of the test's.
        debian = '/etc/nginx/nginx.conf'
        if os.geteuid() != 0 or not os.path.exists(debian):
            self.skipTest('needs root and Debian\'s /etc/nginx/nginx.conf')
        live = os.path.join(self.scratch, 'live')
        with open(debian) as f:
            main = f.read()
        for kind, pattern in (('conf.d', r'include /etc/nginx/conf\.d/\*\.conf;'),
                              ('sites-enabled', r'include /etc/nginx/sites-enabled/\*;')):
            main, count = re.subn(pattern, f'include {live}/{kind}/*;', main)
            self.assertEqual(count, 1, pattern)
        path = os.path.join(self.scratch, 'debian-nginx.conf')
        with open(path, 'w') as f:
            f.write(main)
        result = subprocess.run([NGINX, '-t', '-c', path], capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotRegex(result.stderr, r'\[(warn|emerg)\]')

    def test_a_request_by_address_reaches_the_site(self):
        status, headers, _ = request(self.plain(), 'GET', '/', host='127.0.0.1')
        self.assertEqual((status, headers.get('location')), (301, 'https://127.0.0.1/'))
        for connection in (self.https(), self.plain()):
            status, _, body = request(connection, 'GET', '/index.nginx-debian.html', host='127.0.0.1')
            self.assertNotIn(WELCOME, body)
        status, _, body = request(self.https(), 'GET', '/', host='127.0.0.1')
        self.assertEqual(status, 200)
        self.assertTrue(body.startswith(b'<!DOCTYPE html>'))

    def test_the_upstream_is_the_plain_files_one(self):
        # The two files are alternatives; their upstream must not drift apart.
        block = re.compile(r'^upstream tessel \{.*?^\}', flags=re.M | re.S)
        texts = []
        for name in ('nginx.conf', 'nginx-tls.conf'):
            with open(os.path.join(SOURCE, 'deploy', name)) as f:
                texts.append(block.search(f.read()).group(0))
        self.assertEqual(texts[0], texts[1])

    def test_every_page_and_file_comes_through_https(self):
        (instance,) = list(self.state['instances'].values())[:1]
        for path in PAGES + FILES:
            with self.subTest(path=path):
                direct = request(http.client.HTTPConnection('127.0.0.1', instance, timeout=10), 'GET', path)
                status, headers, body = request(self.https(), 'GET', path)
                self.assertEqual((status, body), (direct[0], direct[2]))
                self.assertEqual(headers.get('etag'), direct[1].get('etag'))
                self.assertEqual(headers.get('strict-transport-security'), 'max-age=63072000')
                self.assertEqual(headers.get('cache-control'), 'no-cache' if status == 200 else None)
                # HEAD answers as GET does, without the body.
                head = request(self.https(), 'HEAD', path)
                self.assertEqual((head[0], head[2], head[1].get('content-type')), (status, b'', headers.get('content-type')))

    def test_compressed_as_over_plain_http(self):
        for path in ('/', '/pkg/tessel.wasm', '/assets/website.css'):
            with self.subTest(path=path):
                status, headers, _ = request(self.https(), 'GET', path, headers={'Accept-Encoding': 'gzip'})
                self.assertEqual((status, headers.get('content-encoding'), headers.get('vary')),
                                 (200, 'gzip', 'Accept-Encoding'))

    def test_tls_1_2_and_1_3_are_spoken_and_http2_offered(self):
        for most, version in ((None, 'TLSv1.3'), (ssl.TLSVersion.TLSv1_2, 'TLSv1.2')):
            with self.subTest(version=version):
                connection = self.https(most)
                try:
                    connection.request('GET', '/favicon.ico', headers={'Host': HOST})
                    self.assertEqual(connection.getresponse().status, 200)
                    self.assertEqual(connection.sock.version(), version)
                finally:
                    connection.close()
        context = ssl.create_default_context(cafile=self.certificate())
        context.set_alpn_protocols(['h2', 'http/1.1'])
        with socket.create_connection(('127.0.0.1', self.state['https']), timeout=10) as raw:
            with context.wrap_socket(raw, server_hostname=HOST) as tls:
                self.assertEqual(tls.selected_alpn_protocol(), 'h2')

    def test_plain_http_redirects_and_challenges_come_from_the_web_root(self):
        for path in ('/', '/tidepool?x=1', '/pkg/tessel.js', '/.well-known/acme-challenge/token-1'):
            with self.subTest(path=path):
                status, headers, _ = request(self.plain(), 'GET', path)
                self.assertEqual((status, headers.get('location')), (301, f'https://{HOST}{path}'))
        # An ACME server follows the redirect; the token comes from the web root.
        challenge = os.path.join(self.host.root, 'var', 'www', 'acme', '.well-known', 'acme-challenge')
        with open(os.path.join(challenge, 'token-1'), 'w') as f:
            f.write('token-1.key-authorisation')
        status, headers, body = request(self.https(), 'GET', '/.well-known/acme-challenge/token-1')
        self.assertEqual((status, headers.get('content-type'), body), (200, 'text/plain', b'token-1.key-authorisation'))
        self.assertEqual(request(self.https(), 'GET', '/.well-known/acme-challenge/missing')[0], 404)

    def test_zz_a_renewal_runs_the_stored_hook_and_nginx_serves_the_new_certificate(self):
        with open(os.path.join(self.host.root, 'etc', 'letsencrypt', 'renewal', f'{HOST}.conf')) as f:
            self.assertIn('renew_hook = tessel-tls-hook', f.read())

        def served():
            with socket.create_connection(('127.0.0.1', self.state['https']), timeout=10) as raw:
                context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                context.check_hostname = False
                context.verify_mode = ssl.CERT_NONE
                with context.wrap_socket(raw, server_hostname=HOST) as tls:
                    return tls.getpeercert(binary_form=True)
        first = served()
        result = subprocess.run(['certbot', 'renew'], env=self.env, capture_output=True, text=True, timeout=180)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotEqual(served(), first)
        # The one in the certificate's directory, which the client trusts.
        self.assertEqual(request(self.https(), 'GET', '/')[0], 200)


def running(pid):
    """Whether the process is there and not a zombie."""
    try:
        with open(f'/proc/{pid}/stat') as f:
            return f.read().rsplit(')', 1)[1].split()[0] != 'Z'
    except OSError:
        return False


if __name__ == '__main__':
    if len(sys.argv) > 2 and sys.argv[1] == '--stub':
        stub_main(sys.argv[2], sys.argv[3:])
    unittest.main(verbosity=2)
