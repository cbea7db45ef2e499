#!/usr/bin/env python3
"""The Debian package and the installed systemd unit.

  package_test.py package   builds the package with CPack from the build
                            tree and checks its version (from git: a later
                            commit sorts higher), changelog, manual pages
                            and lintian's verdict; unpacks it into a scratch
                            root, runs the unpacked server against the
                            unpacked settings and site on a free loopback
                            port and gets the home page and the hashed
                            bundle files it names.
  package_test.py unit      installs the server component as the package
                            lays it out (prefix /usr, into a scratch root)
                            and checks the unit with systemd-analyze:
                            verify clean, exposure at most 2.0. Exits 77
                            (skipped) where systemd-analyze is missing.

Environment: TESSEL_BUILD_DIR, TESSEL_CPACK, TESSEL_CMAKE.
"""
import glob
import gzip
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from deploy_support import free_port, manual_entries, markdown_table, stop, wait_answering  # noqa: E402

BUILD = os.environ.get('TESSEL_BUILD_DIR', '')
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The version every package had before versions came from git.
FIRST_PACKAGE = '0.1.0'
PROJECT_VERSION = '0.1.0'

CPACK = os.environ.get('TESSEL_CPACK', 'cpack')
CMAKE = os.environ.get('TESSEL_CMAKE', 'cmake')
MOST_EXPOSURE = 2.0
SKIPPED = 77
# The manual pages' sections written from a table of the docs: the page, its
# section, the document and the line the table follows.
MANUAL_TABLES = [
    ('man1/tessel.1.gz', 'SETTINGS', 'README.md', '## Settings'),
    ('man1/tessel.1.gz', 'EXIT STATUS', 'docs/operating.md', '## Exit statuses'),
    ('man1/tessel-check.1.gz', 'EXIT STATUS', 'docs/operating.md', '`tessel-check`, built beside tessel'),
]


def run(*command, **options):
    return subprocess.run(command, check=True, capture_output=True, text=True, timeout=120, **options)


def sorts_higher(a, b):
    return subprocess.run(['dpkg', '--compare-versions', a, 'gt', b], timeout=10).returncode == 0


def package_version(source):
    """What cmake/TesselVersion.cmake makes of the tree at source."""
    with tempfile.TemporaryDirectory() as scratch:
        script = os.path.join(scratch, 'version.cmake')
        with open(script, 'w') as f:
            f.write(f'include("{SOURCE}/cmake/TesselVersion.cmake")\n'
                    f'tessel_package_version("{source}" "{PROJECT_VERSION}" version)\n'
                    'message("${version}")\n')
        return run(CMAKE, '-P', script).stderr.strip()


