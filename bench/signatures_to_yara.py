#!/usr/bin/env python3
"""Writes a signature list (one signature a line, the wildcard language of the
scanner) as a YARA rule file, one rule per signature, for the side-by-side
benchmark. The translation is an approximation, chosen so that YARA does the
same kind of work (a multi-literal prefilter and a confirmation) rather than
the same matching to the letter:

- A signature is cut at every "*" into parts; each non-empty part becomes one
  string, and the rule's condition asks for all of them ("all of them"). The
  order of the parts and the file's first 30,000 characters are not enforced.
- A part without "?" is a text string; a part with "?" is a regular
  expression in which each "?" is one byte (".", dot matching newlines too).
  A character outside ASCII is one UTF-8 byte sequence.
- Every string is "nocase" (ASCII case only, as YARA does it).
- A signature of wildcards only (or an empty one) matches every non-empty
  file: "filesize > 0".
- YARA reads the raw bytes: no decoding of UTF-16 or rich text, no removal of
  double quotes and ampersands, no line-break normalisation.

Usage: signatures_to_yara.py LIST > rules.yar   ("#" lines and blank lines
are skipped, as the build does).
"""
import re
import sys


def text_string(part: bytes) -> str:
    out = []
    for b in part:
        c = chr(b)
        if c == '"':
            out.append('\\"')
        elif c == '\\':
            out.append('\\\\')
        elif 0x20 <= b < 0x7F:
            out.append(c)
        else:
            out.append('\\x%02x' % b)
    return '"' + ''.join(out) + '" nocase'


def regex_string(part: bytes) -> str:
    out = []
    for b in part:
        c = chr(b)
        if c == '?':
            out.append('.')
        elif c.isalnum() and b < 0x80:
            out.append(c)
        elif 0x20 <= b < 0x7F and c != '/':
            out.append('\\' + c)
        else:
            out.append('\\x%02x' % b)
    return '/' + ''.join(out) + '/s nocase'


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], 'rb') as f:
        lines = f.read().split(b'\n')
    number = 0
    for line in lines:
        line = line.rstrip(b'\r')
        if not line or line.startswith(b'#'):
            continue
        number += 1
        parts = [p for p in re.split(rb'\*', line) if p and p.strip(b'?')]
        name = 'signature_%d' % number
        comment = line.decode('utf-8', 'replace').replace('*/', '* /')
        print('rule %s {  /* %s */' % (name, comment))
        if not parts:
            print('  condition: filesize > 0\n}')
            continue
        print('  strings:')
        for i, part in enumerate(parts):
            # Leading and trailing "?" only ask for some byte there: keep them
            # inside the regex, which is what the matcher does too.
            body = regex_string(part) if b'?' in part else text_string(part)
            print('    $p%d = %s' % (i, body))
        print('  condition: all of them\n}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
