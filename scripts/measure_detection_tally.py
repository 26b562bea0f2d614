#!/usr/bin/env python3
"""The tally of scripts/measure-detection.sh: files per language, flagged or not.

Reads the `vestrel-cli scan --json` output of the two folders, lists the files of
each folder itself (so files the scan skipped, e.g. over 1 MiB, count as not
flagged), and prints the report and the JSON summary.
"""
import argparse
import base64
import collections
import hashlib
import json
import os
import sys

# Languages by file extension, in report order.
LANGUAGES = [
    ("php", {"php", "php3", "php4", "php5", "php7", "phtml", "pht", "phps", "inc"}),
    ("asp", {"asp", "asa", "cer", "cdx"}),
    ("aspx", {"aspx", "ashx", "asmx", "ascx", "asax", "svc", "cshtml", "vbhtml"}),
    ("jsp", {"jsp", "jspx", "jspf"}),
    ("perl/cgi", {"pl", "cgi", "pm"}),
    ("images", {"jpg", "jpeg", "gif", "png", "bmp", "ico", "webp"}),
]
LANGUAGE_OF = {ext: name for name, exts in LANGUAGES for ext in exts}
ORDER = [name for name, _ in LANGUAGES] + ["other"]


def language(path):
    name = os.path.basename(path)
    ext = name.rsplit(".", 1)[1].lower() if "." in name else ""
    return LANGUAGE_OF.get(ext, "other")


def in_half(relative, half):
    if half is None:
        return True
    digest = hashlib.sha256(os.fsencode(relative)).digest()
    return (digest[0] % 2) + 1 == half


def list_files(folder, half):
    files = []
    for root, dirs, names in os.walk(folder):
        dirs.sort()
        for name in sorted(names):
            path = os.path.join(root, name)
            if os.path.isfile(path) and not os.path.islink(path):
                relative = os.path.relpath(path, folder)
                if in_half(relative, half):
                    files.append(relative)
    return files


def read_hits(scan_output, folder):
    """Maps each flagged file, relative to the folder, to its signature."""
    hits = {}
    with open(scan_output, encoding="utf-8") as lines:
        for line in lines:
            if not line.strip():
                continue
            hit = json.loads(line)
            if "signature" not in hit:
                continue  # the closing {"summary": ...} record
            path = os.fsdecode(base64.b64decode(hit["path_base64"])) if "path_base64" in hit else hit["path"]
            hits[os.path.relpath(path, folder)] = hit["signature"]
    return hits


def read_manifest(manifest, folders):
    """Maps each listed file, relative to its folder (webshells or clean), to its
    (collection, language) as the manifest names them (columns: sha256, label,
    language, source, path; the path relative to the manifest's folder)."""
    base = os.path.dirname(os.path.abspath(manifest))
    where = {folder: {} for folder in folders}
    with open(manifest, encoding="utf-8", errors="surrogateescape") as rows:
        for number, row in enumerate(rows):
            fields = row.rstrip("\n").split("\t")
            if len(fields) < 5 or (number == 0 and fields[0] == "sha256"):
                continue
            path = os.path.join(base, fields[4])
            for folder in folders:
                relative = os.path.relpath(path, os.path.abspath(folder))
                if not relative.startswith(".." + os.sep):
                    where[folder][relative] = (fields[3], fields[2])
                    break
    return where


def parse_seal(text):
    """SOURCE or SOURCE:LANG,LANG (languages as the manifest names them)."""
    source, _, languages = text.partition(":")
    return source, set(filter(None, languages.split(",")))


def sealed(entry, seals):
    if entry is None:
        return False
    source, lang = entry
    return any(source == s and (not langs or lang in langs) for s, langs in seals)


def by_source(files, hits, origin):
    """Per collection and per language of the tally: flagged / files."""
    groups = collections.defaultdict(list)
    for relative in files:
        source = origin.get(relative, ("(not in the manifest)", ""))[0]
        groups[source].append(relative)
    return {source: tally(groups[source], hits) for source in sorted(groups)}


def print_by_source(title, table, out):
    print("\n%s, per collection:" % title, file=out)
    for source, figures in table.items():
        cells = ", ".join("%s %d/%d" % (name, c["flagged"], c["files"]) for name, c in figures["languages"].items())
        total = figures["total"]
        print("  %-36s %5d/%-5d %7s   %s" % (source, total["flagged"], total["files"], percent(total), cells), file=out)


def tally(files, hits):
    per_language = collections.OrderedDict((name, {"files": 0, "flagged": 0}) for name in ORDER)
    for relative in files:
        counts = per_language[language(relative)]
        counts["files"] += 1
        counts["flagged"] += relative in hits
    for counts in per_language.values():
        counts["percent"] = round(100.0 * counts["flagged"] / counts["files"], 1) if counts["files"] else None
    total_files = sum(c["files"] for c in per_language.values())
    total_flagged = sum(c["flagged"] for c in per_language.values())
    return {
        "languages": {k: v for k, v in per_language.items() if v["files"]},
        "total": {"files": total_files, "flagged": total_flagged,
                  "percent": round(100.0 * total_flagged / total_files, 1) if total_files else None},
    }


