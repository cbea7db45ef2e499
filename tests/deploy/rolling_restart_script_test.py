#!/usr/bin/env python3
"""scripts/rolling-restart runs tessel-check before it stops anything.

systemctl is played by a small script that answers `show` with the unit's
working directory, user and environment and records every `restart`; a real
tessel serves the instance's address, so the script's wait for GET / ends.

Environment: TESSEL_BINARY, TESSEL_CHECK_BINARY, TESSEL_SOURCE_DIR.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from deploy_support import TESSEL_STOP, free_port, start_tessel, stop, wait_answering  # noqa: E402

BINARY = os.environ['TESSEL_BINARY']
CHECK = os.environ['TESSEL_CHECK_BINARY']
SOURCE = os.environ['TESSEL_SOURCE_DIR']

FAKE_SYSTEMCTL = '''#!/bin/sh
# show -p NAME --value UNIT, or restart UNIT
case "$1" in
  show)
    case "$3" in
      WorkingDirectory) echo "{home}" ;;
      User) echo "" ;;
      Environment) echo "TESSEL_ENV=PROD TESSEL_SITE_ADDR=127.0.0.1:{port}" ;;
    esac ;;
  restart) echo "$2" >> "{log}" ;;
  *) exit 1 ;;
esac
'''


class RollingRestartScript(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix='tessel-rolling-script-')
        self.site = os.path.join(self.scratch, 'site')
        shutil.copytree(os.path.join(SOURCE, 'site'), self.site)
        self.home = os.path.join(self.scratch, 'home')
        self.port = free_port()
        self.server = start_tessel(BINARY, self.home, self.site, self.port)
        wait_answering(self.port, self.server)
        self.log = os.path.join(self.scratch, 'restarts')
        self.systemctl = os.path.join(self.scratch, 'systemctl')
        with open(self.systemctl, 'w') as f:
            f.write(FAKE_SYSTEMCTL.format(home=self.home, port=self.port, log=self.log))
        os.chmod(self.systemctl, 0o755)

    def tearDown(self):
        status = stop(self.server, TESSEL_STOP)
        shutil.rmtree(self.scratch, ignore_errors=True)
        self.assertEqual(status, 0)

    def rolling_restart(self):
        env = dict(os.environ, SYSTEMCTL=self.systemctl, TESSEL_CHECK=CHECK, TESSEL_ANSWER_SECONDS='5')
        return subprocess.run([os.path.join(SOURCE, 'scripts', 'rolling-restart'), f'127.0.0.1:{self.port}'],
                              env=env, capture_output=True, text=True, timeout=30)

    def restarted(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().split()

    def test_a_good_site_is_checked_then_restarted(self):
        result = self.rolling_restart()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.restarted(), [f'tessel@127.0.0.1:{self.port}.service'])

    def test_a_refused_site_stops_nothing(self):
        # The unit's settings name a site root that is gone; the running
        # process still serves the old one.
        with open(os.path.join(self.home, 'tessel.toml'), 'w') as f:
            f.write(f'[site]\noutput-name = "tessel"\nsite-root = "{self.scratch}/gone"\n')
        result = self.rolling_restart()
        self.assertEqual(result.returncode, 1)
        self.assertIn(f'tessel-check: site root {self.scratch}/gone: No such file or directory', result.stderr)
        self.assertIn(f'rolling-restart: tessel-check refuses tessel@127.0.0.1:{self.port}.service (above); '
                      'nothing was restarted', result.stderr)
        self.assertEqual(self.restarted(), [])


if __name__ == '__main__':
    unittest.main(verbosity=2)
