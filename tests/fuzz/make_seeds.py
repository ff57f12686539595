#!/usr/bin/env python3
"""Writes the binary seeds of fuzz_fileversion, fuzz_wave and fuzz_valuetotext into corpus/.

The ELF seeds are small files built by hand around the program's own version note (name
"Qelvaro", type 0x5156, four 16-bit numbers), whole, damaged and cut short; the WAVE seeds are
small RIFF forms in the shape of the alarm recordings and the ways such a file goes wrong.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, 'corpus', target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)


def note(e, name, ntype, desc):
    padded = name + b'\0' * (-len(name) % 4)
    return struct.pack(e + 'III', len(name), len(desc), ntype) + padded + desc + \
        b'\0' * (-len(desc) % 4)


def version_note(e, numbers, descsz=8):
    desc = struct.pack(e + '4H', *numbers)[:descsz]
    return note(e, b'Qelvaro\0', 0x5156, desc)


def elf(bits, e, note_data, note_type=7):
    """A relocatable file with three sections: none, the note, and the section names."""
    names = b'\0.shstrtab\0.note.qelvaro.version\0'
    ehsize, shentsize = (64, 64) if bits == 64 else (52, 40)
    note_off = ehsize
    names_off = note_off + len(note_data)
    sh_off = names_off + len(names)
    sh_off += -sh_off % 8
    ident = b'\x7fELF' + bytes([2 if bits == 64 else 1, 1 if e == '<' else 2, 1]) + b'\0' * 9
    if bits == 64:
        head = ident + struct.pack(e + 'HHIQQQIHHHHHH', 1, 62, 1, 0, 0, sh_off, 0, ehsize, 0, 0,
                                   shentsize, 3, 2)
        shdr = lambda *f: struct.pack(e + 'IIQQQQIIQQ', *f)
    else:
        head = ident + struct.pack(e + 'HHIIIIIHHHHHH', 1, 20, 1, 0, 0, sh_off, 0, ehsize, 0, 0,
                                   shentsize, 3, 2)
        shdr = lambda *f: struct.pack(e + 'IIIIIIIIII', *f)
    table = shdr(0, 0, 0, 0, 0, 0, 0, 0, 0, 0)
    table += shdr(11, note_type, 2, 0, note_off, len(note_data), 0, 0, 4, 0)
    table += shdr(1, 3, 0, 0, names_off, len(names), 0, 0, 1, 0)
    body = head + note_data + names
    return body + b'\0' * (sh_off - len(body)) + table


def elf_seeds():
    t = 'fuzz_fileversion'
    write(t, 'elf64-le-version', elf(64, '<', version_note('<', (2, 0, 0, 2))))
    write(t, 'elf32-be-version', elf(32, '>', version_note('>', (7, 65535, 0, 300))))
    write(t, 'elf64-le-after-other-note',
          elf(64, '<', note('<', b'GNU\0', 1, b'\1\2\3\4') + version_note('<', (1, 2, 3, 4))))
    write(t, 'elf64-le-short-desc', elf(64, '<', version_note('<', (2, 0, 0, 2), descsz=6)))
    write(t, 'elf64-le-not-a-note', elf(64, '<', version_note('<', (2, 0, 0, 2)), note_type=1))
    whole = elf(64, '<', version_note('<', (2, 0, 0, 2)))
    write(t, 'elf64-le-cut-table', whole[:len(whole) - 30])
    write(t, 'elf64-le-cut-header', whole[:20])
    write(t, 'script', b'#!/bin/sh\necho Qelvaro\n')


def chunk(cid, data, claimed=None):
    size = len(data) if claimed is None else claimed
    return cid + struct.pack('<I', size) + data + (b'\0' if len(data) % 2 else b'')


def riff(chunks, claimed=None):
    body = b'WAVE' + b''.join(chunks)
    return b'RIFF' + struct.pack('<I', len(body) if claimed is None else claimed) + body


def wave_seeds():
    t = 'fuzz_wave'
    fmt = chunk(b'fmt ', struct.pack('<HHIIHH', 1, 1, 16000, 32000, 2, 16))
    samples = struct.pack('<8h', 0, 1000, 2000, 1000, 0, -1000, -2000, -1000)
    write(t, 'pcm-mono-16k', riff([fmt, chunk(b'data', samples)]))
    write(t, 'list-before-format', riff([chunk(b'LIST', b'INFOISFT\3\0\0\0ab\0'), fmt,
                                         chunk(b'data', samples)]))
    write(t, 'data-claims-more', riff([fmt, chunk(b'data', samples, claimed=0x7FFFFFF0)]))
    write(t, 'form-claims-less', riff([fmt, chunk(b'data', samples)], claimed=30))
    write(t, 'data-before-format', riff([chunk(b'data', samples), fmt]))
    write(t, 'short-format', riff([chunk(b'fmt ', b'\1\0\1\0\x80\x3e\0\0'),
                                   chunk(b'data', samples)]))
    write(t, 'huge-chunk-skipped', riff([chunk(b'junk', b'x', claimed=0xFFFFFFFF), fmt]))
    write(t, 'header-only', b'RIFF\4\0\0\0WAVE')


def real_seeds():
    """Doubles as the Oracle drivers hand them over: whole values that shortest form would write
    with an exponent, fractions far from 1, the 32-bit and 2^53 edges, and no number at all."""
    t = 'fuzz_valuetotext'
    values = {
        'sensor-id': 65000000.0,
        'watched-sensor-id': 65910101.0,
        'round-count': 100000.0,
        'negative-whole': -3000000.0,
        'beyond-32-bits': 1e15,
        'int-max': 2147483647.0,
        'int-max-plus-one': 2147483648.0,
        'int-min': -2147483648.0,
        'half-rounds-up': 2147483646.5,
        '2-pow-53': 2.0 ** 53,
        '2-pow-53-plus-two': 2.0 ** 53 + 2,
        '2-pow-63': 2.0 ** 63,
        '1e23': 1e23,
        'largest': 1.7976931348623157e308,
        'temperature': 23.5,
        'tenth': 0.1,
        'point-one-plus-point-two': 0.1 + 0.2,
        'negative-fraction': -1.2,
        'millionth': 1e-6,
        'ten-millionth': 1e-7,
        'smallest-subnormal': 5e-324,
        'negative-zero': -0.0,
        'nan': float('nan'),
        'infinity': float('inf'),
        'negative-infinity': float('-inf'),
    }
    for name, value in values.items():
        write(t, name, struct.pack('<d', value))


if __name__ == '__main__':
    elf_seeds()
    wave_seeds()
    real_seeds()
