#!/usr/bin/env python3
"""Tests of stack_bound.py on small synthetic call graphs and disassemblies."""

import io
import os
import shutil
import sys
import tempfile
import unittest
from contextlib import redirect_stderr, redirect_stdout
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack_bound  # noqa: E402


def callgraph(source, frames, indirect=()):
    """A .ci file's text: frames maps function -> 'N bytes (qualifier)';
    indirect lists the functions that call through a pointer, each either a
    name or a (name, call site) pair."""
    lines = ['graph: { title: "%s"' % source]
    for name, frame in frames.items():
        lines.append('node: { title: "%s" label: "void %s()\\n%s:1:6\\n%s" }'
                     % (name, name, source, frame))
    for entry in indirect:
        name, site = entry if isinstance(entry, tuple) else (entry, 'x')
        lines.append('edge: { sourcename: "%s" targetname: "__indirect_call" label: "%s" }'
                     % (name, site))
    return '\n'.join(lines + ['}'])


# Function start addresses of the synthetic image.
FUNCTIONS = {0x100: 'Reset', 0x200: 'main', 0x300: 'print', 0x400: 'put', 0x500: 'other'}


def disassembly(bodies):
    """objdump -d text: bodies maps function -> instruction lines."""
    address = {name: start for start, name in FUNCTIONS.items()}
    out = []
    for name, instructions in bodies.items():
        start = address[name]
        out.append('%08x <%s>:' % (start, name))
        for n, instruction in enumerate(instructions):
            out.append(' %x:\t%s' % (start + 2 * n, instruction))
    return '\n'.join(out)


FRAMES = {'Reset': '0 bytes (static)', 'main': '24 bytes (static)',
          'print': '40 bytes (dynamic,bounded)', 'put': '8 bytes (static)',
          'other': '100 bytes (static)'}
CHAIN = {'Reset': ['b.w\t200 <main>'],
         'main': ['bl\t300 <print>', 'bne.n\t204 <main+0x4>', 'bl\t500 <other>'],
         'print': ['bl\t400 <put>', 'add\tr2, pc, #4', 'ldr.w\tpc, [r2, r3, lsl #2]'],
         'put': ['bx\tlr'],
         'other': ['pop\t{r4, pc}']}


def run(frames, bodies, indirect=(), source='app.cpp', rom=('driverlib.cpp',)):
    graph = stack_bound.parse_callgraph_info(callgraph(source, frames, indirect))
    code = stack_bound.parse_disassembly(disassembly(bodies), FUNCTIONS)
    return stack_bound.bound('Reset', graph, code, set(rom))


