#!/usr/bin/env python3
"""Runs the benchmark binaries and prints, per family and input, this
library's time over libavformat's and over the floor (a plain read of the same
bytes), for all frames, open and seeks, with peak heap and what the library
asked of the I/O record per frame. Medians of --repetitions runs.

With --growth it prints instead how the costs grow from the first minute to
ten minutes to the hour of the same content (bench_growth): open, time per
frame, time per seek and peak heap per family, and the remux of each MP4
beside cp and ffmpeg's stream copy (with --tool, the keloff binary; --remux
for those rows alone). The three commands take turns within each repetition,
so a change in the machine's load falls on all of them alike.

usage: bench/compare.py BUILD_DIR [--repetitions N] [--families asf,mkv,...]
       bench/compare.py BUILD_DIR --growth [--repetitions N] [--tool PATH]
       bench/compare.py BUILD_DIR --remux --tool PATH [--repetitions N]
The inputs come from $KELOFF_BENCH_DIR (bench/make_inputs.sh)."""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

NAME = re.compile(r'^BM_(Keloff|Lavf|Floor)([A-Za-z]*)(?:/(\w+))?$')


def medians(binary, reps):
    """The median runs of `binary`, by name, with their real time in ns."""
    out = subprocess.run([binary, '--benchmark_format=json', '--benchmark_repetitions=%d' % reps,
                          '--benchmark_report_aggregates_only=true'],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, check=False)
    try:
        data = json.loads(out.stdout)
    except json.JSONDecodeError:
        return {}
    res = {}
    for b in data.get('benchmarks', []):
        if b.get('aggregate_name') != 'median' or b.get('error_occurred'):
            continue
        unit = {'ns': 1, 'us': 1e3, 'ms': 1e6, 's': 1e9}[b.get('time_unit', 'ns')]
        res[b['run_name']] = dict(b, ns=b['real_time'] * unit)
    return res


def run(binary, reps):
    res = {}
    for name, b in medians(binary, reps).items():
        m = NAME.match(name)
        if not m:
            continue
        side, what, variant = m.group(1), m.group(2) or '', m.group(3) or ''
        res[(variant, side, what)] = b
    return res


def ratio(a, b):
    return '%.3g×' % (a / b) if a and b else '–'


LENGTHS = ('1min', '10min', 'hour')


def growth(args):
    binary = os.path.join(args.build, 'bench', 'bench_growth')
    r = medians(binary, args.repetitions)
    if not r:
        sys.exit('no results from %s' % binary)
    print('| family | frames (1 min / 10 min / 1 h) | open µs | ns per frame | µs per seek | bytes per seek '
          '| failed seeks | peak heap KiB | hour / minute per frame |')
    print('|---|---|---|---|---|---|---|---|---|')
    seen = {n.split('/')[1].rsplit('_', 1)[0] for n in r}
    families = [f for f in ('mp4', 'mkv', 'flv', 'avi', 'asf', 'rm', 'aac', 'flac') if f in seen]
    for fam in families:
        def get(what, length, key=None):
            b = r.get('BM_Growth%s/%s_%s' % (what, fam, length))
            if not b:
                return None
            return b['ns'] if key is None else b.get(key)
        def row(fmt, f):
            return ' / '.join('–' if f(l) is None else fmt % f(l) for l in LENGTHS)
        per_frame = lambda l: get('Frames', l) / get('Frames', l, 'frames') if get('Frames', l) else None
        per_seek = lambda l: get('Seek', l) / get('Seek', l, 'seeks') / 1e3 if get('Seek', l) else None
        growth_ratio = '%.2f×' % (per_frame('hour') / per_frame('1min')) if per_frame('hour') and per_frame('1min') else '–'
        print('| %s | %s | %s | %s | %s | %s | %s | %s | %s |' % (
            fam, row('%.0f', lambda l: get('Frames', l, 'frames')), row('%.1f', lambda l: get('Open', l) and get('Open', l) / 1e3),
            row('%.0f', per_frame), row('%.2f', per_seek), row('%.0f', lambda l: get('Seek', l, 'bytes/seek')),
            row('%.0f', lambda l: get('Seek', l, 'failed_seeks')),
            row('%.0f', lambda l: get('Frames', l, 'peak_KiB')), growth_ratio))
    if args.tool:
        remux(args)


def timed(cmd):
    """Wall time and CPU time (user + system) of one run of cmd, in seconds."""
    start = time.perf_counter()
    child = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        raise subprocess.CalledProcessError(status, cmd)
    return wall, usage.ru_utime + usage.ru_stime


