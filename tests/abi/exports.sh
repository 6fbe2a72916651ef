#!/bin/sh
# The shared objects export their C entry points and nothing else: every
# defined dynamic symbol carries a family prefix (s..., or SWMF_ for the ASF
# family's exported GUID constants) or is one of the front door's (keloff_...),
# none is C++.
# Clang's -fsanitize=function adds type information for function types
# (_ZTIF..., _ZTSF...) to every object it instruments; those are the
# sanitizer's, not ours, and exist only in that build.
set -eu
status=0
for lib in "$@"; do
    bad=$(nm -D --defined-only "$lib" | awk '$2 ~ /[TtDdBbRrVvWw]/ {print $3}' \
        | grep -Ev '^(s[a-z0-9]+_[A-Za-z0-9_]+|SWMF_[A-Za-z0-9_]+|keloff_[a-z0-9_]+|_ZT[IS]F[A-Za-z0-9_]+|_init|_fini|_edata|_end|__bss_start)$' || true)
    if [ -n "$bad" ]; then
        echo "$lib exports unexpected symbols:"; echo "$bad"; status=1
    fi
done
exit $status