def git(tree, *arguments):
    return run('git', '-C', tree, '-c', 'user.name=test', '-c', 'user.email=test@example.net',
               *arguments).stdout.strip()


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix='tessel-package-')
        out = os.path.join(cls.scratch, 'out')
        run(CPACK, '--config', os.path.join(BUILD, 'CPackConfig.cmake'), '-B', out)
        packages = glob.glob(os.path.join(out, 'tessel_*.deb'))
        if len(packages) != 1:
            raise AssertionError(f'expected one package, found {packages}')
        cls.deb = packages[0]
        cls.root = os.path.join(cls.scratch, 'root')
        run('dpkg-deb', '-x', cls.deb, cls.root)
        cls.control = os.path.join(cls.scratch, 'control')
        run('dpkg-deb', '-e', cls.deb, cls.control)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_control_names_libraries_conffiles_and_maintainer_scripts(self):
        fields = run('dpkg-deb', '-f', self.deb, 'Depends').stdout
        # Found by dpkg-shlibdeps from the executable, not listed by hand.
        for library in ('libtomlplusplus3', 'libre2-', 'libstdc++6', 'adduser'):
            self.assertIn(library, fields)
        with open(os.path.join(self.control, 'conffiles')) as f:
            conffiles = f.read().split()
        self.assertEqual(conffiles, ['/etc/tessel/tessel.toml'])
        for path in conffiles:
            self.assertTrue(os.path.isfile(self.root + path), path)
        for script in ('postinst', 'prerm', 'postrm'):
            path = os.path.join(self.control, script)
            self.assertTrue(os.access(path, os.X_OK), script)
            run('sh', '-n', path)
        with open(os.path.join(self.control, 'postinst')) as f:
            self.assertRegex(f.read(), r'adduser --system --group .*tessel')

    def test_version_names_the_commit_and_upgrades_the_first_package(self):
        version = run('dpkg-deb', '-f', self.deb, 'Version').stdout.strip()
        self.assertTrue(sorts_higher(version, FIRST_PACKAGE), version)
        if os.path.exists(os.path.join(SOURCE, '.git')):
            count, commit = git(SOURCE, 'rev-list', '--count', 'HEAD'), git(SOURCE, 'rev-parse', 'HEAD')
            dirty = r'\.dirty\d{8}T\d{6}Z' if git(SOURCE, 'status', '--porcelain') else ''
            self.assertRegex(version, rf'^{re.escape(PROJECT_VERSION)}\+git{count}\.g{commit[:12]}{dirty}-1$')
        # The changelog's newest entry is this version.
        changelog = os.path.join(self.scratch, 'changelog')
        with gzip.open(os.path.join(self.root, 'usr/share/doc/tessel/changelog.Debian.gz'), 'rb') as f, \
                open(changelog, 'wb') as out:
            out.write(f.read())
        self.assertEqual(run('dpkg-parsechangelog', '-l', changelog, '-S', 'Version').stdout.strip(), version)

    def test_every_program_has_a_manual_page(self):
        programs = [(os.path.basename(d), name) for d in ('usr/bin', 'usr/sbin')
                    for name in os.listdir(os.path.join(self.root, d))]
        self.assertIn(('bin', 'tessel'), programs)
        for directory, name in programs:
            with self.subTest(program=name):
                section = '8' if directory == 'sbin' else '1'
                page = os.path.join(self.root, f'usr/share/man/man{section}/{name}.{section}.gz')
                self.assertTrue(os.path.isfile(page), page)
                if shutil.which('man'):
                    shown = run('man', '--warnings', '-l', page, env=dict(os.environ, MANWIDTH='80'))
                    self.assertEqual(shown.stderr, '')
                    self.assertIn('NAME', shown.stdout)

    @unittest.skipIf(shutil.which('man') is None, 'man is missing')
    def test_manual_tables_have_an_entry_per_row_of_the_packaged_docs(self):
        docs = os.path.join(self.root, 'usr/share/doc/tessel')
        for page, section, document, marker in MANUAL_TABLES:
            with self.subTest(page=page, section=section):
                rows = markdown_table(os.path.join(docs, document), marker)
                self.assertGreater(len(rows), 1)
                # One line per paragraph, no hyphens added, single spaces.
                shown = run('man', '--nh', '--nj', '-l', os.path.join(self.root, 'usr/share/man', page),
                            env=dict(os.environ, MANWIDTH='4000')).stdout
                entries = manual_entries(shown, section)
                self.assertEqual([tag for tag, _ in entries], [row[0] for row in rows])
                for (_, text), row in zip(entries, rows):
                    for cell in row[1:]:
                        # A cell that opens a sentence begins in upper case.
                        self.assertRegex(text, '(?i:' + re.escape(cell[:1]) + ')' + re.escape(cell[1:]))

    def test_lintian_finds_no_error_or_warning(self):
        if shutil.which('lintian') is None:
            self.skipTest('lintian is missing (scripts/install-deps deploy)')
        result = subprocess.run(['lintian', '--tag-display-limit', '0', self.deb], capture_output=True,
                                text=True, timeout=120)
        tags = [line for line in result.stdout.splitlines() if re.match(r'[EW]: ', line)]
        self.assertEqual(tags, [], result.stdout)

    def test_unpacked_server_serves_the_unpacked_site(self):
        port = free_port()
        settings_dir = os.path.join(self.root, 'etc', 'tessel')
        site = os.path.join(self.root, 'usr', 'share', 'tessel', 'site')
        # The installed settings are read as they are; only the paths that
        # point into / are redirected into the scratch root.
        env = {'PATH': os.environ.get('PATH', ''), 'TESSEL_SITE_ROOT': site,
               'TESSEL_HASH_FILE': os.path.join(self.root, 'usr', 'share', 'tessel', 'bundle.hashes'),
               'TESSEL_SITE_ADDR': f'127.0.0.1:{port}', 'TESSEL_ENV': 'PROD'}
        server = subprocess.Popen([os.path.join(self.root, 'usr', 'bin', 'tessel')], cwd=settings_dir,
                                  env=env, stdout=subprocess.DEVNULL)
        try:
            wait_answering(port, server)
            with urllib.request.urlopen(f'http://127.0.0.1:{port}/', timeout=5) as answer:
                self.assertEqual(answer.status, 200)
                page = answer.read()
            self.assertTrue(page.startswith(b'<!DOCTYPE html>'))
            # The page names the hashed copies made when packaging; each is
            # the bundle file it copies.
            hashed = sorted(set(re.findall(rb'/pkg/(tessel\.[0-9a-f]{16}\.(?:js|wasm|css))', page)))
            self.assertEqual(sorted(name.rsplit(b'.', 1)[1] for name in hashed), [b'css', b'js', b'wasm'])
            for name in hashed:
                with urllib.request.urlopen(f'http://127.0.0.1:{port}/pkg/{name.decode()}', timeout=5) as answer:
                    kind = name.decode().rsplit('.', 1)[1]
                    with open(os.path.join(site, 'pkg', f'tessel.{kind}'), 'rb') as f:
                        self.assertEqual(answer.read(), f.read())
        finally:
            self.assertEqual(stop(server, signal.SIGTERM), 0)


