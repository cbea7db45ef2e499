#!/usr/bin/env python3
"""An upgrade as the guide does it: two packages, the first installed, then
the second with `apt-get install ./tessel_*.deb`, each run as the unit runs
it (user tessel, working directory /etc/tessel, the packaged settings).

The first package is CPack's from the build tree. The second is built from a
temporary clone of HEAD with uncommitted changes (a page's text and the
stylesheets), compiling only what the package ships: its version carries
".dirty" and sorts above the first, so apt-get installs it.

The upgrade is tried first with a typo in the settings, as an operator might
have left one: the package's check refuses, apt-get exits non-zero, and the
instance that was running keeps serving the first package's page text, its
stylesheet and the hashed bundle names of its own hash file. Once the typo
is fixed, `dpkg --configure tessel` finishes the upgrade, and a new process
serves the second package's binary and site together.

Installs into this machine,
so it runs as root only, with dpkg and apt-get, and only when tessel is not
installed already; it purges the package, and removes the system user if it
made it, so the machine is left as found. Exits 77 (skipped) otherwise.

Environment: TESSEL_BUILD_DIR, TESSEL_CPACK, TESSEL_CMAKE.
"""
import fcntl
import glob
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from deploy_support import free_port, stop, wait_answering  # noqa: E402

BUILD = os.environ.get('TESSEL_BUILD_DIR', '')
CPACK = os.environ.get('TESSEL_CPACK', 'cpack')
CMAKE = os.environ.get('TESSEL_CMAKE', 'cmake')
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SKIPPED = 77
# Runs of this test in other build trees install the same package.
LOCK = '/run/lock/tessel-package-install-test.lock'

PAGE = 'src/website/client/pages/tidepool_page.cpp'
OLD_TEXT = b'The (tide) Pool'
NEW_TEXT = b'The (tide) Pool, upgraded'
STYLE_MARK = b'/* second package */'
ENV = {'PATH': '/usr/sbin:/usr/bin:/sbin:/bin', 'DEBIAN_FRONTEND': 'noninteractive', 'LC_ALL': 'C'}
SETTINGS = '/etc/tessel/tessel.toml'
# A typo in a value: tessel and tessel-check refuse to load the settings.
TYPO = 'hash-files = ture\n'


def run(*command, timeout=300, **options):
    return subprocess.run(command, check=True, capture_output=True, text=True, timeout=timeout, **options)


def git(tree, *arguments):
    return run('git', '-C', tree, '-c', 'user.name=test', '-c', 'user.email=test@example.net', *arguments)


def installed_version():
    result = subprocess.run(['dpkg-query', '-W', '-f=${Status} ${Version}', 'tessel'], capture_output=True,
                            text=True, timeout=30)
    return result.stdout.split()[-1] if result.stdout.startswith('install ok installed') else None


def package_status():
    result = subprocess.run(['dpkg-query', '-W', '-f=${db:Status-Status}', 'tessel'], capture_output=True,
                            text=True, timeout=30)
    return result.stdout


def package(cpack_config, out):
    run(CPACK, '--config', cpack_config, '-B', out)
    (deb,) = glob.glob(os.path.join(out, 'tessel_*.deb'))
    return deb, run('dpkg-deb', '-f', deb, 'Version').stdout.strip()


def fetch(port, path):
    with urllib.request.urlopen(f'http://127.0.0.1:{port}{path}', timeout=5) as answer:
        return answer.status, answer.read()


def as_tessel():
    user = pwd.getpwnam('tessel')
    os.setgroups([])
    os.setgid(user.pw_gid)
    os.setuid(user.pw_uid)