def remux(args):
    """keloff remux of each MP4 length beside cp and ffmpeg -c copy (medians of
    wall and CPU time; the output overwritten each time, as a user would)."""
    src = os.environ.get('KELOFF_BENCH_DIR', '')
    ffmpeg = shutil.which('ffmpeg')
    print()
    print('| input | size | cp | keloff remux | ×cp | CPU: cp / remux | ffmpeg -c copy | ×cp |')
    print('|---|---|---|---|---|---|---|---|')
    with tempfile.TemporaryDirectory() as out:
        for length in LENGTHS:
            path = os.path.join(src, length + '.mp4')
            if not os.path.exists(path):
                continue
            dst = os.path.join(out, 'out.mp4')
            cmds = {'cp': ['cp', path, dst], 'keloff': [args.tool, 'remux', path, dst]}
            if ffmpeg:
                cmds['ffmpeg'] = [ffmpeg, '-v', 'error', '-y', '-i', path, '-c', 'copy', dst]
            runs = {k: [] for k in cmds}
            for _ in range(args.repetitions):
                for k, cmd in cmds.items():
                    runs[k].append(timed(cmd))
            wall = {k: statistics.median(w for w, _ in v) for k, v in runs.items()}
            cpu = {k: statistics.median(c for _, c in v) for k, v in runs.items()}
            ff = wall.get('ffmpeg')
            print('| %s.mp4 | %.1f MB | %.0f ms | %.0f ms | %.2f× | %.0f / %.0f ms | %s | %s |' % (
                length, os.path.getsize(path) / 1e6, wall['cp'] * 1e3, wall['keloff'] * 1e3,
                wall['keloff'] / wall['cp'], cpu['cp'] * 1e3, cpu['keloff'] * 1e3,
                '%.0f ms' % (ff * 1e3) if ff else '–', '%.1f×' % (ff / wall['cp']) if ff else '–'))
            sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('build')
    ap.add_argument('--repetitions', type=int, default=5)
    ap.add_argument('--families', default='mp4,aac,flac,avi,mkv,flv,asf,rm,sub')
    ap.add_argument('--growth', action='store_true')
    ap.add_argument('--tool', help='the keloff binary, for the remux rows of --growth')
    ap.add_argument('--remux', action='store_true', help='only the remux rows (needs --tool)')
    args = ap.parse_args()
    if args.remux:
        if not args.tool:
            sys.exit('--remux needs --tool PATH')
        return remux(args)
    if args.growth:
        return growth(args)
    print('| family | input | all frames ×lavf | ×floor | open ×lavf | ×floor | seeks ×lavf | peak heap (lib / lavf) '
          '| calls/frame | bytes/frame |')
    print('|---|---|---|---|---|---|---|---|---|---|')
    for fam in args.families.split(','):
        binary = os.path.join(args.build, 'bench', 'bench_' + fam)
        if not os.path.exists(binary):
            print('%s: no %s' % (fam, binary), file=sys.stderr)
            continue
        r = run(binary, args.repetitions)
        for variant in sorted({k[0] for k in r}):
            # An input read with a size query ("_q") shares its plain twin's
            # libavformat run and floor.
            twin = variant[:-2] if variant.endswith('_q') else variant
            def t(side, what):
                b = r.get((variant if side == 'Keloff' else twin, side, what))
                return b['ns'] if b else None
            def c(side, what, key, fmt):
                b = r.get((variant if side == 'Keloff' else twin, side, what))
                return fmt % b[key] if b and key in b else '–'
            all_name = 'All' if (variant, 'Keloff', 'All') in r else 'Frames'
            if not t('Keloff', all_name) and not t('Keloff', 'Open'):
                continue
            floor = t('Floor', '') or r.get(('', 'Floor', ''), {}).get('ns')
            peak = '%s / %s' % (c('Keloff', all_name, 'peak_KiB', '%.0f KiB'), c('Lavf', all_name, 'peak_KiB', '%.0f KiB'))
            print('| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |' % (
                fam, variant or '–', ratio(t('Keloff', all_name), t('Lavf', all_name)),
                ratio(t('Keloff', all_name), floor), ratio(t('Keloff', 'Open'), t('Lavf', 'Open')),
                ratio(t('Keloff', 'Open'), floor),
                ratio(t('Keloff', 'Seek'), t('Lavf', 'Seek')), peak,
                c('Keloff', all_name, 'calls/frame', '%.2f'), c('Keloff', all_name, 'bytes/frame', '%.0f')))
        sys.stdout.flush()


if __name__ == '__main__':
    main()
