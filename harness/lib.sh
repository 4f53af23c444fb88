# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Shared by the test harness's entry points and libraries, on top of scripts/lib.sh (the roots of
# Debian releases, the tree's releases): the helpers the package tests run, the servers' root,
# the previous release's packages and the first download of a published folder.
# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

# glow_qemu ARCH: the user-mode emulator that runs ARCH's programs.
glow_qemu() {
    case "$1" in
        armhf) echo qemu-arm ;;
        arm64) echo qemu-aarch64 ;;
        *) echo "no emulator for $1" >&2; return 1 ;;
    esac
}

# glow_helpers TARGET...: builds these programs of the test suite in build/qt6, where the
# package tests find them, one build at a time: checks that run side by side all need them.
glow_helpers() {
    # On a fresh machine they may be made before scripts/test has installed Qt.
    glow_need_packages cmake make g++ libx11-dev qt6-base-dev || return 1
    mkdir -p build
    (
        flock 9
        cmake -S . -B build/qt6 -DQT_MAJOR=6 >/dev/null && cmake --build build/qt6 --target "$@" >/dev/null
    ) 9>build/.qt6.lock
}

# glow_release_words: the releases served as a sentence says them: 12, 13 and 14.
glow_release_words() {
    glow_releases | awk '{ r[NR] = $1 } END { for (i = 1; i <= NR; i++) printf "%s%s", r[i], (i == NR ? "\n" : i == NR - 1 ? " and " : ", ") }'
}

# glow_service_root: prints the path of a cached root of Debian 12 with the servers the
# repository tests put between the Pis and the published folder: nginx, which answers ranges as
# caching proxies need, and apt-cacher-ng, a lab's caching proxy. Neither starts as a service
# there; the tests start their own. Made anew when missing or a week old.
glow_service_root() {
    local root=$glow_cache/bookworm-services
    mkdir -p "$glow_cache"
    (
        flock 9
        if [ -z "$(find "$root/.glowdial-ready" -mtime -7 2>/dev/null)" ]; then
            echo "Unpacking a Debian 12 root with nginx and apt-cacher-ng in $root" >&2
            glow_fresh_root 12 "$root"
            printf '#!/bin/sh\n# Nothing starts as a service in this root.\nexit 101\n' | glow_root tee "$root/usr/sbin/policy-rc.d" >/dev/null
            glow_root chmod 755 "$root/usr/sbin/policy-rc.d"
            glow_in_root "$root" --setenv DEBIAN_FRONTEND noninteractive -- sh -c \
                'apt-get update -q && apt-get install -y -q --no-install-recommends nginx-light apt-cacher-ng' \
                >"$root.log" 2>&1 || { tail -20 "$root.log" >&2; exit 1; }
            glow_root touch "$root/.glowdial-ready"
        fi
    ) 9>"$root.lock" || return 1
    echo "$root"
}

# --- The release before this one ------------------------------------------------------------
# The last commit of 1.0.0, which the Pis run before this version; glowline-static was its
# glowline for the Pi 1 and Zero. Its tree and the packages its own scripts build there are kept
# in the cache: the builds are reproducible, so one build a machine serves every later run.
glow_previous=8327525
# The releases its scripts built for and its repository served: a Pi of a later release had
# our packages of the release before first, kept through its release upgrade.
glow_previous_releases="12 13"

# What the earlier releases' scripts install for themselves when it is missing (1.0.0's and
# 1.0.1's scripts/packages and scripts/repository): with plain apt-get, which stops at once on a
# lock that another check's install holds. Installed first, through glow_need_packages, which
# waits, before any of their scripts runs.
glow_previous_tools="dpkg-dev git debootstrap debian-archive-keyring bubblewrap reprepro gnupg"

