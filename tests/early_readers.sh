#!/bin/bash
# SPDX-License-Identifier: MIT
# A pipeline into a reader that leaves at its first match fails under pipefail whenever the
# writer still has more to write than a pipe holds: scripts/early-readers must name every such
# shape in a bash file, and leave alone the forms that let the match alone decide.
#   early_readers.sh SCRIPTS
# early-readers disable-file: the shapes to find are this file's fixtures
set -eu
checker=$1/early-readers
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

# The fault itself, on any machine: the match is in the first line, and a million more follow.
set -o pipefail
if seq 1 1000000 | grep -q '^1$'; then fail "a writer killed by SIGPIPE did not fail the pipeline"; fi
grep -q '^1$' < <(seq 1 1000000) || fail "the match read through < <(...) did not decide"
set +o pipefail

# Each row: whether the checker must name the line, then the line.
while IFS='|' read -r named line; do
    printf '#!/bin/bash\nset -euo pipefail\n%s\n' "$line" >"$work/case"
    if "$checker" "$work/case" >"$work/said"; then said=no; else said=yes; fi
    if [ "$said" = "$named" ]; then
        echo "ok: named $said: $line"
    else
        cat "$work/said"
        fail "named $said, not $named: $line"
    fi
done <<'ROWS'
yes|probe pi | grep -q "waiting for NTP" || fail "no word"
yes|dpkg --print-foreign-architectures | grep -qx armhf
yes|find . -printf '%P\n' | grep -E -q '^(conf|db)$'
yes|journal | grep --quiet enrol
yes|probe forged | grep -m1 'not the fingerprints'
yes|stray=$(find . ! -perm -o+r | head -3)
yes|gpg --list-keys | awk -F: '$1 == "fpr" { print $10; exit }'
yes|    | head -n 5
no|grep -q "waiting for NTP" < <(probe pi) || fail "no word"
no|journal | grep -c 'trying to enrol'
no|gpg --list-keys | awk -F: '$1 == "fpr" && !found++ { print $10 }'
no|find . | sed -n 1,3p
no|apt-get update || grep -q '^E: ' log
no|# probe pi | grep -q "an example in a comment"
no|grep -q "$old" "$work/publish.log" | tee log
ROWS

# A file that says it holds the shape on purpose, with a reason, is left alone; without one, not.
printf '#!/bin/bash\n# early-readers disable-file: fixtures\nseq 1 9 | grep -q 1\n' >"$work/meant"
"$checker" "$work/meant" >/dev/null || fail "a file that holds the shape on purpose was named"
printf '#!/bin/bash\n# early-readers disable-file:\nseq 1 9 | grep -q 1\n' >"$work/meant"
! "$checker" "$work/meant" >/dev/null || fail "a file that gives no reason was left alone"

# A POSIX shell script that never sets pipefail takes the reader's status: nothing to name.
printf '#!/bin/sh\nset -eu\nseq 1 9 | grep -q 1\n' >"$work/posix"
"$checker" "$work/posix" >/dev/null || fail "a POSIX script without pipefail was named"
printf '#!/bin/sh\nset -eu -o pipefail\nseq 1 9 | grep -q 1\n' >"$work/posix"
! "$checker" "$work/posix" >/dev/null || fail "a POSIX script that sets pipefail was not named"
exit "$status"
