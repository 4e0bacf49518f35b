#!/usr/bin/env python3
"""Worst-case stack use of a firmware image, from its call graph.

    stack_bound.py --elf IMAGE.elf [--limit 256] [--rom-source driverlib.h] UNIT.ci...

Frame sizes come from GCC's -fcallgraph-info=su files (one .ci per object:
each function's own frame, static or dynamic, and whether it makes indirect
calls). Calls come from the linked image's disassembly: every bl, blx and
branch to the first instruction of another function, so hand-written branches
(the reset path) and only the code that was linked count. A tail call is
counted like a call, its caller's frame included, which can only overstate.

A function's frame is the larger of GCC's figure and what its prologue (the
leading push, vpush, stmdb sp!, str ..., [sp, #-n]! and sub sp) takes from
the stack: GCC leaves out the registers a variadic function pushes for its
va_list, which its prologue shows.

The bound of a function is its own frame plus the largest bound of what it
calls; the result is the bound of the entry point (or --root). The limit is the
image's own stack, its __STACK_SIZE symbol, unless --limit gives another. It is an
error, and no bound is given, when a reachable function:
  - takes part in recursion,
  - has a dynamic frame whose size GCC could not bound,
  - has no frame size (not compiled with -fcallgraph-info=su),
  - calls through a pointer, unless every such call GCC records sits in a
    --rom-source file (the driver-library header, whose operations are calls
    through the chip's ROM table, inlined where they are called) or the
    function itself is defined in one: the ROM counts 0 here (its own stack
    use is not the image's to bound),
  - branches into the middle of another function or to an address with no
    function.
Exit status: 0 within the limit, 1 over it, 2 when no bound can be given,
with one line that says why: one of the above, or an image or call-graph file
that is missing, empty or unreadable.
"""

import argparse
import os
import re
import subprocess
import sys
from dataclasses import dataclass, field


class BoundError(Exception):
    """No bound can be given."""


@dataclass
class Frame:
    size: int
    qualifier: str              # static, dynamic or "dynamic,bounded"
    source: str                 # file that defines the function
    indirect_sites: list = field(default_factory=list)  # files of its calls through a pointer

    @property
    def indirect(self):
        """GCC saw a call through a pointer."""
        return bool(self.indirect_sites)


@dataclass
class Code:
    """What the disassembly shows of one function."""
    calls: set = field(default_factory=set)   # functions it branches to
    indirect: bool = False                    # blx or bx through a register other than lr
    strays: list = field(default_factory=list)  # branch targets that are no function start
    prologue: int = 0                         # bytes its leading instructions push


_REGISTER_LIST = re.compile(r'\{([^}]*)\}')
_SP_PRE_INDEX = re.compile(r'^\w+, \[sp, #-(\d+)\]!$')
_SP_SUB = re.compile(r'^sp, (?:sp, )?#(\d+)$')


def _register_bytes(operands):
    """Bytes a register list such as {r4, r5, lr} or {d8-d9} occupies."""
    match = _REGISTER_LIST.search(operands)
    if not match:
        return None
    total = 0
    for item in match.group(1).split(','):
        first, _, last = item.strip().partition('-')
        count = int(last[1:]) - int(first[1:]) + 1 if last else 1
        total += count * (8 if first.startswith('d') else 4)
    return total


def prologue_bytes(mnemonic, operands):
    """Stack bytes one prologue instruction takes, or None if it is none."""
    base = mnemonic.split('.')[0]
    if base in ('push', 'vpush') or (base == 'stmdb' and operands.startswith('sp!')):
        return _register_bytes(operands)
    if base == 'str':
        match = _SP_PRE_INDEX.match(operands)
        return int(match.group(1)) if match else None
    if base == 'sub':
        match = _SP_SUB.match(operands)
        return int(match.group(1)) if match else None
    return None


_NODE = re.compile(r'node:\s*\{\s*title:\s*"([^"]*)"\s*label:\s*"([^"]*)"')
_EDGE = re.compile(r'edge:\s*\{\s*sourcename:\s*"([^"]*)"\s*targetname:\s*"([^"]*)"'
                   r'(?:\s*label:\s*"([^"]*)")?')
_FRAME = re.compile(r'(\d+) bytes \(([a-z,]+)\)')


