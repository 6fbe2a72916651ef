#!/bin/sh
# Installs the build into a scratch prefix, compiles examples/frames.c
# against the installed headers, libraries and pkg-config file only, and
# runs it on fixtures of three families: its frame counts must equal the
# reference prober's (the .probe packet lines; byte totals differ where the
# prober counts headers the library strips, such as ADTS's).
# Arguments: build dir, source dir, C compiler, then the emulator command
# (empty when native); CFLAGS in the environment go to the compiler.
set -eu
build=$1 src=$2 cc=$3
shift 3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
pc=$(ls "$prefix"/lib*/pkgconfig/keloff.pc "$prefix"/lib/*/pkgconfig/keloff.pc 2>/dev/null | head -n 1)
[ -n "$pc" ] || { echo "no keloff.pc installed"; exit 1; }
libdir=$(dirname "$(dirname "$pc")")
if command -v pkg-config >/dev/null 2>&1; then
    flags=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs keloff)
else
    flags="-I$prefix/include/keloff -L$libdir -lkeloff -lkelocmn"
fi
# shellcheck disable=SC2086
"$cc" ${CFLAGS:-} -std=c99 -Wall -Werror -o "$prefix/frames" "$src/examples/frames.c" $flags -Wl,-rpath,"$libdir"
[ -x "$prefix/bin/keloff" ] || { echo "keloff not installed"; exit 1; }
status=0
for f in mp4/h264_aac.mp4 aac/lc_stereo_44k.aac flac/stereo_16bit.flac; do
    got=$("$@" "$prefix/frames" "$src/tests/data/$f" | sed 's/^stream \([0-9]*\): [^,]*, \([0-9]*\) frames, .*/\1 \2/')
    want=$(awk '$1 == "P" { n[$2]++ } END { for (s in n) print s, n[s] }' \
        "$src/tests/data/$f.probe" | sort -n)
    if [ "$got" != "$want" ]; then
        echo "$f: example says"; echo "$got"; echo "the prober says"; echo "$want"; status=1
    fi
done
exit $status
