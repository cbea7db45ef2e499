#!/usr/bin/env python3
"""The package's maintainer scripts (deploy/debian/postinst, prerm, postrm)
run against a scratch root (DPKG_ROOT, as dpkg sets it), with systemd and the
commands they call played by stubs that record each call: the release of
each version staged, checked and made current, the reload after an upgrade
only when the check accepts (and a failing script when it refuses), the stop
on removal, and what a purge removes and keeps. The check the scripts call
is the scratch root's /usr/sbin/tessel-instance-check, a stub: never one
installed on this machine.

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
    'systemctl': '', 'adduser': '',
    'deb-systemd-invoke': 'exit "${RELOAD_STATUS:-0}"\n',
    'getent': 'exit "${USER_MISSING:-0}"\n',
}
# Installed by the package beside the scripts, so looked for in the root.
CHECK_STUB = 'echo "tessel-check: refused" >&2; exit "${CHECK_STATUS:-0}"\n'
VERSION = '0.1.0+git300.g0123456789ab-1'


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
        for directory in ('run/systemd/system', 'etc/tessel', 'usr/share/tessel/site/pkg', 'usr/sbin'):
            os.makedirs(os.path.join(self.root, directory))
        check = self.path('usr/sbin/tessel-instance-check')
        with open(check, 'w') as f:
            f.write(STUB + CHECK_STUB)
        os.chmod(check, 0o755)
        self.package_files(VERSION, 'new')

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def path(self, relative):
        return os.path.join(self.root, relative)

    def touch(self, relative):
        os.makedirs(os.path.dirname(self.path(relative)), exist_ok=True)
        with open(self.path(relative), 'w'):
            pass

    def package_files(self, version, text):
        """What dpkg unpacked: the version file, the site and its hash file."""
        with open(self.path('usr/share/tessel/version'), 'w') as f:
            f.write(version + '\n')
        for name in ('usr/share/tessel/site/website.css', 'usr/share/tessel/bundle.hashes'):
            with open(self.path(name), 'w') as f:
                f.write(text)

    def served(self, name='website.css'):
        """What the settings' paths (under /var/lib/tessel/current) hold."""
        path = self.path('var/lib/tessel/current/' + ('site/' + name if name == 'website.css' else name))
        with open(path) as f:
            return f.read()

    def run_script(self, script, *arguments, expect=0, **env):
        calls = os.path.join(self.scratch, 'calls')
        if os.path.exists(calls):
            os.remove(calls)
        result = subprocess.run(['sh', os.path.join(SCRIPTS, script), *arguments], capture_output=True, text=True,
                                timeout=30, cwd=self.scratch,
                                env=dict(env, PATH=f'{self.bin}:/usr/bin:/bin', DPKG_ROOT=self.root, CALLS=calls))
        self.assertEqual(result.returncode, expect, result.stderr)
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

    def test_postinst_adds_the_user_and_the_web_root(self):
        for env, added in (({}, []), ({'USER_MISSING': '2'},
                                      [['adduser', '--system --group --quiet --no-create-home --home /nonexistent tessel']])):
            with self.subTest(env=env):
                calls, _ = self.run_script('postinst', 'configure', '', **env)
                self.assertEqual(self.named(calls, 'adduser'), added)
                self.assertTrue(os.path.isdir(self.path('var/www/acme')))

    def test_postinst_checks_each_release_before_it_is_served(self):
        check = 'tessel-instance-check'
        reload = ['deb-systemd-invoke', 'try-reload-or-restart tessel@*.service']
        others = (check, 'deb-systemd-invoke')
        # A first install: the release is current at once (nothing serves
        # yet), checked, and the running instances (none) reloaded.
        calls, _ = self.run_script('postinst', 'configure', '')
        self.assertEqual(self.named(calls, 'systemctl'), [['systemctl', 'daemon-reload']])
        self.assertEqual(self.named(calls, *others), [[check, ''], reload])
        self.assertEqual(os.readlink(self.path('var/lib/tessel/current')), f'releases/{VERSION}')
        self.assertEqual((self.served(), self.served('bundle.hashes')), ('new', 'new'))

        # An upgrade whose check refuses: the script fails, the instances
        # keep the release they serve, and nothing is reloaded.
        upgrade = '0.1.0+git301.g0123456789ab-1'
        self.package_files(upgrade, 'newer')
        calls, stderr = self.run_script('postinst', 'configure', VERSION, expect=1, CHECK_STATUS='101')
        self.assertEqual(self.named(calls, *others), [[check, f'--release {upgrade}']])
        self.assertIn(f'the running instances keep serving {VERSION} and its site; fix the settings, then run: '
                      'dpkg --configure tessel', stderr)
        self.assertEqual((self.served(), self.served('bundle.hashes')), ('new', 'new'))
        # The next try (dpkg --configure tessel) passes: current, previous,
        # the reload.
        calls, _ = self.run_script('postinst', 'configure', VERSION)
        self.assertEqual(self.named(calls, *others), [[check, f'--release {upgrade}'], reload])
        self.assertEqual((self.served(), self.served('bundle.hashes')), ('newer', 'newer'))
        self.assertEqual(os.readlink(self.path('var/lib/tessel/previous')), f'releases/{VERSION}')

        # A refused reload fails the script too, and every release stays;
        # once the reload passes, the release before the previous one goes.
        third = '0.1.0+git302.g0123456789ab-1'
        self.package_files(third, 'third')
        _, stderr = self.run_script('postinst', 'configure', upgrade, expect=1, RELOAD_STATUS='1')
        self.assertIn('an instance refused the reload onto tessel', stderr)
        releases = self.path('var/lib/tessel/releases')
        self.assertEqual(sorted(os.listdir(releases)), [VERSION, upgrade, third])
        self.run_script('postinst', 'configure', upgrade)
        self.assertEqual(sorted(os.listdir(releases)), [upgrade, third])

    def test_without_systemd_nothing_is_started_or_stopped(self):
        os.rmdir(self.path('run/systemd/system'))
        for script, arguments in (('postinst', ('configure', '')), ('prerm', ('remove',)),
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
        self.touch('etc/tessel/nginx-https.conf')
        self.touch('var/lib/tessel/releases/0.1.0-1/site/website.css')
        os.makedirs(self.path('var/www/acme/.well-known/acme-challenge'))
        os.makedirs(self.path('etc/systemd/system/multi-user.target.wants'))
        wants = self.path('etc/systemd/system/multi-user.target.wants')
        os.symlink('/lib/systemd/system/tessel@.service', os.path.join(wants, 'tessel@127.0.0.1:3000.service'))
        os.symlink('/lib/systemd/system/other.service', os.path.join(wants, 'other.service'))
        calls, _ = self.run_script('postrm', 'remove')
        self.assertTrue(os.path.exists(self.path('etc/tessel/hash.txt')))
        self.assertEqual(self.named(calls, 'systemctl'), [['systemctl', 'daemon-reload']])

        self.run_script('postrm', 'purge')
        for gone in ('etc/tessel', 'var/www', 'var/lib/tessel', os.path.join(wants, 'tessel@127.0.0.1:3000.service')):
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
