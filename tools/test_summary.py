#!/usr/bin/env python3
"""One closing line for several CTest runs, from their JUnit reports.

    test_summary.py REPORT.xml...

Prints "tests: N passed, N failed" (", N skipped" when some were); exit
status 1 when a test failed or a report is missing or unreadable."""

import sys
import xml.etree.ElementTree as ElementTree


def main(paths):
    passed = failed = skipped = 0
    for path in paths:
        try:
            suite = ElementTree.parse(path).getroot()
        except (OSError, ElementTree.ParseError) as error:
            print('tests: cannot read %s: %s' % (path, error), file=sys.stderr)
            return 1
        count = int(suite.get('tests', 0))
        failures = int(suite.get('failures', 0))
        skips = int(suite.get('skipped', 0)) + int(suite.get('disabled', 0))
        passed += count - failures - skips
        failed += failures
        skipped += skips
    line = 'tests: %d passed, %d failed' % (passed, failed)
    print(line + (', %d skipped' % skipped if skipped else ''))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
