#!/usr/bin/env python3
"""The package's maintainer scripts (deploy/debian/postinst, prerm, postrm)
run against a scratch root (DPKG_ROOT, as dpkg sets it), with systemd and the
commands they call played by stubs that record each call: the restart after
an upgrade only when tessel-check accepts, the stop on removal, and what a
purge removes and keeps.

Environment: TESSEL_SOURCE_DIR.
"""
import os
import shutil
import subprocess
import tempfile
import unittest

SCRIPTS = os.path.join(os.environ['TESSEL_SOURCE_DIR'], 'deploy', 'debian')

# Each stub records its name, working directory and arguments.
STUB = '''#!/bin/sh
echo "$(basename "$0") [$PWD] $*" >> "$CALLS"
'''
STUBS = {
    'systemctl': '', 'deb-systemd-invoke': '', 'adduser': '',
    'getent': 'exit "${USER_MISSING:-0}"\n',
    'tessel-check': 'echo "tessel-check: refused" >&2; exit "${CHECK_STATUS:-0}"\n',
    # setpriv --reuid=tessel --regid=tessel --clear-groups COMMAND
    'setpriv': '[ "$1 $2 $3" = "--reuid=tessel --regid=tessel --clear-groups" ] || exit 9; shift 3; exec "$@"\n',
}


class MaintainerScripts(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix='tessel-maint-')
        self.root = os.path.join(self.scratch, 'root')
        self.bin = os.path.join(self.scratch, 'bin')
        os.makedirs(self.bin)
        for name, body in STUBS.items():
            path = os.path.join(self.bin, name)
            with open(path, 'w') as f:
                f.write(STUB + body)
            os.chmod(path, 0o755)
        for directory in ('run/systemd/system', 'etc/tessel', 'usr/share/tessel/site/pkg'):
            os.makedirs(os.path.join(self.root, directory))

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def path(self, relative):
        return os.path.join(self.root, relative)

    def touch(self, relative):
        os.makedirs(os.path.dirname(self.path(relative)), exist_ok=True)
        with open(self.path(relative), 'w'):
            pass

    def run_script(self, script, *arguments, **env):
        calls = os.path.join(self.scratch, 'calls')
        if os.path.exists(calls):
            os.remove(calls)
        result = subprocess.run(['sh', os.path.join(SCRIPTS, script), *arguments], capture_output=True, text=True,
                                timeout=30, cwd=self.scratch,
                                env=dict(env, PATH=f'{self.bin}:/usr/bin:/bin', DPKG_ROOT=self.root, CALLS=calls))
        self.assertEqual(result.returncode, 0, result.stderr)
        recorded = []
        if os.path.exists(calls):
            with open(calls) as f:
                for line in f.read().splitlines():
                    name, rest = line.split(' [', 1)
                    directory, arguments = rest.split('] ', 1) if '] ' in rest else (rest.rstrip(']'), '')
                    recorded.append((name, directory, arguments))
        return recorded, result.stderr

    def named(self, calls, *names):
        return [[name, arguments] for name, _, arguments in calls if name in names]

    def test_postinst(self):
        restart = ['deb-systemd-invoke', 'try-restart tessel@*.service']
        check = ['tessel-check', '']
        others = ('adduser', 'tessel-check', 'deb-systemd-invoke')
        cases = (
            # (arguments, environment, expected calls but getent and daemon-reload)
            (('configure', ''), {}, []),
            (('configure', ''), {'USER_MISSING': '2'},
             [['adduser', '--system --group --quiet --no-create-home --home /nonexistent tessel']]),
            (('configure', '0.1.0'), {}, [check, restart]),
            (('configure', '0.1.0'), {'CHECK_STATUS': '101'}, [check]),
        )
        for arguments, env, expected in cases:
            with self.subTest(arguments=arguments, env=env):
                calls, stderr = self.run_script('postinst', *arguments, **env)
                self.assertEqual(self.named(calls, 'systemctl'), [['systemctl', 'daemon-reload']])
                self.assertEqual(self.named(calls, *others), expected)
                self.assertEqual('keep running the old version' in stderr, 'CHECK_STATUS' in env, stderr)
                self.assertTrue(os.path.isdir(self.path('var/www/acme')))
        # The check runs where the unit runs tessel, as its user.
        calls, _ = self.run_script('postinst', 'configure', '0.1.0')
        self.assertIn(('tessel-check', self.path('etc/tessel'), ''), calls)
        os.remove(os.path.join(self.bin, 'tessel-check'))
        # A version without the check restarts without it.
        calls, _ = self.run_script('postinst', 'configure', '0.1.0')
        self.assertEqual(self.named(calls, *others), [restart])

    def test_without_systemd_nothing_is_started_or_stopped(self):
        os.rmdir(self.path('run/systemd/system'))
        for script, arguments in (('postinst', ('configure', '0.1.0')), ('prerm', ('remove',)),
                                  ('postrm', ('purge',))):
            with self.subTest(script=script):
                calls, _ = self.run_script(script, *arguments)
                self.assertEqual(self.named(calls, 'systemctl', 'deb-systemd-invoke'), [])

    def test_prerm(self):
        hashed, plain = 'usr/share/tessel/site/pkg/tessel.0123456789abcdef.js', 'usr/share/tessel/site/pkg/tessel.js'
        for argument, stopped in (('upgrade', False), ('remove', True)):
            with self.subTest(argument=argument):
                self.touch(hashed)
                self.touch(plain)
                calls, _ = self.run_script('prerm', argument)
                stop = ['deb-systemd-invoke', 'stop tessel@*.socket tessel@*.service']
                self.assertEqual(self.named(calls, 'deb-systemd-invoke'), [stop] if stopped else [])
                # Hashed copies made beside the packaged bundle go on removal only.
                self.assertEqual(os.path.exists(self.path(hashed)), not stopped)
                self.assertTrue(os.path.exists(self.path(plain)))

    def test_purge_removes_what_the_package_made_and_keeps_what_others_put(self):
        self.touch('etc/tessel/hash.txt')
        os.makedirs(self.path('var/www/acme/.well-known/acme-challenge'))
        os.makedirs(self.path('etc/systemd/system/multi-user.target.wants'))
        wants = self.path('etc/systemd/system/multi-user.target.wants')
        os.symlink('/lib/systemd/system/tessel@.service', os.path.join(wants, 'tessel@127.0.0.1:3000.service'))
        os.symlink('/lib/systemd/system/other.service', os.path.join(wants, 'other.service'))
        calls, _ = self.run_script('postrm', 'remove')
        self.assertTrue(os.path.exists(self.path('etc/tessel/hash.txt')))
        self.assertEqual(self.named(calls, 'systemctl'), [['systemctl', 'daemon-reload']])

        self.run_script('postrm', 'purge')
        for gone in ('etc/tessel', 'var/www', os.path.join(wants, 'tessel@127.0.0.1:3000.service')):
            self.assertFalse(os.path.lexists(self.path(gone)), gone)
        self.assertTrue(os.path.islink(os.path.join(wants, 'other.service')))

    def test_purge_keeps_files_someone_put_in_the_web_root(self):
        self.touch('var/www/acme/.well-known/acme-challenge/token')
        os.makedirs(self.path('var/www/html'))
        self.run_script('postrm', 'purge')
        self.assertTrue(os.path.exists(self.path('var/www/acme/.well-known/acme-challenge/token')))
        self.assertTrue(os.path.isdir(self.path('var/www/html')))


if __name__ == '__main__':
    unittest.main(verbosity=2)
