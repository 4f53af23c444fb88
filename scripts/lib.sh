# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Shared by the scripts in this folder: installs the Debian packages a step needs when they are
# missing (with sudo when not root), knows the cross architectures, and makes and enters minimal
# roots of Debian releases.

glow_root() {
    if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

# glow_apt_get ARGUMENT...: apt-get ARGUMENT... as root, waiting up to 10 minutes for the locks
# that unattended-upgrades, a desktop updater or another run may hold. apt itself waits only for
# dpkg's frontend lock (DPkg::Lock::Timeout), not for the lists and archives locks.
glow_apt_get() {
    local log status waited=0
    log=$(mktemp)
    while :; do
        status=0
        glow_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@" 2>"$log" || status=$?
        if [ "$status" != 0 ] && grep -q '^E: Could not get lock' "$log" && [ "$waited" -lt 600 ]; then
            [ "$waited" != 0 ] || echo "Waiting for apt's lock: $(grep -m1 '^E: Could not get lock' "$log")" >&2
            sleep 5
            waited=$((waited + 5))
            continue
        fi
        cat "$log" >&2
        rm -f "$log"
        return "$status"
    done
}

# glow_installed PACKAGE: PACKAGE is installed.
glow_installed() {
    grep -q 'install ok installed' < <(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)
}

# glow_need_packages PACKAGE...: installs those that are not installed yet. The installs of this
# user's runs go one at a time, in line on a lock of their own (a first run's checks start side
# by side and each installs what it needs; waiting on apt's own locks polled apt-get every 5 s),
# and the package lists one of them fetched within the hour serve the next: fetched anew only
# when an install fails on them (a package they lack, or one gone from the archive since).
glow_need_packages() {
    local missing
    missing=$(glow_missing "$@")
    [ -n "$missing" ] || return 0
    mkdir -p "$glow_cache"
    (
        flock 9
        # Another run may have installed them while this one waited.
        missing=$(glow_missing "$@")
        [ -n "$missing" ] || exit 0
        echo "Installing ${missing//$'\n'/ }"
        # shellcheck disable=SC2086 # one word a package
        if [ -n "$(find "$glow_cache/apt-lists.fetched" -mmin -60 2>/dev/null)" ]; then
            glow_apt_get install -y -q --no-install-recommends $missing 2>/dev/null && exit 0
            echo "The package lists fetched within the hour do not serve that: fetching them anew"
        fi
        # shellcheck disable=SC2086
        if ! { glow_apt_update && glow_apt_get install -y -q --no-install-recommends $missing; }; then
            glow_explain_skew $missing
            exit 1
        fi
    ) 9>"$glow_cache/.apt.lock"
}

# glow_missing PACKAGE...: those of PACKAGE... that are not installed, one line each.
glow_missing() {
    local package
    for package in "$@"; do
        glow_installed "$package" || echo "$package"
    done
}

# glow_apt_update: apt-get update, its time noted for glow_need_packages.
glow_apt_update() {
    glow_apt_get update -q && mkdir -p "$glow_cache" && touch "$glow_cache/apt-lists.fetched"
}

# glow_explain_skew PACKAGE...: says so when a foreign architecture's package cannot install
# because the archive is mid-update: multiarch wants the same version for every architecture,
# and a mirror may carry the host's new version before the foreign one.
glow_explain_skew() {
    local package host foreign
    for package in "$@"; do
        case "$package" in *:*) ;; *) continue ;; esac
        host=$(apt-cache policy "${package%:*}" | awk '$1 == "Candidate:" { print $2 }')
        foreign=$(apt-cache policy "$package" | awk '$1 == "Candidate:" { print $2 }')
        if [ -n "$host" ] && [ "$host" != "$foreign" ]; then
            echo "The archive is mid-update: ${package%:*} is $host for this machine but" \
                "${foreign:-missing} for ${package#*:}, and both must be the same version." \
                "Try again once the mirror has both." >&2
        fi
    done
}

# glow_add_architecture ARCH: lets apt install ARCH's packages beside the machine's own.
glow_add_architecture() {
    [ "$1" = "$(dpkg --print-architecture)" ] && return 0
    grep -qx "$1" < <(dpkg --print-foreign-architectures) && return 0
    mkdir -p "$glow_cache"
    (
        flock 9
        grep -qx "$1" < <(dpkg --print-foreign-architectures) && exit 0
        glow_root dpkg --add-architecture "$1" && glow_apt_update
    ) 9>"$glow_cache/.apt.lock"
}