class Upgrade(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix='tessel-upgrade-')
        cls.first, cls.first_version = package(os.path.join(BUILD, 'CPackConfig.cmake'),
                                               os.path.join(cls.scratch, 'first'))
        # HEAD of this tree plus an uncommitted, visible change to the binary
        # (a page's text) and to the site (its stylesheet).
        clone = os.path.join(cls.scratch, 'clone')
        run('git', 'clone', '-q', '--shared', '--no-checkout', SOURCE, clone)
        git(clone, 'checkout', '-q', '--detach', git(SOURCE, 'rev-parse', 'HEAD').stdout.strip())
        with open(os.path.join(clone, PAGE), 'rb') as f:
            page = f.read()
        assert OLD_TEXT in page, f'{PAGE} no longer holds {OLD_TEXT}'
        with open(os.path.join(clone, PAGE), 'wb') as f:
            f.write(page.replace(OLD_TEXT, NEW_TEXT))
        # The site's stylesheet and the bundle's, whose hashed name changes with it.
        for stylesheet in ('website.css', 'pkg/tessel.css'):
            with open(os.path.join(clone, 'site', stylesheet), 'ab') as f:
                f.write(STYLE_MARK + b'\n')
        build = os.path.join(clone, 'build')
        run(CMAKE, '-S', clone, '-B', build, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=Release', '-DTESSEL_BUILD_TESTS=OFF')
        run(CMAKE, '--build', build, '-j', '4', '--target', 'tessel_packaged')
        cls.second, cls.second_version = package(os.path.join(build, 'CPackConfig.cmake'),
                                                 os.path.join(cls.scratch, 'second'))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def serve(self):
        """The installed server as the unit starts it; returns (process, port)."""
        port = free_port()
        env = {'PATH': ENV['PATH'], 'TESSEL_ENV': 'PROD', 'TESSEL_SITE_ADDR': f'127.0.0.1:{port}'}
        process = subprocess.Popen(['/usr/bin/tessel'], cwd='/etc/tessel', env=env, preexec_fn=as_tessel,
                                   stdout=subprocess.DEVNULL)
        wait_answering(port, process)
        return process, port

    def assert_serves(self, port, text, marked):
        status, page = fetch(port, '/tidepool')
        self.assertEqual(status, 200)
        self.assertIn(text, page)
        self.assertEqual(NEW_TEXT in page, text == NEW_TEXT)
        self.assertEqual(STYLE_MARK in fetch(port, '/assets/website.css')[1], marked)
        # Every hashed bundle file the page names (from the hash file this
        # process reads) is served from the site it serves.
        names = set(re.findall(rb'/pkg/(tessel\.[0-9a-f]{16}\.(?:js|wasm|css))', page))
        self.assertEqual(len(names), 3, page)
        for name in names:
            status, body = fetch(port, '/pkg/' + name.decode())
            self.assertEqual(status, 200)
            if name.endswith(b'.css'):
                self.assertEqual(STYLE_MARK in body, marked)
        return names

    def test_the_second_package_upgrades_the_first_once_the_check_passes(self):
        self.assertIn('.dirty', self.second_version)
        self.assertEqual(subprocess.run(['dpkg', '--compare-versions', self.second_version, 'gt',
                                         self.first_version], timeout=10).returncode, 0,
                         (self.second_version, self.first_version))
        acme_existed = os.path.exists('/var/www/acme')
        user_existed = subprocess.run(['getent', 'passwd', 'tessel'], capture_output=True).returncode == 0
        apt = ('apt-get', 'install', '-y', '-q', '-o', 'DPkg::Lock::Timeout=600')
        running = None
        try:
            run(*apt, self.first, env=ENV)
            self.assertEqual(installed_version(), self.first_version)
            self.assertTrue(os.path.isdir('/var/www/acme'))
            running, port = self.serve()
            first_names = self.assert_serves(port, OLD_TEXT, marked=False)

            # A typo left in the settings: the new binary's check refuses, the
            # upgrade fails where its runner sees it, and the running instance
            # keeps its own site and hash file.
            with open(SETTINGS) as f:
                good = f.read()
            with open(SETTINGS, 'a') as f:
                f.write(TYPO)
            refused = subprocess.run([*apt, self.second], env=ENV, capture_output=True, text=True, timeout=300)
            print(f'\napt-get install of the second package with a typo in the settings: exit status '
                  f'{refused.returncode}; its last lines:\n  ' + '\n  '.join(
                      (refused.stdout + refused.stderr).strip().splitlines()[-6:]))
            self.assertNotIn('already the newest version', refused.stdout)
            self.assertEqual(refused.returncode, 100, refused.stdout + refused.stderr)
            self.assertIn('ConfigError: TOML parse error', refused.stdout + refused.stderr)
            self.assertIn(f'the running instances keep serving {self.first_version} and its site',
                          refused.stdout + refused.stderr)
            self.assertEqual(package_status(), 'half-configured')
            self.assertEqual(self.assert_serves(port, OLD_TEXT, marked=False), first_names)
            print(f'after the refusal the running instance serves the first package\'s page text and '
                  f'stylesheet, and the hashed names of its hash file: {sorted(n.decode() for n in first_names)}')

            # Fixed, the upgrade finishes as Debian finishes one.
            with open(SETTINGS, 'w') as f:
                f.write(good)
            run('dpkg', '--configure', 'tessel', env=ENV)
            self.assertEqual(installed_version(), self.second_version)
            self.assertEqual(stop(running, signal.SIGTERM), 0)
            running, port = self.serve()
            second_names = self.assert_serves(port, NEW_TEXT, marked=True)
            self.assertNotEqual(second_names, first_names)
        finally:
            if running:
                stop(running, signal.SIGTERM)
            run('apt-get', 'purge', '-y', '-q', '-o', 'DPkg::Lock::Timeout=600', 'tessel', env=ENV)
            if not user_existed:
                run('deluser', '--system', '--quiet', 'tessel', env=ENV)
        self.assertIsNone(installed_version())
        leftovers = [path for path in ('/etc/tessel', '/usr/share/tessel', '/usr/share/doc/tessel', '/var/lib/tessel')
                     if os.path.exists(path)]
        if not acme_existed and os.path.exists('/var/www/acme'):
            leftovers.append('/var/www/acme')
        self.assertEqual(leftovers, [])


def why_not(check_installed=True):
    if os.geteuid() != 0:
        return 'not root: the upgrade test installs packages into this machine'
    for program in ('dpkg', 'apt-get', 'git', 'ninja'):
        if shutil.which(program) is None:
            return f'{program} is missing'
    if not os.path.exists(os.path.join(SOURCE, '.git')):
        return f'{SOURCE} is not a git checkout'
    if not check_installed:
        return None
    status = subprocess.run(['dpkg-query', '-W', '-f=${db:Status-Status}', 'tessel'], capture_output=True,
                            text=True).stdout
    if status not in ('', 'not-installed'):
        return f'tessel is on this machine ({status}): the test would replace it'
    return None


if __name__ == '__main__':
    reason = why_not(check_installed=False)
    if reason:
        print(f'upgrade test skipped: {reason}')
        sys.exit(SKIPPED)
    with open(LOCK, 'w') as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        # Whether tessel is installed is asked only here: a run in another
        # build tree installs it while it holds the lock.
        reason = why_not()
        if reason:
            print(f'upgrade test skipped: {reason}')
            sys.exit(SKIPPED)
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(Upgrade)
        sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
