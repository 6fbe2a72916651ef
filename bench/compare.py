#!/usr/bin/env python3
"""Runs the benchmark binaries and prints, per family and input, this
library's time over libavformat's and over the floor (a plain read of the same
bytes), for all frames, open and seeks, with peak heap and what the library
asked of the I/O record per frame. Medians of --repetitions runs.

usage: bench/compare.py BUILD_DIR [--repetitions N] [--families asf,mkv,...]
The inputs come from $KELOFF_BENCH_DIR (bench/make_inputs.sh)."""
import argparse
import json
import os
import re
import subprocess
import sys

# Names the benchmarks not (yet) on bench/support use for the same things.
ALIASES = {'BM_KeloffRead': 'BM_KeloffFrames', 'BM_LavfRead': 'BM_LavfFrames', 'BM_RawRead': 'BM_Floor',
           'BM_AdtsFrames': 'BM_KeloffFrames/adts', 'BM_AdifBlocks': 'BM_KeloffFrames/adif',
           'BM_FlacFrames': 'BM_KeloffFrames'}
NAME = re.compile(r'^BM_(Keloff|Lavf|Floor)([A-Za-z]*)(?:/(\w+))?$')


def run(binary, reps):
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
        name = b['run_name']
        base, _, variant = name.partition('/')
        name = ALIASES.get(name, ALIASES.get(base, base) + ('/' + variant if variant else ''))
        m = NAME.match(name)
        if not m:
            continue
        side, what, variant = m.group(1), m.group(2) or '', m.group(3) or ''
        # real time in ns
        unit = {'ns': 1, 'us': 1e3, 'ms': 1e6, 's': 1e9}[b.get('time_unit', 'ns')]
        res[(variant, side, what)] = dict(b, ns=b['real_time'] * unit)
    return res


def ratio(a, b):
    return '%.3g×' % (a / b) if a and b else '–'


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('build')
    ap.add_argument('--repetitions', type=int, default=5)
    ap.add_argument('--families', default='mp4,aac,flac,avi,mkv,flv,asf,rm,sub')
    args = ap.parse_args()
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