def _symbol(title):
    """The symbol a node title names: GCC writes a file-local function as
    FILE:SYMBOL."""
    return title.rsplit(':', 1)[-1]


def parse_callgraph_info(text):
    """Frames of the functions one .ci file defines (those with a size)."""
    frames = {}
    indirect = {}
    for title, label in _NODE.findall(text):
        title = _symbol(title)
        parts = label.split('\\n')
        match = _FRAME.fullmatch(parts[-1]) if len(parts) >= 3 else None
        if match:
            location = parts[-2].rsplit(':', 2)[0]
            frames[title] = Frame(int(match.group(1)), match.group(2), location)
    for source, target, site in _EDGE.findall(text):
        if target == '__indirect_call':
            indirect.setdefault(_symbol(source), []).append(site.rsplit(':', 2)[0])
    for name, sites in indirect.items():
        if name in frames:
            frames[name].indirect_sites = sites
    return frames


_FUNCTION_START = re.compile(r'^([0-9a-f]+) <([^>]+)>:$')
_INSTRUCTION = re.compile(r'^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$')
_BRANCH = re.compile(r'^b(l|lx)?(eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?(\.[wn])?$')
_TARGET = re.compile(r'^([0-9a-f]+) <([^>+]+)(\+0x[0-9a-f]+)?>')
_REGISTER_JUMP = re.compile(r'^(blx|bx)(\.[wn])?$')


def parse_disassembly(text, functions):
    """Calls of each function in `objdump -d` output; functions maps start
    addresses to names (only function symbols, so data in code is skipped).

    A call or tail call through a pointer is a blx or a bx through a register
    other than lr. Switch tables (ldr pc, tbb, tbh) jump within the function
    and are not calls; GCC's own record of indirect calls covers the rest."""
    code = {}
    current = None
    in_prologue = False
    for line in text.splitlines():
        start = _FUNCTION_START.match(line)
        if start:
            current = functions.get(int(start.group(1), 16))
            if current is not None:
                code.setdefault(current, Code())
                in_prologue = True
            continue
        instruction = _INSTRUCTION.match(line)
        if current is None or not instruction:
            continue
        mnemonic, operands = instruction.group(2), instruction.group(3).strip()
        here = code[current]
        if in_prologue:
            pushed = prologue_bytes(mnemonic, operands.split('@')[0].strip())
            in_prologue = pushed is not None
            here.prologue += pushed or 0
        if _REGISTER_JUMP.match(mnemonic) and not re.match(r'^[0-9a-f]+ <', operands):
            if operands != 'lr':
                here.indirect = True
            continue
        if re.match(r'^pop(\.w)?$', mnemonic) or not _BRANCH.match(mnemonic):
            continue
        target = _TARGET.match(operands)
        if not target:
            continue
        address = int(target.group(1), 16)
        linked = mnemonic.startswith('bl')
        if address in functions and (functions[address] != current or linked):
            # A plain branch to its own start is a loop; with link, recursion.
            here.calls.add(functions[address])
        elif target.group(2) != current:
            here.strays.append(operands)
    return code


def bound(root, frames, code, rom_sources):
    """(bytes, chain) of the deepest call chain from root."""
    memo = {}
    active = []

    def visit(name):
        if name in memo:
            return memo[name]
        if name in active:
            cycle = active[active.index(name):] + [name]
            raise BoundError('recursion: ' + ' > '.join(cycle))
        frame = frames.get(name)
        if frame is None:
            raise BoundError('no stack usage for %s (not compiled with -fcallgraph-info=su)'
                             % name)
        if frame.qualifier == 'dynamic':
            raise BoundError('%s has a dynamic frame of unknown size' % name)
        body = code.get(name, Code())
        if body.strays:
            raise BoundError('%s branches to %s, not the start of a function'
                             % (name, body.strays[0]))
        # Calls through a pointer are ROM calls when the function is defined in
        # a ROM source, or when GCC placed every one of them in a ROM source
        # (the call sites of operations inlined from the driver header).
        rom = os.path.basename(frame.source) in rom_sources or (
            frame.indirect and all(os.path.basename(site) in rom_sources
                                   for site in frame.indirect_sites))
        if (frame.indirect or body.indirect) and not rom:
            raise BoundError('%s calls through a pointer: unknown callee' % name)
        active.append(name)
        # Deepest callee; of equally deep ones the longer chain, to show it.
        deepest = max((visit(callee) for callee in sorted(body.calls)),
                      key=lambda result: (result[0], len(result[1])), default=(0, []))
        active.pop()
        memo[name] = (max(frame.size, body.prologue) + deepest[0], [name] + deepest[1])
        return memo[name]

    return visit(root)