# glow_previous_packages RELEASE ARCH...: prints the folder of 1.0.0's packages, built for RELEASE
# and those architectures where they are not there yet.
glow_previous_packages() {
    local release=$1 tree=$glow_cache/previous-$glow_previous
    [[ " $glow_previous_releases " == *" $release "* ]] || { echo "1.0.0 was not built for Debian $release" >&2; return 1; }
    shift
    # shellcheck disable=SC2086 # one word a package
    glow_need_packages $glow_previous_tools >&2 || return 1
    mkdir -p "$glow_cache"
    (
        flock 8
        [ -e "$tree/.glowdial-tree" ] && exit 0
        git cat-file -e "$glow_previous^{commit}" 2>/dev/null || {
            echo "this clone lacks commit $glow_previous, the previous release: clone the whole history" >&2
            exit 1
        }
        glow_root rm -rf "$tree"
        mkdir -p "$tree/build/packages"
        git archive "$glow_previous" | tar -C "$tree" -xf - || exit 1
        touch "$tree/.glowdial-tree"
    ) 8>"$glow_cache/previous.lock" || return 1
    # One run at a time a release; each architecture in a copy of the tree and a cache of its own,
    # side by side, since 1.0.0's scripts build in fixed roots of their cache and share its apt
    # archive folder. The minimal root their cache is given is this tree's build root of the same
    # release and architecture: it holds the build tools and dependencies, which 1.0.0's build
    # would otherwise install in a root made from the archive (most of its time), and it
    # installs there what it lacks.
    (
        flock 8
        version=$(cd "$tree" && dpkg-parsechangelog -S Version) || exit 1
        codename=$(glow_codename "$release")
        # build COPY ARCH: 1.0.0's build in COPY, its log beside the tree.
        build() {
            (cd "$1" && XDG_CACHE_HOME=$1/.cache scripts/packages --release "$release" --root "$2") >"$tree-deb$release-$2.log" 2>&1
        }
        builds=()
        copies=()
        trap 'for copy in "${copies[@]}"; do glow_root rm -rf "$copy"; done' EXIT
        for arch in "$@"; do
            [ -s "$tree/build/packages/glowdial_$version~deb${release}_$arch.deb" ] \
                && [ -s "$tree/build/packages/glowline_$version~deb${release}_$arch.deb" ] && continue
            prepared=$(glow_build_root "$release" "$arch") || exit 1
            copy=$(glow_scratch "previous-deb$release-$arch.XXXXXX")
            copies+=("$copy")
            git archive "$glow_previous" | tar -C "$copy" -xf - || exit 1
            mkdir -p "$copy/.cache/glowdial"
            ln -s "$prepared" "$copy/.cache/glowdial/$codename-minbase.tar"
            echo "Building $version for Debian $release $arch with its own scripts (kept for later runs)" >&2
            build "$copy" "$arch" &
            builds+=("$!:$arch:$copy")
        done
        failed=0
        for job in "${builds[@]}"; do
            IFS=: read -r pid arch copy <<<"$job"
            log=$tree-deb$release-$arch.log
            # A download the archive's copy could not serve just then fails a build: once more.
            if wait "$pid" || {
                echo "1.0.0's build for Debian $release $arch failed: $(grep -m1 '^E: ' "$log" || tail -n 1 "$log"); once more" >&2
                build "$copy" "$arch"
            }; then
                cp "$copy"/build/packages/*_"$version~deb${release}_$arch.deb" "$tree/build/packages/" || failed=1
            else
                tail -30 "$log" >&2
                echo "1.0.0's build for Debian $release $arch failed (log: $log)" >&2
                failed=1
            fi
        done
        exit "$failed"
    ) 8>"$glow_cache/previous-deb$release.lock" || return 1
    echo "$tree/build/packages"
}

# glow_first_download FOLDER RELEASE: the keyring package that a new Pi of RELEASE
# downloads from the published FOLDER: the latest at its top, where the previous publish's may
# stay beside it.
glow_first_download() {
    local name
    name=$(find "$1" -maxdepth 1 -name "glowdial-archive-keyring_*~deb${2}_all.deb" -printf '%f\n' | sort -V | tail -1)
    [ -n "$name" ] || { echo "no keyring package of Debian $2 at the top of $1" >&2; return 1; }
    echo "$1/$name"
}
