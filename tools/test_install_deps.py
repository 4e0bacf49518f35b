#!/usr/bin/env python3
"""Tests of install-deps.sh against fake dpkg-query, apt-get and clang.

The fakes keep the installed packages in one file: apt-get install adds to
it, dpkg-query answers from it, and clang exists once "clang" is in it."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'install-deps.sh')
BASH = shutil.which('bash')

FAKES = {
    'dpkg-query': '#!/bin/sh\n'
                  'for p; do :; done\n'
                  'grep -qx "$p" "$STATE" && printf "install ok installed" || exit 1\n',
    # While another install holds the lock (on the calls whose numbers, from 1,
    # are in $LOCKED_CALLS, or on every call with "all"), it fails as apt-get does.
    'apt-get': '#!/bin/sh\n'
               'echo "$*" >>"$APT_LOG"\n'
               'n=$(grep -c . "$APT_LOG")\n'
               'if [ "$LOCKED_CALLS" = all ] || echo " $LOCKED_CALLS " | grep -q " $n "; then\n'
               '  echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by'
               ' process 4242 (apt-get)" >&2\n'
               '  exit 100\n'
               'fi\n'
               'if [ "$1" = install ]; then\n'
               '  for p; do case $p in -*|install) ;; *) echo "$p" >>"$STATE" ;; esac; done\n'
               'fi\n',
    'clang': '#!/bin/sh\n'
             'grep -qx clang "$STATE" || exit 127\n'
             'echo "$CLANG_VERSION"\n',
    'id': '#!/bin/sh\necho 0\n',
}
TOOLS = ['cut', 'grep', 'fold', 'sed', 'cat', 'mktemp', 'rm', 'sleep']



def listed_packages():
    """The script's package list (everything but the clang runtime, which
    depends on clang's version)."""
    with open(SCRIPT, encoding='utf-8') as file:
        text = file.read()
    body = re.search(r'^packages=\((.*?)^\)', text, re.S | re.M).group(1)
    return [word for line in body.splitlines() for word in line.split('#')[0].split()]


BASE = listed_packages()


def run(installed, env=None, apt=True, clang='16.0.6'):
    """(exit status, stdout, stderr, apt-get calls) of one run on a fake system."""
    with tempfile.TemporaryDirectory() as directory:
        bin_dir = os.path.join(directory, 'bin')
        os.mkdir(bin_dir)
        for tool in TOOLS:
            os.symlink(shutil.which(tool), os.path.join(bin_dir, tool))
        for name, text in FAKES.items():
            if not apt and name in ('dpkg-query', 'apt-get'):
                continue
            path = os.path.join(bin_dir, name)
            with open(path, 'w', encoding='utf-8') as file:
                file.write(text)
            os.chmod(path, 0o755)
        state = os.path.join(directory, 'installed')
        log = os.path.join(directory, 'apt.log')
        with open(state, 'w', encoding='utf-8') as file:
            file.write(''.join(p + '\n' for p in installed))
        open(log, 'w', encoding='utf-8').close()
        result = subprocess.run(
            [BASH, SCRIPT], capture_output=True, text=True, stdin=subprocess.DEVNULL,
            env={'PATH': bin_dir, 'STATE': state, 'APT_LOG': log, 'CLANG_VERSION': clang,
                 **(env or {})})
        with open(log, encoding='utf-8') as file:
            calls = file.read().splitlines()
    return result.returncode, result.stdout, result.stderr, calls


class InstallDeps(unittest.TestCase):
    def test_what_it_installs(self):
        # (case, installed before, clang's version, the apt-get calls)
        install = 'install -y -q --no-install-recommends '
        cases = [
            ('all there', BASE + ['libclang-rt-16-dev'], '16.0.6', []),
            ('the runtime of the installed clang, not another one',
             BASE + ['libclang-rt-14-dev'], '16.0.6',
             ['update -q', install + 'libclang-rt-16-dev']),
            ('a missing tool and the runtime in one go', [p for p in BASE if p != 'cppcheck'],
             '19.1.7', ['update -q', install + 'cppcheck libclang-rt-19-dev']),
            ('clang first, then its runtime; one update', [p for p in BASE if p != 'clang'],
             '19.1.7', ['update -q', install + 'clang', install + 'libclang-rt-19-dev']),
        ]
        for name, installed, version, calls in cases:
            with self.subTest(name):
                status, _, err, made = run(installed, clang=version)
                self.assertEqual(status, 0, err)
                self.assertEqual(made, calls)

    def test_another_install_holding_the_lock(self):
        # (case, apt-get calls refused for the lock, wait limit, exit status,
        #  the apt-get calls, what stderr says)
        install = 'install -y -q --no-install-recommends cppcheck'
        waiting = 'another package install is running'
        gave_up = 'still holds the package manager\'s lock after 1 s'
        cases = [
            ('no other install', '', '30', 0, ['update -q', install], []),
            ('waits, then installs', '1 2', '30', 0,
             ['update -q'] * 3 + [install], [waiting]),
            ('the lock taken again between update and install', '2', '30', 0,
             ['update -q', install, install], [waiting]),
            ('gives up at the limit and says why', 'all', '1', 100,
             ['update -q'] * 2, [waiting, gave_up]),
        ]
        missing = [p for p in BASE if p != 'cppcheck'] + ['libclang-rt-16-dev']
        for name, locked, limit, expected, calls, said in cases:
            with self.subTest(name):
                status, _, err, made = run(missing, env={'LOCKED_CALLS': locked,
                                                         'ADCSTREAM_DEPS_WAIT': limit})
                self.assertEqual(status, expected, err)
                self.assertEqual(made, calls)
                for text in said:
                    self.assertIn(text, err)
                self.assertEqual(err.count(waiting), 1 if said else 0, err)

    def test_a_wait_limit_that_is_no_number_is_refused(self):
        status, _, err, calls = run([], env={'ADCSTREAM_DEPS_WAIT': '5m'})
        self.assertEqual((status, calls), (2, []))
        self.assertIn('ADCSTREAM_DEPS_WAIT', err)

    def test_skipped_with_adcstream_no_deps(self):
        self.assertEqual(run([], env={'ADCSTREAM_NO_DEPS': '1'}), (0, '', '', []))

    def test_without_apt_names_the_packages_and_stops(self):
        status, out, err, calls = run([], apt=False)
        self.assertEqual((status, out, calls), (1, '', []))
        self.assertIn('ADCSTREAM_NO_DEPS=1', err)
        for package in BASE + ['libclang-rt-N-dev']:
            self.assertIn(package, err.split())


if __name__ == '__main__':
    unittest.main()