# glow_cross_packages ARCH: what building both programs for ARCH with Debian's cross compilers
# needs, on top of the machine's own Qt 6 (whose moc and uic serve the build).
glow_cross_packages() {
    case "$1" in
        armhf | arm64) echo "crossbuild-essential-$1 qt6-base-dev qt6-base-dev:$1 libx11-dev:$1" ;;
        *) echo "cannot build for $1: armhf and arm64 are the Raspberry Pi's" >&2; return 1 ;;
    esac
}

# glow_qt_major [MAJOR]: the Qt major to build with, 6 unless the system has only Qt 5
# (Raspberry Pi OS Bullseye).
glow_qt_major() {
    if [ -n "${1:-}" ]; then
        echo "$1"
        return
    fi
    # Qt 6 installed answers at once: apt builds its cache anew for each question on machines
    # that keep none (Debian's container images), a second each.
    if glow_installed qt6-base-dev; then
        echo 6
        return
    fi
    # A machine whose package lists were never fetched knows neither Qt.
    apt-cache show qtbase5-dev >/dev/null 2>&1 || glow_apt_update >&2
    if apt-cache show qt6-base-dev >/dev/null 2>&1; then
        echo 6
    else
        echo 5
    fi
}

# glow_qt_packages MAJOR: what building Glowdial with that Qt major needs.
glow_qt_packages() {
    case "$1" in
        6) echo qt6-base-dev ;;
        5) echo qtbase5-dev qtbase5-dev-tools ;;
        *) echo "Qt major must be 5 or 6, not $1" >&2; return 1 ;;
    esac
}

# glow_tracked_files: the files under version control, as they stand in the working tree (or, outside
# a checkout, every file but the build folders), sorted. A file that git does not track is no part
# of a release, whatever it holds: it is left out, with a word.
glow_tracked_files() {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files -z --others --exclude-standard | while IFS= read -r -d '' tracked; do
            echo "warning: $tracked is not under version control: it is left out of the source package" >&2
        done
        git ls-files -z --cached | while IFS= read -r -d '' tracked; do [ -f "$tracked" ] && printf '%s\0' "$tracked"; done
    else
        find . \( -path ./build -o -path './build-*' -o -path './obj-*' -o -path ./.git \) -prune -o -type f -printf '%P\0'
    fi | LC_ALL=C sort -z
}

# glow_tree_id: a fingerprint of what glow_tracked_files lists: the names, the contents and which
# are programs. A build records it, so that a later run reuses the build only for the same tree.
glow_tree_id() {
    local files
    files=$(mktemp)
    glow_tracked_files >"$files" 2>/dev/null
    { xargs -0 -r sha256sum <"$files"; xargs -0 -r stat -c '%A %n' <"$files"; } | sha256sum | cut -d' ' -f1
    rm -f "$files"
}

# --- Roots of Debian releases ---------------------------------------------------------------
# Minimal roots of the Debian releases in the file releases (Raspberry Pi OS Bookworm, Trixie and
# the next), made with mmdebstrap from the archive this machine's apt uses, kept in the cache and
# rebuilt when missing, broken or a week old. Making and entering them needs root (or sudo).

glow_cache=${XDG_CACHE_HOME:-$HOME/.cache}/glowdial
glow_tree=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# glow_releases [COLUMN VALUE]: the numbers of the releases served, oldest first; with COLUMN
# and VALUE, those whose COLUMN (name, kind, wayland) is VALUE.
glow_releases() {
    awk -v column="${1:-}" -v value="${2:-}" '
        BEGIN { split("number name kind wayland", names); for (i in names) at[names[i]] = i }
        /^#/ || !NF { next }
        column == "" || $at[column] == value { print $1 }' "$glow_tree/releases"
}

# glow_release_before RELEASE: the release served before it (nothing for the first), which a
# release upgrade to it comes from.
glow_release_before() {
    glow_releases | awk -v release="$1" '$1 < release { found = $1 } END { print found }'
}

