#!/usr/bin/env python3
"""Tests of fuzz-rate.sh against a fake libFuzzer program.

The fake stands where the script looks for the board fuzzer in a build
directory of its own. Each call takes the next rate from a queue file, adds
an input to the corpus it was given (as a fuzzer grows its corpus), notes
how many inputs it found there and the CPUs it may run on, and prints the
statistics lines libFuzzer prints."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

TOOLS = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(TOOLS, 'fuzz-rate.sh')
SEEDS = len(os.listdir(os.path.join(TOOLS, '..', 'tests', 'fuzz', 'corpus', 'fuzz_board')))

FAKE = '''#!/bin/bash
corpus=${@: -1}
rate=$(head -n 1 "$RATES")
sed -i 1d "$RATES"
[ "$rate" = fail ] && { echo "==1== ERROR: libFuzzer: deadly signal"; exit 1; }
echo "$(ls "$corpus" | wc -l) $(grep Cpus_allowed_list /proc/self/status | cut -f2)" >>"$CALLS"
touch "$corpus/grown-$RANDOM-$RANDOM"
echo "stat::number_of_executed_units: $((rate * 2))"
echo "stat::average_exec_per_sec:     $rate"
'''


class FuzzRate(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        fuzz = os.path.join(self.dir, 'tests', 'fuzz')
        os.makedirs(fuzz)
        program = os.path.join(fuzz, 'fuzz_board')
        with open(program, 'w') as out:
            out.write(FAKE)
        os.chmod(program, 0o755)
        self.rates = os.path.join(self.dir, 'rates')
        self.calls = os.path.join(self.dir, 'calls')

    def run_script(self, rates, *args):
        with open(self.rates, 'w') as out:
            out.write(''.join(f'{rate}\n' for rate in rates))
        env = dict(os.environ, RATES=self.rates, CALLS=self.calls)
        return subprocess.run([SCRIPT, self.dir, '2', 'fuzz_board', *map(str, args)],
                              env=env, capture_output=True, text=True)

    def calls_made(self):
        with open(self.calls) as calls:
            return [line.split() for line in calls]

    def test_median_of_each_figure(self):
        # Runs alternate: seeds, grown corpus, seeds, grown corpus, ...
        cases = [
            # from the seeds, on the grown corpus, the medians printed
            ([900, 1000, 20000], [7, 30, 100], 1000, 30),  # by value, not as text
            ([4, 1, 3, 2], [40, 10, 30, 20], 2, 20),        # an even count: the lower middle
            ([8000], [6000], None, None),                   # one run: no median line
        ]
        for seeds, grown, seeds_median, grown_median in cases:
            with self.subTest(seeds=seeds):
                rates = [rate for pair in zip(seeds, grown) for rate in pair]
                result = self.run_script(rates, len(seeds))
                self.assertEqual(result.returncode, 0, result.stderr)
                lines = result.stdout.splitlines()
                found = [int(re.search(r': (\d+) executions', line).group(1))
                         for line in lines if 'median' not in line]
                self.assertEqual(found, rates)
                medians = [line for line in lines if 'median' in line]
                if seeds_median is None:
                    self.assertEqual(medians, [])
                else:
                    self.assertEqual(medians, [
                        f'fuzz-rate: fuzz_board: median of {len(seeds)} runs: {seeds_median} '
                        f'executions a second from the seeds, {grown_median} on the grown corpus'])

    def test_each_run_starts_from_the_seeds_and_goes_on_with_what_it_grew(self):
        result = self.run_script([5, 6, 7, 8, 9, 10], 3)
        self.assertEqual(result.returncode, 0, result.stderr)
        inputs = [int(call[0]) for call in self.calls_made()]
        self.assertEqual(inputs, [SEEDS, SEEDS + 1] * 3)
        self.assertIn(f'from its {SEEDS} seeds (run 3 of 3)', result.stdout)
        self.assertIn(f'on the {SEEDS + 1} inputs that run grew (run 3 of 3)', result.stdout)

    def test_every_run_pinned_to_the_core(self):
        core = sorted(os.sched_getaffinity(0))[-1]
        result = self.run_script([5, 6, 7, 8], 2, core)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual([call[1] for call in self.calls_made()], [str(core)] * 4)
        self.assertIn(f'median of 2 runs on CPU {core}:', result.stdout)

    def test_refusals(self):
        cases = [
            # arguments after the fuzzer's name, what stderr says
            ((0,), "RUNS must be a whole number above 0, not '0'"),
            (('two',), "RUNS must be a whole number above 0, not 'two'"),
            ((2, 'x'), "CORE must be a CPU number, not 'x'"),
            ((2, 100000), 'cannot run on CPU 100000'),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = self.run_script([5, 6, 7, 8], *args)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(self.calls))

    def test_a_failed_run_fails_the_measurement(self):
        result = self.run_script([5, 6, 'fail', 8], 2)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn('fuzz_board failed', result.stderr)
        self.assertNotIn('median', result.stdout)


if __name__ == '__main__':
    unittest.main()