def percent(counts):
    return "-" if counts["percent"] is None else "%.1f%%" % counts["percent"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--webshells", required=True)
    parser.add_argument("--clean", required=True)
    parser.add_argument("--webshell-scan", required=True)
    parser.add_argument("--clean-scan", required=True)
    parser.add_argument("--masks", default="*")
    parser.add_argument("--half", type=int, choices=(1, 2))
    parser.add_argument("--json")
    parser.add_argument("--compare")
    parser.add_argument("--missed")
    parser.add_argument("--webshell-hits")
    parser.add_argument("--manifest")
    parser.add_argument("--by-source", action="store_true")
    parser.add_argument("--seal", action="append", default=[])
    args = parser.parse_args()

    out = sys.stderr if args.json == "-" else sys.stdout
    webshell_files = list_files(args.webshells, args.half)
    clean_files = list_files(args.clean, args.half)
    origin = {args.webshells: {}, args.clean: {}}
    if args.by_source or args.seal:
        manifest = args.manifest or next(
            (m for m in (os.path.join(args.webshells, "MANIFEST.tsv"),
                         os.path.join(os.path.dirname(os.path.abspath(args.webshells)), "MANIFEST.tsv"))
             if os.path.isfile(m)), None)
        if manifest is None:
            sys.exit("measure-detection: no MANIFEST.tsv beside the webshell folder; give --manifest")
        origin = read_manifest(manifest, [args.webshells, args.clean])
    # Sealed webshell files are kept out of every figure and list: they are measured once, at
    # the end. Clean files are never sealed: a false positive is read at once.
    seals = [parse_seal(s) for s in args.seal]
    sealed_count = 0
    if seals:
        kept = [p for p in webshell_files if not sealed(origin[args.webshells].get(p), seals)]
        sealed_count = len(webshell_files) - len(kept)
        webshell_files = kept
    webshell_hits = read_hits(args.webshell_scan, args.webshells)
    clean_hits = read_hits(args.clean_scan, args.clean)
    webshell_set = set(webshell_files)
    clean_set = set(clean_files)

    detection = tally(webshell_files, webshell_hits)
    clean = tally(clean_files, clean_hits)
    flagged_clean = sorted((p, s) for p, s in clean_hits.items() if p in clean_set)
    by_signature = collections.Counter(s for p, s in webshell_hits.items() if p in webshell_set)

    summary = {
        "webshell_folder": os.path.abspath(args.webshells),
        "clean_folder": os.path.abspath(args.clean),
        "masks": args.masks,
        "half": args.half,
        "webshells": detection,
        "clean": clean,
        "flagged_clean_files": [{"path": p, "signature": s} for p, s in flagged_clean],
        "flagged_webshell_files": sorted(p for p in webshell_hits if p in webshell_set),
        "webshell_hits_by_signature": dict(by_signature.most_common()),
    }
    if seals:
        summary["sealed"] = {"seals": args.seal, "files_left_out": sealed_count}
    if args.by_source:
        summary["webshells_by_source"] = by_source(webshell_files, webshell_hits, origin[args.webshells])
        summary["clean_by_source"] = by_source(clean_files, clean_hits, origin[args.clean])

    previous = None
    if args.compare:
        with open(args.compare, encoding="utf-8") as f:
            previous = json.load(f)

    half = " (half %d)" % args.half if args.half else ""
    print("Webshells flagged%s: %s" % (half, args.webshells), file=out)
    print("  %-9s %9s %8s %7s%s" % ("language", "flagged", "files", "percent", "   before" if previous else ""), file=out)
    rows = list(detection["languages"].items()) + [("all", detection["total"])]
    for name, counts in rows:
        before = ""
        if previous:
            old = previous["webshells"]["total"] if name == "all" else previous["webshells"]["languages"].get(name)
            before = "   %s (%d/%d)" % (percent(old), old["flagged"], old["files"]) if old else "   -"
        print("  %-9s %9d %8d %7s%s" % (name, counts["flagged"], counts["files"], percent(counts), before), file=out)

    print("\nClean files flagged%s: %s" % (half, args.clean), file=out)
    for name, counts in list(clean["languages"].items()) + [("all", clean["total"])]:
        print("  %-9s %9d %8d %7s" % (name, counts["flagged"], counts["files"], percent(counts)), file=out)
    if flagged_clean:
        print("\nFlagged clean files, as path|signature:", file=out)
        for path, signature in flagged_clean:
            print("  %s|%s" % (path, signature), file=out)

    if args.by_source:
        print_by_source("Webshells flagged", summary["webshells_by_source"], out)
        print_by_source("Clean files flagged", summary["clean_by_source"], out)
    if seals:
        print("\nSealed (left out of every figure above): %d files of %s" % (sealed_count, ", ".join(args.seal)), file=out)

    print("\nSignatures flagging the most webshell files (first match):", file=out)
    for signature, count in by_signature.most_common(15):
        print("  %6d  %s" % (count, signature), file=out)

    if previous:
        lost = sorted((set(previous.get("flagged_webshell_files", [])) & webshell_set) - set(summary["flagged_webshell_files"]))
        print("\nWebshell files flagged before and not now: %d" % len(lost), file=out)
        for path in lost:
            print("  " + path, file=out)

    if args.missed:
        with open(args.missed, "w", encoding="utf-8", errors="surrogateescape") as f:
            for relative in webshell_files:
                if relative not in webshell_hits:
                    f.write(os.path.join(args.webshells, relative) + "\n")
    if args.webshell_hits:
        with open(args.webshell_hits, "w", encoding="utf-8", errors="surrogateescape") as f:
            for relative in webshell_files:
                if relative in webshell_hits:
                    f.write("%s\t%s\n" % (os.path.join(args.webshells, relative), webshell_hits[relative]))
    if args.json:
        text = json.dumps(summary, indent=1, ensure_ascii=False) + "\n"
        if args.json == "-":
            sys.stdout.write(text)
        else:
            with open(args.json, "w", encoding="utf-8", errors="surrogateescape") as f:
                f.write(text)


if __name__ == "__main__":
    main()
