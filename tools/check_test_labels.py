#!/usr/bin/env python3
"""Every CTest test of a build carries exactly one known label and a timeout.

    check_test_labels.py CTEST BUILD_DIR LABEL...

Tests registered without adcstream_test (cmake/Tests.cmake) would fall out
of the label filters of the presets, or run without a limit. Exit status 0
when all are labelled, 1 naming the ones that are not, 2 when ctest cannot
list the tests.
"""

import json
import subprocess
import sys


def problems(tests, labels):
    """(test name, what is wrong) for each test that lacks a label or a timeout."""
    found = []
    for test in tests:
        properties = {p['name']: p['value'] for p in test.get('properties', [])}
        given = properties.get('LABELS', [])
        if len(given) != 1 or given[0] not in labels:
            found.append((test['name'], 'labels %s, not one of %s' % (given, ' '.join(labels))))
        if not properties.get('TIMEOUT'):
            found.append((test['name'], 'no timeout'))
    return found


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    ctest, build, labels = argv[0], argv[1], argv[2:]
    listing = subprocess.run([ctest, '--test-dir', build, '--show-only=json-v1'],
                             capture_output=True, text=True)
    if listing.returncode != 0:
        print('check_test_labels: ctest: %s' % listing.stderr.strip(), file=sys.stderr)
        return 2
    tests = json.loads(listing.stdout).get('tests', [])
    found = problems(tests, labels)
    for name, what in found:
        print('%s: %s (register it with adcstream_test)' % (name, what))
    print('check_test_labels: %d tests, %d without one label and a timeout'
          % (len(tests), len({name for name, _ in found})))
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
