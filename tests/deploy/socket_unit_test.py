#!/usr/bin/env python3
"""The installed tessel@.socket and tessel@.service as a pair.

Installs the server component into a scratch root, as the package does, and
checks one instance of the two units with systemd-analyze verify (an
instance, since a template's placeholder instance is no address), then what
ties them: the service takes the socket of its own instance name and runs
tessel-check, installed beside tessel, before it starts. Exits 77 (skipped)
where systemd-analyze is missing.

Environment: TESSEL_BUILD_DIR, TESSEL_CMAKE.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from package_test import hermetic_unit_path, installed_in  # noqa: E402

BUILD = os.environ.get('TESSEL_BUILD_DIR', '')
CMAKE = os.environ.get('TESSEL_CMAKE', 'cmake')
# systemd-analyze verify reads a ':' in a unit's file name as something else;
# a bare port is an address for ListenStream= all the same.
INSTANCE = '3000'


class SocketUnit(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix='tessel-socket-unit-')
        cls.root = os.path.join(cls.scratch, 'root')
        subprocess.run([CMAKE, '--install', BUILD, '--prefix', '/usr', '--component', 'server'],
                       env=dict(os.environ, DESTDIR=cls.root), check=True, capture_output=True)
        units = os.path.join(cls.root, 'lib', 'systemd', 'system')
        with open(os.path.join(units, 'tessel@.service')) as f:
            cls.service = f.read()
        with open(os.path.join(units, 'tessel@.socket')) as f:
            cls.socket = f.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_an_instance_verifies_clean(self):
        # verify checks that each Exec line names an executable: the
        # package's in the scratch root. The two are found first on a unit
        # path of their own, so that units installed here are never read.
        service = installed_in(self.root, self.service)
        units = os.path.join(self.scratch, 'units')
        os.makedirs(units)
        paths = []
        for kind, text in (('service', service), ('socket', self.socket)):
            path = os.path.join(units, f'tessel@{INSTANCE}.{kind}')
            with open(path, 'w') as f:
                f.write(text)
            paths.append(path)
        result = subprocess.run(['systemd-analyze', 'verify', *paths], env=hermetic_unit_path(units),
                                capture_output=True, text=True, timeout=60)
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ''))

    def test_the_service_takes_its_instance_socket_and_checks_first(self):
        self.assertRegex(self.socket, r'(?m)^ListenStream=%I$')
        self.assertRegex(self.service, r'(?m)^Environment=TESSEL_SITE_ADDR=%I$')
        self.assertRegex(self.service, r'(?m)^Sockets=tessel@%i\.socket$')
        self.assertRegex(self.service, r'(?m)^Wants=tessel@%i\.socket$')
        self.assertRegex(self.service, r'(?m)^After=.*\btessel@%i\.socket\b')
        start = re.search(r'(?m)^ExecStart=(\S+)$', self.service).group(1)
        check = re.search(r'(?m)^ExecStartPre=(\S+)$', self.service).group(1)
        self.assertEqual(check, start + '-check')
        self.assertTrue(os.access(self.root + check, os.X_OK), check)
        # The reload checks the same way, then stops the process gracefully,
        # which Restart=always answers with the new one.
        self.assertEqual(re.findall(r'(?m)^ExecReload=(.*)$', self.service), [check, '/bin/kill -TERM $MAINPID'])
        self.assertRegex(self.service, r'(?m)^Restart=always$')


if __name__ == '__main__':
    if shutil.which('systemd-analyze') is None:
        print('systemd-analyze is missing: unit checks skipped')
        sys.exit(77)
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(SocketUnit)
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
