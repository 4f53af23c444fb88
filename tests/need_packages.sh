#!/bin/sh
# SPDX-License-Identifier: MIT
# The scripts install what they miss through glow_need_packages: one install at a time, the
# others waiting their turn and finding what it installed, and the package lists fetched within
# the hour reused, but fetched anew when an install fails on them, so that stale lists never fail
# a run. apt-get and dpkg-query are stand-ins here that write down what they are asked, in user
# and mount namespaces of the case's own (as root there, as the scripts run in CI).
#   need_packages.sh LIB.SH
set -eu
lib=$1
if ! unshare -r true 2>/dev/null; then
    echo "no user namespaces here: the test cannot run"
    [ -n "${CI:-}" ] && exit 1
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
# The archive has hello and cowsay; apt-get installs them from lists that are there (written by
# its update), each install a second long, so that two runs at once overlap.
cat >"$work/bin/apt-get" <<'STUB'
#!/bin/sh
echo "$*" | sed 's/^-o DPkg::Lock::Timeout=600 //; s/ -y -q --no-install-recommends//; s/ -q$//' >>"$STATE/calls"
case "$*" in
*" update"*) touch "$STATE/lists" ;;
*" install "*)
    for word; do
        case "$word" in -* | install | DPkg::*) continue ;; esac
        if [ ! -e "$STATE/lists" ] || { [ "$word" != hello ] && [ "$word" != cowsay ]; }; then
            echo "E: Unable to locate package $word" >&2
            exit 100
        fi
    done
    sleep 1
    for word; do case "$word" in hello | cowsay) touch "$STATE/installed-$word" ;; esac; done ;;
esac
STUB
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
for word; do :; done
[ -e "$STATE/installed-$word" ] && printf 'install ok installed'
STUB
chmod +x "$work/bin/apt-get" "$work/bin/dpkg-query"

# case NAME SETUP EXPECTED COMMAND: with a fresh state, SETUP (words: "lists" are there,
# "fetched" within the hour, "fetched-old" 61 minutes ago, "installed" hello already), then
# COMMAND (sh, glow_need_packages at hand); the apt-get calls, joined by "; ", must be EXPECTED.
failed=0
case_() {
    name=$1 setup=$2 expected=$3 command=$4 state=$work/state status=0
    rm -rf "$state"
    mkdir -p "$state/cache/glowdial"
    for word in $setup; do
        case "$word" in
            lists) touch "$state/lists" ;;
            fetched) touch "$state/cache/glowdial/apt-lists.fetched" ;;
            fetched-old) touch -d '61 minutes ago' "$state/cache/glowdial/apt-lists.fetched" ;;
            installed) touch "$state/installed-hello" ;;
        esac
    done
    : >"$state/calls"
    # shellcheck disable=SC2016 # the inner shell's own arguments
    STATE=$state XDG_CACHE_HOME=$state/cache PATH="$work/bin:$PATH" unshare -r bash -c '. "$1"; eval "$2"' sh "$lib" \
        "$command" >"$state/out" 2>&1 || status=$?
    got="$(paste -s -d';' "$state/calls" | sed 's/;/; /g') (status $status)"
    if [ "$got" = "$expected" ]; then
        echo "ok: $name: $got"
    else
        echo "FAIL: $name: apt-get was asked: $got; expected: $expected"
        sed 's/^/    /' "$state/out"
        failed=1
    fi
}

case_ "lists fetched within the hour serve" "lists fetched" \
    "install hello (status 0)" "glow_need_packages hello"
case_ "lists within the hour that lack the package are fetched anew" "fetched" \
    "install hello; update; install hello (status 0)" "glow_need_packages hello"
case_ "lists an hour old are fetched anew first" "lists fetched-old" \
    "update; install hello (status 0)" "glow_need_packages hello"
case_ "a package installed already asks apt nothing" "installed" \
    " (status 0)" "glow_need_packages hello"
case_ "a package the archive does not have fails the install" "lists fetched" \
    "install nosuch; update; install nosuch (status 1)" "glow_need_packages nosuch"
case_ "two runs at once: the second waits and finds it installed" "" \
    "update; install cowsay (status 0)" "glow_need_packages cowsay & glow_need_packages cowsay; wait \$!"
case_ "what is missing alone is installed" "installed lists fetched" \
    "install cowsay (status 0)" "glow_need_packages hello cowsay"
exit "$failed"