class Versions(unittest.TestCase):
    """cmake/TesselVersion.cmake on trees made here."""

    def test_later_commits_sort_higher_and_a_tree_without_git_is_valid(self):
        with tempfile.TemporaryDirectory() as scratch:
            tree = os.path.join(scratch, 'tree')
            os.makedirs(tree)
            outside_git = package_version(tree)
            self.assertEqual(outside_git, f'{PROJECT_VERSION}-1')
            git(tree, 'init', '-q')
            versions = []
            # Eleven commits: the count passes from one digit to two.
            for n in range(11):
                git(tree, 'commit', '-q', '--allow-empty', '-m', f'change {n}')
                versions.append(package_version(tree))
                self.assertRegex(versions[-1], rf'^{re.escape(PROJECT_VERSION)}\+git{n + 1}\.g[0-9a-f]{{12}}-1$')
            for earlier, later in zip([FIRST_PACKAGE, outside_git] + versions, versions):
                self.assertTrue(sorts_higher(later, earlier), (later, earlier))
            run('dpkg', '--compare-versions', versions[-1], 'gt', versions[0])

    def test_uncommitted_changes_sort_between_their_commit_and_the_next(self):
        with tempfile.TemporaryDirectory() as scratch:
            tree = os.path.join(scratch, 'tree')
            os.makedirs(tree)
            git(tree, 'init', '-q')
            with open(os.path.join(tree, 'page.txt'), 'w') as f:
                f.write('first\n')
            git(tree, 'add', 'page.txt')
            git(tree, 'commit', '-q', '-m', 'first')
            clean = package_version(tree)
            dirty = []
            # A change, a later one, a new file, then a deletion: each its own
            # time (modification times set an hour apart), each sorting higher.
            for n, change in enumerate(('edit', 'edit', 'new', 'delete')):
                if change == 'edit':
                    with open(os.path.join(tree, 'page.txt'), 'a') as f:
                        f.write(f'change {n}\n')
                    path = os.path.join(tree, 'page.txt')
                elif change == 'new':
                    path = os.path.join(tree, 'new.txt')
                    with open(path, 'w') as f:
                        f.write('new\n')
                else:
                    os.remove(os.path.join(tree, 'page.txt'))
                    path = tree
                moment = 1_900_000_000 + 3600 * n
                os.utime(path, (moment, moment))
                dirty.append(package_version(tree))
                self.assertRegex(dirty[-1], rf'^{re.escape(clean[:-2])}\.dirty\d{{8}}T\d{{6}}Z-1$')
                # The same tree gives the same version each time.
                self.assertEqual(package_version(tree), dirty[-1])
            git(tree, 'add', '-A')
            git(tree, 'commit', '-q', '-m', 'second')
            following = package_version(tree)
            for earlier, later in zip([clean] + dirty, dirty + [following]):
                self.assertTrue(sorts_higher(later, earlier), (later, earlier))