def read_input(path):
    """Text of a file the bound is computed from; BoundError if it is missing or empty."""
    try:
        with open(path, encoding='utf-8') as file:
            text = file.read()
    except (OSError, UnicodeDecodeError) as error:
        raise BoundError('cannot read %s: %s' % (path, getattr(error, 'strerror', None) or error))
    if not text.strip():
        raise BoundError('%s is empty' % path)
    return text


def _objdump(objdump, *args):
    """objdump's output; BoundError with its first complaint if it fails."""
    try:
        result = subprocess.run([objdump, *args], capture_output=True, text=True)
    except OSError as error:
        raise BoundError('cannot run %s: %s' % (objdump, error.strerror))
    if result.returncode != 0:
        complaint = (result.stderr.strip().splitlines() or ['exit status %d' % result.returncode])
        raise BoundError(complaint[0])
    return result.stdout


def read_image(elf, objdump):
    """Function symbols by address, the entry function and the disassembly."""
    try:
        size = os.path.getsize(elf)
    except OSError as error:
        raise BoundError('cannot read %s: %s' % (elf, error.strerror))
    if size == 0:
        raise BoundError('%s is empty' % elf)
    symbols = _objdump(objdump, '-t', elf)
    functions = {}
    for line in symbols.splitlines():
        fields = line.split()
        # address, flags..., section, size, name; function symbols carry 'F'.
        if len(fields) >= 5 and 'F' in fields[1:-3]:
            functions[int(fields[0], 16) & ~1] = fields[-1]
    start = re.search(r'start address 0x([0-9a-f]+)', _objdump(objdump, '-f', elf))
    if not start:
        raise BoundError('%s has no entry point' % elf)
    entry = int(start.group(1), 16) & ~1
    disassembly = _objdump(objdump, '-d', '--no-show-raw-insn', elf)
    return functions, functions.get(entry), disassembly


def stack_size(elf, objdump):
    """The image's reserved stack: the linker script's __STACK_SIZE symbol."""
    for line in _objdump(objdump, '-t', elf).splitlines():
        fields = line.split()
        if fields and fields[-1] == '__STACK_SIZE':
            return int(fields[0], 16)
    raise BoundError('%s has no __STACK_SIZE symbol to take the limit from; give --limit' % elf)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--elf', required=True)
    parser.add_argument('--limit', type=int,
                        help="stack size in bytes (default: the image's __STACK_SIZE)")
    parser.add_argument('--root', help='function to start from (default: the entry point)')
    parser.add_argument('--rom-source', action='append', default=[],
                        help='file whose calls through a pointer (or whose functions) call into the ROM,'
                             ' counted as 0')
    parser.add_argument('--objdump', default='arm-none-eabi-objdump')
    parser.add_argument('callgraph', nargs='+', help='.ci files, or objects with .ci beside')
    args = parser.parse_args(argv)

    name = os.path.basename(args.elf)
    try:
        frames = {}
        for path in args.callgraph:
            if not path.endswith('.ci'):
                path = os.path.splitext(path)[0] + '.ci'
            frames.update(parse_callgraph_info(read_input(path)))
        functions, entry, disassembly = read_image(args.elf, args.objdump)
        if args.limit is None:
            args.limit = stack_size(args.elf, args.objdump)
        root = args.root or entry
        if root is None:
            raise BoundError('the entry point is no function')
        total, chain = bound(root, frames, parse_disassembly(disassembly, functions),
                             set(args.rom_source))
    except BoundError as error:
        print('stack bound: %s: %s' % (name, error), file=sys.stderr)
        return 2
    note = ''
    if args.rom_source:
        note = '; calls into the ROM count as 0 bytes'
    print('stack bound: %d bytes of %d (%s)%s' % (total, args.limit, ' > '.join(chain), note))
    if total > args.limit:
        print('stack bound: %s needs %d bytes, more than its %d-byte stack'
              % (name, total, args.limit), file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