class Bound(unittest.TestCase):
    def test_deepest_chain(self):
        # (what changes, expected bytes, expected chain)
        cases = [
            ('as given', {}, {}, 124, ['Reset', 'main', 'other']),
            ('print deeper than other', {'print': '95 bytes (dynamic,bounded)'}, {},
             127, ['Reset', 'main', 'print', 'put']),
            ('equal depth shows the longer chain', {'put': '0 bytes (static)',
             'print': '100 bytes (static)'}, {}, 124, ['Reset', 'main', 'print', 'put']),
            ('tail branch to put counted as a call', {}, {'other': ['b.w\t400 <put>']},
             132, ['Reset', 'main', 'other', 'put']),
        ]
        for name, frames, bodies, size, chain in cases:
            with self.subTest(name):
                self.assertEqual(run({**FRAMES, **frames}, {**CHAIN, **bodies}),
                                 (size, chain))

    def test_prologue_larger_than_gccs_frame_counts(self):
        # put's frame is 8 bytes by GCC's figure; (prologue, bytes of the chain
        # through put, with print 40 and main 24 above it).
        cases = [
            ('variadic register save', ['push\t{r0, r1, r2, r3}', 'push\t{r0, r1, r2, lr}'], 96),
            ('smaller prologue keeps GCC\'s figure', ['push\t{r4}'], 72),
            ('pre-indexed store and sub', ['str.w\tlr, [sp, #-4]!', 'sub\tsp, #20'], 88),
            ('vpush and stmdb', ['stmdb\tsp!, {r4, r5, lr}', 'vpush\t{d8-d9}'], 92),
            ('only the leading instructions', ['mov\tr0, r1', 'push\t{r0-r7}', 'sub\tsp, #64'], 72),
        ]
        for name, prologue, size in cases:
            with self.subTest(name):
                frames = {**FRAMES, 'other': '0 bytes (static)'}
                bodies = {**CHAIN, 'put': prologue + ['bx\tlr']}
                self.assertEqual(run(frames, bodies), (size, ['Reset', 'main', 'print', 'put']))

    def test_rom_calls_count_zero_only_from_rom_sources(self):
        bodies = {**CHAIN, 'put': ['ldr\tr3, [r3, #0]', 'bx\tr3']}
        self.assertEqual(run(FRAMES, bodies, source='driverlib.cpp')[0], 124)
        with self.assertRaisesRegex(stack_bound.BoundError, 'put calls through a pointer'):
            run(FRAMES, bodies)
        with self.assertRaisesRegex(stack_bound.BoundError, 'put calls through a pointer'):
            run(FRAMES, CHAIN, indirect=['put'])

    def test_rom_calls_inlined_from_a_rom_header_count_zero(self):
        # put makes ROM calls inlined from the driver header, maybe beside one
        # through a pointer of its own: (call sites, bound or None for refused).
        bodies = {**CHAIN, 'put': ['ldr\tr3, [r3, #92]', 'blx\tr3', 'bx\tlr']}
        rom = ('driverlib.h',)
        cases = [
            ('all in the header', ['/src/driverlib.h:42:1', '/src/driverlib.h:51:1'], 124),
            ('one of its own', ['/src/driverlib.h:42:1', '/src/app.cpp:9:5'], None),
            ('none recorded by GCC', [], None),
        ]
        for name, sites, expected in cases:
            with self.subTest(name):
                indirect = [('put', site) for site in sites]
                if expected is None:
                    with self.assertRaisesRegex(stack_bound.BoundError,
                                                'put calls through a pointer'):
                        run(FRAMES, bodies, indirect=indirect, rom=rom)
                else:
                    self.assertEqual(run(FRAMES, bodies, indirect=indirect, rom=rom)[0],
                                     expected)

    def test_unboundable(self):
        cases = [
            ('recursion', FRAMES, {**CHAIN, 'put': ['bl\t300 <print>']},
             'recursion: print > put > print'),
            ('self recursion', FRAMES, {**CHAIN, 'other': ['bl\t500 <other>']},
             'recursion: other > other'),
            ('dynamic frame', {**FRAMES, 'print': '16 bytes (dynamic)'}, CHAIN,
             'print has a dynamic frame'),
            ('callee without a frame size', {k: v for k, v in FRAMES.items() if k != 'put'},
             CHAIN, 'no stack usage for put'),
            ('branch into another function', FRAMES, {**CHAIN, 'main': ['bl\t404 <put+0x4>']},
             'main branches to 404 <put\\+0x4>'),
            ('indirect call with link', FRAMES, {**CHAIN, 'main': ['blx\tr3']},
             'main calls through a pointer'),
        ]
        for name, frames, bodies, message in cases:
            with self.subTest(name):
                with self.assertRaisesRegex(stack_bound.BoundError, message):
                    run(frames, bodies)

    def test_exit_status_against_the_limit(self):
        with tempfile.TemporaryDirectory() as directory:
            ci = os.path.join(directory, 'app.cpp.ci')
            with open(ci, 'w', encoding='utf-8') as file:
                file.write(callgraph('app.cpp', FRAMES))
            image = (FUNCTIONS, 'Reset', disassembly(CHAIN))
            for limit, status, stream in [(124, 0, 'out'), (123, 1, 'err')]:
                out, err = io.StringIO(), io.StringIO()
                with mock.patch.object(stack_bound, 'read_image', return_value=image), \
                        redirect_stdout(out), redirect_stderr(err):
                    code = stack_bound.main(['--elf', 'x.elf', '--limit', str(limit), ci])
                self.assertEqual(code, status)
                self.assertIn('124 bytes', (out if stream == 'out' else err).getvalue())
            self.assertIn('stack bound: 124 bytes of 123 (Reset > main > other)', out.getvalue())

    def test_limit_defaults_to_the_images_stack(self):
        # (symbol table objdump prints, exit status, what the output says)
        table = 'SYMBOL TABLE:\n%s g       *ABS*\t00000000 __STACK_SIZE\n'
        cases = [
            (table % '0000007c', 0, 'stack bound: 124 bytes of 124'),
            (table % '0000007b', 1, 'needs 124 bytes, more than its 123-byte stack'),
            ('SYMBOL TABLE:\n', 2, 'x.elf has no __STACK_SIZE symbol'),
        ]
        with tempfile.TemporaryDirectory() as directory:
            ci = os.path.join(directory, 'app.cpp.ci')
            with open(ci, 'w', encoding='utf-8') as file:
                file.write(callgraph('app.cpp', FRAMES))
            image = (FUNCTIONS, 'Reset', disassembly(CHAIN))
            for symbols, status, message in cases:
                with self.subTest(status):
                    out, err = io.StringIO(), io.StringIO()
                    with mock.patch.object(stack_bound, 'read_image', return_value=image), \
                            mock.patch.object(stack_bound, '_objdump', return_value=symbols), \
                            redirect_stdout(out), redirect_stderr(err):
                        code = stack_bound.main(['--elf', 'x.elf', ci])
                    self.assertEqual(code, status)
                    self.assertIn(message, out.getvalue() + err.getvalue())

    def test_unusable_input_is_one_line_and_exit_2(self):
        # (case, ELF contents or None for no file, .ci contents or None, --objdump,
        #  what the line says); 1 is the status for "over the limit", so not this.
        objdump = shutil.which('arm-none-eabi-objdump')
        ci = callgraph('app.cpp', FRAMES)
        cases = [
            ('no image', None, ci, objdump, r'cannot read \S*x\.elf: No such file'),
            ('empty image', b'', ci, objdump, r'\S*x\.elf is empty'),
            ('no call-graph file', b'ELF', None, objdump, r'cannot read \S*app\.cpp\.ci'),
            ('empty call-graph file', b'ELF', ' \n', objdump, r'\S*app\.cpp\.ci is empty'),
            ('no objdump', b'ELF', ci, '/nonexistent/objdump', r'cannot run /nonexistent/objdump'),
        ]
        if objdump:
            cases.append(('not an image', b'ELF', ci, objdump, r'.*x\.elf: file format not recognized'))
        for name, elf, graph, tool, message in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as directory:
                image = os.path.join(directory, 'x.elf')
                if elf is not None:
                    with open(image, 'wb') as file:
                        file.write(elf)
                ci_path = os.path.join(directory, 'app.cpp.ci')
                if graph is not None:
                    with open(ci_path, 'w', encoding='utf-8') as file:
                        file.write(graph)
                out, err = io.StringIO(), io.StringIO()
                with redirect_stdout(out), redirect_stderr(err):
                    code = stack_bound.main(['--elf', image, '--limit', '256',
                                             '--objdump', tool or 'objdump', ci_path])
                self.assertEqual(code, 2)
                self.assertEqual(out.getvalue(), '')
                lines = err.getvalue().splitlines()
                self.assertEqual(len(lines), 1, err.getvalue())
                self.assertRegex(lines[0], r'^stack bound: x\.elf: ' + message)


if __name__ == '__main__':
    unittest.main()