# glow_release_field RELEASE COLUMN: that release's name, kind or wayland.
glow_release_field() {
    local found
    found=$(awk -v release="$1" -v column="$2" '
        BEGIN { split("number name kind wayland", names); for (i in names) at[names[i]] = i }
        !/^#/ && NF && $1 == release { print $at[column] }' "$glow_tree/releases")
    [ -n "$found" ] || { echo "Debian release must be one of $(glow_releases | paste -sd' '), not $1" >&2; return 1; }
    echo "$found"
}

# glow_codename RELEASE: Debian's name for the release.
glow_codename() {
    glow_release_field "$1" name
}

# glow_host_release: the Debian release this machine runs (Raspberry Pi OS says the same), read
# from its codename: a testing release has no VERSION_ID.
glow_host_release() {
    local codename found
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    found=$(glow_releases name "$codename")
    [ -n "$found" ] || { echo "this machine runs ${codename:-a release without a codename}, which this tree does not serve" >&2; return 1; }
    echo "$found"
}

# glow_archive LABEL: the address apt uses for Debian's archive (Debian) or its security archive
# (Debian-Security).
glow_archive() {
    apt-cache policy | awk -v label="l=$1," '
        $1 ~ /^[0-9]+$/ && $2 ~ /^[a-z]+:\/\// { uri = $2 }
        $1 == "release" && index($2, label) && index($2, "o=Debian,") { print uri; exit }'
}

# glow_testing_says RELEASE LOG: where RELEASE is a testing release and LOG shows apt failing on
# Debian's archive (a package missing or not installable, a list that does not read), says that
# the testing archive is the cause, which a later copy of it may mend, and not this tree.
glow_testing_says() {
    [ "$(glow_release_field "$1" kind)" = testing ] || return 0
    if grep -q -E "^E: (Unable to locate package|Unable to correct problems|Package '.*' has no installation candidate)|unmet dependencies|is not going to be installed|Depends: .* but it is not" "$2"; then
        echo "Debian $1 ($(glow_codename "$1")) is Debian's testing release, and its archive here is broken:" \
            "a package above is missing or cannot be installed there; nothing of this tree is at fault" >&2
    fi
}

# glow_minimal_root RELEASE: prints the path of a tarball of a pristine minimal root (minbase,
# apt pointing at the release, its updates and its security archive, with the package lists it
# fetched then, so that apt-get update in a root fetches only what changed since). Runs side by
# side wait on one lock, so that one makes the tarball and the others take it whole.
glow_minimal_root() {
    local codename tarball
    codename=$(glow_codename "$1")
    tarball=$glow_cache/$codename-minbase.tar
    mkdir -p "$glow_cache"
    (
        flock 9
        if [ -z "$(find "$tarball" -mtime -7 2>/dev/null)" ] || [ "$(cat "$tarball.made" 2>/dev/null)" != with-lists ]; then
            glow_make_minimal_root "$1" "$tarball" && echo with-lists >"$tarball.made"
        fi
    ) 9>"$tarball.lock" || return 1
    echo "$tarball"
}

# glow_make_minimal_root RELEASE TARBALL: makes TARBALL with mmdebstrap, through a temporary file
# of its own that takes TARBALL's place once whole.
glow_make_minimal_root() {
    local codename archive security log made options
    codename=$(glow_codename "$1")
    glow_need_packages mmdebstrap debian-archive-keyring >&2
    archive=$(glow_archive Debian)
    security=$(glow_archive Debian-Security)
    [ -n "$archive" ] || { echo "apt names no Debian archive to make a root from" >&2; return 1; }
    [ -n "$security" ] || security=${archive%/debian}/debian-security
    # The archive's copy of a testing release may be past its Valid-Until, as a snapshot of it
    # is: the root reads Debian's entries regardless, those alone (ours are checked as a Pi does).
    options=
    [ "$(glow_release_field "$1" kind)" != testing ] || options="[check-valid-until=no] "
    log=$(mktemp)
    made=$(mktemp -p "$glow_cache" --suffix=.tar "$codename-minbase.XXXXXX")
    echo "Making a minimal Debian $1 root from $archive" >&2
    if ! glow_root mmdebstrap --variant=minbase --mode=root --format=tar --skip=cleanup/apt/lists "$codename" "$made" \
        "deb $options$archive $codename main" "deb $options$archive $codename-updates main" \
        "deb $options$security $codename-security main" >"$log" 2>&1; then
        tail -20 "$log" >&2
        glow_testing_says "$1" "$log"
        glow_root rm -f "$log" "$made"
        return 1
    fi
    glow_root chmod 644 "$made"
    glow_root mv "$made" "$2"
    rm -f "$log"
}

# glow_fresh_root RELEASE DIRECTORY [TARBALL]: unpacks a pristine minimal root of RELEASE, or
# TARBALL (see glow_prepared_root), into DIRECTORY.
glow_fresh_root() {
    local tarball=${3:-}
    [ -n "$tarball" ] || tarball=$(glow_minimal_root "$1")
    if ! { glow_root rm -rf "$2" && glow_root mkdir -p "$2" && glow_root tar -C "$2" -xf "$tarball" \
        && glow_root cp /etc/resolv.conf "$2/etc/resolv.conf"; }; then
        echo "cannot unpack $tarball into $2 ($(df -h --output=avail "${2%/*}" 2>/dev/null | tail -1 | tr -d ' ') free there)" >&2
        return 1
    fi
    # A throwaway root needs no fsync after every file that dpkg writes, the slowest part of
    # installing there.
    echo force-unsafe-io | glow_root tee "$2/etc/dpkg/dpkg.cfg.d/glowdial-unsafe-io" >/dev/null
}

# glow_scratch [TEMPLATE [ROOTS [whole]]]: makes a new folder for ROOTS throwaway roots (one unless
# said; mktemp's TEMPLATE) and prints
# its path: in a tmpfs, where unpacking and removing a root costs a fraction of what it costs on
# disk, when the tmpfs takes devices and programs and there is room; in the cache on disk
# otherwise. Room is counted under a lock, less what the folders given out before may still grow
# to: in what the tmpfs has free, and in what memory the machine and this process's control group
# have left (a tmpfs's files are memory), less there what the rest of a check needs beside its
# roots (compilers, Xvfb, QEMU), so that roots started together never take more than there is. A
# folder's share is ROOTS roots', less what the folder holds already, for as long as the folder is
# there and the script that asked for it runs: a root goes on growing long after it is unpacked.
# A folder asked for "whole" counts its whole share and is never read: du opens every folder in
# it, and piuparts fails a package when any process has a file open inside its chroot.
glow_root_share=$((1536 * 1024)) # KiB: the largest roots grow to some 1.4 GB
glow_scratch_margin=$((4 * 1024 * 1024))
glow_scratch() {
    local template=${1:-tmp.XXXXXXXXXX} roots=${2:-1} shm=/dev/shm/glowdial-$UID folder
    if glow_shm_takes_roots && mkdir -p "$shm/.shares" && folder=$(
            exec 9>"$shm/.shares.lock" && flock 9 || exit 1
            read -r tmpfs memory < <(glow_scratch_room)
            pending=$(glow_scratch_pending "$shm/.shares")
            [ "$((tmpfs - pending))" -ge "$((roots * glow_root_share))" ] || exit 1
            [ "$((memory - pending))" -ge "$((roots * glow_root_share + glow_scratch_margin))" ] || exit 1
            folder=$(mktemp -d -p "$shm" "$template") || exit 1
            share=$(mktemp -p "$shm/.shares")
            printf '%s %s %s %s\n' "$$" "$folder" "$roots" "${3:-}" >"$share"
            echo "$folder"
        ); then
        echo "$folder"
        return
    fi
    mkdir -p "$glow_cache"
    mktemp -d -p "$glow_cache" "$template"
}

# glow_shm_takes_roots: the tmpfs at /dev/shm takes devices and programs, and writes.
glow_shm_takes_roots() {
    # The mount that is seen there is the last of those stacked at /dev/shm.
    grep -q -v -E '(^|,)(nodev|noexec|nosuid|ro)(,|$)' < <(findmnt -n -o OPTIONS -T /dev/shm 2>/dev/null | tail -n 1)
}

# glow_scratch_pending SHARES: KiB that the folders given out may still take: each one's share less
# what it holds. A share whose folder is gone, or whose script has ended, is over.
glow_scratch_pending() {
    local share pid folder roots whole pending=0 used
    for share in "$1"/*; do
        [ -f "$share" ] || continue
        read -r pid folder roots whole <"$share" || true
        if [ -z "$folder" ] || [ ! -d "$folder" ] || ! kill -0 "$pid" 2>/dev/null; then
            rm -f "$share"
            continue
        fi
        used=0
        [ "$whole" = whole ] || used=$(du -sk "$folder" 2>/dev/null | cut -f1)
        [ "${used:-0}" -ge "$((${roots:-1} * glow_root_share))" ] || pending=$((pending + ${roots:-1} * glow_root_share - ${used:-0}))
    done
    echo "$pending"
}

# glow_memory_available: KiB of memory the machine has available.
glow_memory_available() {
    awk '$1 == "MemAvailable:" { print $2 }' /proc/meminfo
}

# glow_scratch_room: KiB that roots in /dev/shm may take now: what the tmpfs has free, then the
# lesser of the machine's available memory and, where one limits it, the room left in this
# process's control group.
glow_scratch_room() {
    local tmpfs memory group limit=max used=0
    tmpfs=$(df -k --output=avail /dev/shm | tail -n 1)
    memory=$(glow_memory_available)
    # The memory controller of cgroup v2 (0::PATH), or of v1 (N:memory:PATH), whose "no limit"
    # is a number past any machine's memory.
    group=$(sed -n 's/^0:://p' /proc/self/cgroup 2>/dev/null)
    if [ -r "/sys/fs/cgroup$group/memory.max" ]; then
        limit=$(cat "/sys/fs/cgroup$group/memory.max") && used=$(cat "/sys/fs/cgroup$group/memory.current")
    else
        group=$(sed -n 's/^[0-9]*:memory://p' /proc/self/cgroup 2>/dev/null)
        if [ -n "$group" ] && [ -r "/sys/fs/cgroup/memory$group/memory.limit_in_bytes" ]; then
            limit=$(cat "/sys/fs/cgroup/memory$group/memory.limit_in_bytes") \
                && used=$(cat "/sys/fs/cgroup/memory$group/memory.usage_in_bytes")
        fi
    fi
    [ "$limit" != max ] || limit=$(((memory + used / 1024) * 1024))
    echo "$tmpfs $(printf '%s\n' "$memory" "$(((limit - used) / 1024))" | sort -n | sed -n 1p)"
}

# glow_prepared_root RELEASE NAME COMMANDS [BASE]: prints the path of a tarball of a minimal root
# of RELEASE, or of the prepared root BASE, where COMMANDS (sh, as root, this tree's debian/ at
# /src/debian) installed a set of packages, for the roots whose check is not what installing
# into a minimal root does: a package build's build dependencies, a checking tool. Made once a
# set, and anew when COMMANDS, debian/control or the root it starts from change. Runs side by
# side wait on one lock.
glow_prepared_root() {
    local release=$1 name=$2 commands=$3 minimal=${4:-} key tarball
    [ -n "$minimal" ] || minimal=$(glow_minimal_root "$release") || return 1
    key=$({ printf '%s\n' "$commands"; stat -c '%Y %s' "$minimal"; cat debian/control; } | sha256sum | cut -d' ' -f1)
    tarball=$glow_cache/prepared-$(glow_codename "$release")-$name.tar
    (
        flock 9
        [ -e "$tarball" ] && [ "$(cat "$tarball.key" 2>/dev/null)" = "$key" ] && exit 0
        echo "Preparing a Debian $release root for $name" >&2
        local root made status=0
        root=$(glow_scratch "prepared-$name.XXXXXX")
        glow_fresh_root "$release" "$root" "$minimal"
        glow_in_root "$root" --ro-bind "$PWD/debian" /src/debian --setenv DEBIAN_FRONTEND noninteractive -- \
            sh -c "$commands" >"$tarball.log" 2>&1 || status=$?
        if [ "$status" = 0 ]; then
            glow_root find "$root/var/cache/apt/archives" -maxdepth 1 -name '*.deb' -delete
            glow_root rm -rf "$root/src"
            made=$(mktemp -p "$glow_cache" --suffix=.tar "prepared-$name.XXXXXX")
            glow_root tar --numeric-owner -C "$root" -cf "$made" . && glow_root chmod 644 "$made" \
                && glow_root mv "$made" "$tarball" && echo "$key" >"$tarball.key" || status=$?
        else
            tail -20 "$tarball.log" >&2
        fi
        glow_root rm -rf "$root"
        exit "$status"
    ) 9>"$tarball.lock" || return 1
    echo "$tarball"
}

# glow_build_profile ARCH: the build profile of a cross build for ARCH. The armhf glowline we
# publish is the static one that runs on every Pi; the armel cross compiler it needs runs on the
# build machines (amd64, arm64), not on a Pi, which builds the plain packages for itself.
glow_build_profile() {
    [ "$1" != armhf ] || echo --build-profiles=pkg.glowdial.static
}

# glow_build_root RELEASE ARCH: prints the path of a tarball of a minimal root of RELEASE with the
# build dependencies for ARCH installed, made once a set: they take most of a build's time, and a
# root with them alone builds the same bytes. Each architecture's starts from one root of the
# release with build-essential and dpkg-dev, which every build installs first: the compilers and
# Perl, the largest part, are unpacked once a release rather than once an architecture.
glow_build_root() {
    local foreign="" tools
    [ "$2" = "$(dpkg --print-architecture)" ] || foreign="-a $2 $(glow_build_profile "$2")"
    tools=$(glow_prepared_root "$1" build-tools "set -e
apt-get update -q
apt-get install -q -y --no-install-recommends build-essential dpkg-dev
apt-get clean") || return 1
    glow_prepared_root "$1" "build-$2" "$(cat <<COMMANDS
set -e
[ -z "$foreign" ] || dpkg --add-architecture "$2"
apt-get update -q
${foreign:+apt-get install -q -y --no-install-recommends crossbuild-essential-$2}
apt-get build-dep -q -y --no-install-recommends $foreign /src
apt-get clean
COMMANDS
)" "$tools"
}

# glow_in_root ROOT [BWRAP OPTION...] -- COMMAND...: runs COMMAND as root inside ROOT, entered
# through a private mount namespace and pivot_root (bubblewrap), never chroot: the kernel refuses
# user namespaces, which the fake thermal zone needs, to a chrooted process. ROOT gets its own
# /proc, /dev and /tmp, the machine's /sys read-only, and the network.
# Each root downloads into a package cache of its own, since apt holds the lock of its cache for
# its whole run and roots run side by side. What Debian's archive gave one root serves the others:
# the release's shared cache is bound read-only, linked from the root's own, and takes back the
# packages the root fetched. Never ours (glow*), either way: test repositories publish other bytes
# under the same names, and apt takes a cached file of the right name and size without checking
# it.
glow_in_root() {
    local root=$1 codename options=() shared archives status=0
    shift
    while [ "$1" != -- ]; do options+=("$1"); shift; done
    shift
    # shellcheck disable=SC1091,SC2031 # the root's own, read in a subshell on purpose
    codename=$(. "$root/etc/os-release" && echo "$VERSION_CODENAME")
    shared=$glow_cache/apt-$codename
    archives=$root/var/cache/apt/archives
    mkdir -p "$shared"
    glow_need_packages bubblewrap >&2
    glow_root mkdir -p "$archives/partial"
    # One ln for them all (a process a package took a second a root), which leaves a name the
    # root has already as it is.
    glow_root find "$shared" -maxdepth 1 -type f -name '*.deb' ! -name 'glow*' -printf '/var/cache/apt/shared/%f\0' \
        | glow_root xargs -0 -r ln -s -t "$archives" 2>/dev/null || true
    glow_root bwrap --bind "$root" / --proc /proc --dev /dev --perms 1777 --tmpfs /tmp --ro-bind /sys /sys \
        --ro-bind "$shared" /var/cache/apt/shared \
        --setenv PATH /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        --setenv HOME /root --unsetenv TMPDIR --die-with-parent \
        "${options[@]}" -- "$@" || status=$?
    # shellcheck disable=SC2016 # the inner shell's own variables
    glow_root find "$archives" -maxdepth 1 -type f -name '*.deb' ! -name 'glow*' -exec sh -c '
        shared=$1
        shift
        for deb; do
            [ -e "$shared/${deb##*/}" ] || { cp "$deb" "$shared/.${deb##*/}.$$" && mv "$shared/.${deb##*/}.$$" "$shared/${deb##*/}"; }
        done' sh "$shared" {} + 2>/dev/null || true
    return "$status"
}

# glow_work_root RELEASE: prints the path of a cached root of RELEASE for building and testing
# this tree, unpacked from the minimal one; what the scripts install there stays for the next
# run. A root that is missing, a week old or cannot run a command is made anew.
glow_work_root() {
    local root
    root=$glow_cache/$(glow_codename "$1")-work
    mkdir -p "$glow_cache"
    # Made by one run at a time, and ready only once whole.
    (
        flock 9
        if [ -z "$(find "$root/.glowdial-ready" -mtime -7 2>/dev/null)" ] \
            || ! glow_in_root "$root" -- true 2>/dev/null; then
            echo "Unpacking a Debian $1 work root in $root" >&2
            glow_root rm -f "$root/.glowdial-ready"
            glow_fresh_root "$1" "$root" || exit 1
            glow_root touch "$root/.glowdial-ready"
        fi
    ) 9>"$root.lock" || return 1
    echo "$root"
}
