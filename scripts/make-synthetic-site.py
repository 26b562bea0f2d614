#!/usr/bin/env python3
"""Writes a large synthetic web site for scan benchmarks.

The site looks like a hosting account with many installations of a PHP
content-management system: nested folders of PHP, HTML, JavaScript, CSS,
images and text, with file sizes spread like real site code (most files a few
KiB, some tens of KiB, a few hundred KiB). Every text is written from a small
vocabulary of ordinary code by a seeded random generator, so the same
arguments always give the same site; no file holds anything a signature
looks for.

Usage: scripts/make-synthetic-site.py DIR [--files N] [--bytes SIZE] [--seed S]
  --files N     number of files (default 200000)
  --bytes SIZE  total size, e.g. 2G, 500M (default 2G)
  --scale F     multiply both by F (0.25 for a quarter of the site)
Prints the number of files and bytes written. DIR must not exist yet or be
empty.
"""
import argparse
import os
import random
import sys

WORDS = ("post user option value query result item cache widget theme plugin "
         "content title meta field block render config setting request page "
         "list count index label style template filter action hook admin").split()
PHP_LINES = [
    "    $%(a)s = get_%(b)s( $%(c)s, '%(d)s' );",
    "    if ( ! empty( $%(a)s['%(b)s'] ) ) {",
    "        return apply_filters( '%(a)s_%(b)s', $%(c)s );",
    "    }",
    "    foreach ( $%(a)s as $%(b)s => $%(c)s ) {",
    "        $this->%(a)s[ $%(b)s ] = (int) $%(c)s;",
    "    // Keeps the %(a)s %(b)s in step with the %(c)s.",
    "    $%(a)s .= sprintf( '<div class=\"%(b)s\">%%s</div>', esc_html( $%(c)s ) );",
    "    /* %(a)s: the %(b)s of each %(c)s */",
    "    $%(a)s = array( '%(b)s' => %(n)d, '%(c)s' => '%(d)s' );",
]
HTML_LINES = [
    "<div class=\"%(a)s-%(b)s\"><a href=\"/%(c)s/%(d)s.html\">%(a)s %(b)s</a></div>",
    "<p>The %(a)s of this %(b)s shows every %(c)s.</p>",
    "<li id=\"%(a)s-%(n)d\">%(b)s</li>",
]
JS_LINES = [
    "  var %(a)s = document.getElementById('%(b)s-%(n)d');",
    "  %(a)s.addEventListener('click', function () { %(b)s(%(c)s); });",
    "  if (%(a)s.%(b)s) { return %(c)s; }",
]
CSS_LINES = [".%(a)s-%(b)s { margin: %(n)dpx; color: #%(h)s; }"]
TEXT_LINES = ["%(a)s %(b)s %(c)s %(d)s %(n)d"]

SITES = 40  # installations, whatever the scale: the benchmark scans shares of them

KINDS = [  # extension, share of files, line templates, header
    ("php", 0.55, PHP_LINES, "<?php\n/**\n * %(a)s %(b)s\n */\nfunction %(a)s_%(b)s_%(n)d() {\n"),
    ("inc", 0.03, PHP_LINES, "<?php\n"),
    ("html", 0.10, HTML_LINES, "<!DOCTYPE html>\n<html><head><title>%(a)s</title></head><body>\n"),
    ("js", 0.12, JS_LINES, "(function () {\n"),
    ("css", 0.06, CSS_LINES, "/* %(a)s */\n"),
    ("txt", 0.04, TEXT_LINES, ""),
    ("jpg", 0.06, None, None),
    ("gif", 0.04, None, None),
]


def size_for(rng, mean):
    # Mostly small files, a long tail: a log-normal spread around the mean.
    size = int(rng.lognormvariate(0, 1.1) * mean / 1.83)
    return max(200, min(size, 900 * 1024))


def text_block(rng, lines, header, size):
    values = lambda: {"a": rng.choice(WORDS), "b": rng.choice(WORDS), "c": rng.choice(WORDS),
                      "d": rng.choice(WORDS), "n": rng.randrange(1000), "h": "%06x" % rng.randrange(1 << 24)}
    parts = [header % values()]
    total = len(parts[0])
    while total < size:
        line = rng.choice(lines) % values() + "\n"
        parts.append(line)
        total += len(line)
    return "".join(parts).encode()


def image_bytes(rng, extension, size):
    head = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00" if extension == "jpg" else b"GIF89a\x10\x00\x10\x00\x80\x00\x00"
    body = rng.randbytes(max(0, size - len(head) - 2))
    return head + body + (b"\xff\xd9" if extension == "jpg" else b"\x00;")


def parse_size(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    return int(float(text[:-1]) * units[text[-1].upper()]) if text[-1].upper() in units else int(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("dir")
    parser.add_argument("--files", type=int, default=200000)
    parser.add_argument("--bytes", default="2G")
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--seed", type=int, default=10)
    args = parser.parse_args()
    files = int(args.files * args.scale)
    total = int(parse_size(args.bytes) * args.scale)
    if os.path.exists(args.dir) and os.listdir(args.dir):
        sys.exit("make-synthetic-site: %s is not empty" % args.dir)
    rng = random.Random(args.seed)
    mean = total / files
    # Pre-built texts, cut to size per file: generating every byte anew
    # would take longer than the scans.
    pools = {}
    for extension, _, lines, header in KINDS:
        if lines is not None:
            pools[extension] = [text_block(rng, lines, header, 256 * 1024) for _ in range(8)]
    cumulative = []
    share = 0.0
    for kind in KINDS:
        share += kind[1]
        cumulative.append((share, kind))
    written_files = written_bytes = 0
    per_folder = 40
    while written_files < files:
        site = written_files * SITES // files
        folder = os.path.join(args.dir, "site%03d" % site, "wp-content", "plugins",
                              "%s-%s" % (rng.choice(WORDS), written_files // per_folder),
                              rng.choice(["", "includes", "admin", "assets"]))
        os.makedirs(folder, exist_ok=True)
        for _ in range(min(per_folder, files - written_files)):
            pick = rng.random() * share
            extension, _, lines, _ = next(kind for limit, kind in cumulative if pick <= limit)
            size = size_for(rng, mean)
            if lines is None:
                data = image_bytes(rng, extension, size)
            else:
                block = rng.choice(pools[extension])
                start = rng.randrange(0, len(block) - size) if size < len(block) else 0
                data = b"/* %d */\n" % written_files + block[start:start + size]
            name = "%s-%s-%d.%s" % (rng.choice(WORDS), rng.choice(WORDS), written_files, extension)
            with open(os.path.join(folder, name), "wb") as out:
                out.write(data)
            written_files += 1
            written_bytes += len(data)
    print("%d files, %d bytes (%.1f MiB) in %s" % (written_files, written_bytes, written_bytes / 1048576, args.dir))


if __name__ == "__main__":
    main()