def installed_in(root, unit):
    """The unit's Exec lines pointed at the programs installed under root."""
    def into_root(match):
        path = match.group(2)
        return f'{match.group(1)}={root}{path}' if os.path.exists(root + path) else match.group(0)
    return re.sub(r'^(ExecStart(?:Pre)?|ExecReload)=(\S+)', into_root, unit, flags=re.M)


def hermetic_unit_path(directory):
    """systemd-analyze's environment with `directory` first on the unit path
    (the trailing colon keeps the system's targets after it)."""
    return dict(os.environ, SYSTEMD_UNIT_PATH=directory + ':')


class Unit(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix='tessel-unit-')
        root = os.path.join(cls.scratch, 'root')
        run(CMAKE, '--install', BUILD, '--prefix', '/usr', '--component', 'server',
            env=dict(os.environ, DESTDIR=root))
        units = os.path.join(root, 'lib', 'systemd', 'system')
        with open(os.path.join(units, 'tessel@.service')) as f:
            cls.text = f.read()
        # verify checks that each Exec line names an executable: the package's
        # own in the scratch root (/bin/kill is the system's). The unit file
        # keeps its name, which makes it a template.
        cls.unit = os.path.join(cls.scratch, 'tessel@.service')
        with open(cls.unit, 'w') as f:
            f.write(installed_in(root, cls.text))
        # For verify, an instance with its socket (a template's placeholder
        # instance is no address), found first on a unit path of their own, so
        # that units installed on this machine are never read.
        cls.unit_path = os.path.join(cls.scratch, 'units')
        os.makedirs(cls.unit_path)
        shutil.copyfile(cls.unit, os.path.join(cls.unit_path, 'tessel@3000.service'))
        shutil.copyfile(os.path.join(units, 'tessel@.socket'), os.path.join(cls.unit_path, 'tessel@3000.socket'))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_verify_is_clean(self):
        result = subprocess.run(['systemd-analyze', 'verify', *(os.path.join(self.unit_path, f'tessel@3000.{kind}')
                                                                for kind in ('service', 'socket'))],
                                env=hermetic_unit_path(self.unit_path), capture_output=True, text=True, timeout=60)
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ''))

    def test_exposure_is_low(self):
        result = run('systemd-analyze', 'security', '--offline=true', '--no-pager', self.unit)
        score = re.search(r'Overall exposure level for \S+: (\d+\.\d+)', result.stdout)
        self.assertIsNotNone(score, result.stdout)
        print(f'\nexposure: {score.group(1)}')
        self.assertLessEqual(float(score.group(1)), MOST_EXPOSURE, result.stdout)

    def test_restarted_after_any_death_but_a_settings_error(self):
        # on-failure would not restart after SIGHUP, which systemd counts as clean.
        self.assertRegex(self.text, r'(?m)^Restart=always$')
        self.assertRegex(self.text, r'(?m)^RestartPreventExitStatus=101$')
        self.assertRegex(self.text, r'(?m)^Environment=TESSEL_SITE_ADDR=%I$')


if __name__ == '__main__':
    mode = sys.argv.pop(1) if len(sys.argv) > 1 else 'package'
    if mode == 'unit' and shutil.which('systemd-analyze') is None:
        print('systemd-analyze is missing: unit checks skipped')
        sys.exit(SKIPPED)
    loader = unittest.defaultTestLoader
    suite = (unittest.TestSuite([loader.loadTestsFromTestCase(Package), loader.loadTestsFromTestCase(Versions)])
             if mode == 'package' else loader.loadTestsFromTestCase(Unit))
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
