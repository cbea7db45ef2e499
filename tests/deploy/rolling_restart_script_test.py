#!/usr/bin/env python3
"""scripts/rolling-restart runs tessel-check before it stops anything, and
scripts/instance-check runs it as the unit does.

systemctl is played by a small script that answers `show` with the unit's
check program, working directory, user, environment and main process id and
records every `reload` (after which the main process id changes); a real
tessel serves the instance's address, so the script's wait for GET / ends.
The check is the real tessel-check, run by scripts/instance-check, which
reads the unit through that systemctl, or, where systemd does not run, reads
the unit files themselves.

Environment: TESSEL_BINARY, TESSEL_CHECK_BINARY, TESSEL_SOURCE_DIR.
"""
import os
import re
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
# show -p MainPID --value UNIT, show -p NAME ... UNIT, or reload UNIT
case "$1" in
  show)
    if [ "$3" = MainPID ]; then
      expr 100 + $(cat "{log}" 2>/dev/null | wc -l)
    else
      echo "User="
      echo "Group="
      echo "WorkingDirectory={home}"
      echo "Environment=TESSEL_ENV=PROD TESSEL_SITE_ADDR=127.0.0.1:{port}"
      echo "ExecStartPre={{ path={check} ; argv[]={check} ; ignore_errors=no ; start_time=[n/a] }}"
    fi ;;
  reload) echo "$2" >> "{log}" ;;
  *) exit 1 ;;
esac
'''
INSTANCE_CHECK = os.path.join(SOURCE, 'scripts', 'instance-check')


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
            f.write(FAKE_SYSTEMCTL.format(home=self.home, port=self.port, log=self.log, check=CHECK))
        os.chmod(self.systemctl, 0o755)

    def tearDown(self):
        status = stop(self.server, TESSEL_STOP)
        shutil.rmtree(self.scratch, ignore_errors=True)
        self.assertEqual(status, 0)

    def rolling_restart(self):
        env = dict(os.environ, SYSTEMCTL=self.systemctl, TESSEL_INSTANCE_CHECK=INSTANCE_CHECK,
                   TESSEL_ANSWER_SECONDS='5')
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
        self.assertIn(f'tessel-instance-check: tessel@127.0.0.1:{self.port}: tessel-check exits with status 1',
                      result.stderr)
        self.assertIn('rolling-restart: tessel-check refuses an instance (above); nothing was reloaded', result.stderr)
        self.assertEqual(self.restarted(), [])


class InstanceCheck(unittest.TestCase):
    """scripts/instance-check runs tessel-check with exactly the unit's
    environment, nothing of the caller's."""

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix='tessel-instance-check-')
        self.home = os.path.join(self.scratch, 'home')
        os.makedirs(self.home)
        self.seen = os.path.join(self.scratch, 'seen')
        # A check that writes down where and with what it ran, and exits
        # with the status in a file (the caller's environment does not reach it).
        self.check = os.path.join(self.scratch, 'check')
        self.status = os.path.join(self.scratch, 'status')
        with open(self.check, 'w') as f:
            f.write(f'#!/bin/sh\n{{ pwd; env | sort; }} > "{self.seen}"\nexit "$(cat "{self.status}" || echo 0)"\n')
        os.chmod(self.check, 0o755)

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def environment_seen(self):
        with open(self.seen) as f:
            lines = f.read().splitlines()
        return lines[0], {k: v for k, v in (line.split('=', 1) for line in lines[1:])}

    def test_systemds_view_of_the_unit_is_the_checks_environment(self):
        systemctl = os.path.join(self.scratch, 'systemctl')
        with open(systemctl, 'w') as f:
            f.write(FAKE_SYSTEMCTL.format(home=self.home, port=3000, log=os.devnull, check=self.check))
        os.chmod(systemctl, 0o755)
        for status in (0, 1, 101):
            with self.subTest(status=status):
                env = dict(os.environ, SYSTEMCTL=systemctl, TESSEL_SITE_ROOT='/elsewhere', TESSEL_ENV='DEV')
                with open(self.status, 'w') as f:
                    f.write(str(status))
                result = subprocess.run([INSTANCE_CHECK, '127.0.0.1:3000'], env=env, capture_output=True, text=True,
                                        timeout=30)
                self.assertEqual(result.returncode, status, result.stderr)
                directory, seen = self.environment_seen()
                self.assertEqual(directory, self.home)
                self.assertEqual(seen.get('TESSEL_ENV'), 'PROD')
                self.assertEqual(seen.get('TESSEL_SITE_ADDR'), '127.0.0.1:3000')
                # Nothing of the caller's: its TESSEL_SITE_ROOT would hide the settings' site-root.
                self.assertEqual(sorted(k for k in seen if k.startswith('TESSEL_')), ['TESSEL_ENV', 'TESSEL_SITE_ADDR'])

    def test_without_systemd_the_unit_files_are_read_as_systemd_reads_them(self):
        # Runs only where systemd does not: the script then reads the
        # installed unit, as the service manager of the socket restart test does.
        if os.path.isdir('/run/systemd/system'):
            self.skipTest('systemd runs here: the script asks it')
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        from deploy_support import unit_lines
        units = os.path.join(self.scratch, 'units')
        os.makedirs(os.path.join(units, 'tessel@127.0.0.1:3000.service.d'))
        with open(os.path.join(SOURCE, 'deploy', 'tessel@.service.in')) as f:
            text = f.read().replace('@TESSEL_INSTALL_BINARY@-check', self.check)
        text = text.replace('WorkingDirectory=@TESSEL_CONFIG_DIR@', f'WorkingDirectory={self.home}')
        text = re.sub(r'(?m)^(User|Group)=.*\n', '', text)
        with open(os.path.join(units, 'tessel@.service'), 'w') as f:
            f.write(text)
        # A drop-in for this instance adds a variable.
        with open(os.path.join(units, 'tessel@127.0.0.1:3000.service.d', 'cdn.conf'), 'w') as f:
            f.write('[Service]\nEnvironment=CDN_PKG_PATH=https://cdn.example.net/pkg\n')
        script = os.path.join(self.scratch, 'instance-check')
        with open(INSTANCE_CHECK) as f:
            body = f.read()
        with open(script, 'w') as f:
            f.write(re.sub(r'(?m)^unit_dirs=\(.*\n.*\)$', f'unit_dirs=({units})', body, count=1))
        os.chmod(script, 0o755)
        env = {k: v for k, v in os.environ.items() if k != 'SYSTEMCTL'}
        for arguments in (['127.0.0.1:3000'], []):
            with self.subTest(arguments=arguments):
                result = subprocess.run([script, *arguments], env=env, capture_output=True, text=True, timeout=30)
                self.assertEqual(result.returncode, 0, result.stderr)
                directory, seen = self.environment_seen()
                self.assertEqual(directory, self.home)
                # The default instance's environment when none is named.
                expected = {k: v for k, v in (e.split('=', 1) for e in
                                              unit_lines(SOURCE, '/', '127.0.0.1:3000')['Environment'])}
                expected['CDN_PKG_PATH'] = 'https://cdn.example.net/pkg'
                self.assertEqual({k: seen[k] for k in expected}, expected)


if __name__ == '__main__':
    unittest.main(verbosity=2)
