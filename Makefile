# SPDX-License-Identifier: MIT
# The checks of this tree as a graph: one target a check, the builds and roots they need as
# targets they depend on, so that each is made once however many checks need it, and any check
# runs alone with just what it needs (make piuparts-13). Make, as debian/rules is: what Debian
# reads graphs of steps in, and -j, -O and -k give side by side, whole outputs and every failure.
# The scripts under scripts/ are the steps; the programs themselves build with CMake (see the
# README).
#   make check -j3 -O -k     every check, three at a time, each one's output whole, on past a failure
#   make list                the checks
#   make needs               what they need: the builds, the previous release's, the servers' root
#   make list-needs          those targets
# Each check's time and outcome lands in build/checks/CHECK.time.

SHELL := /bin/bash
host := $(shell dpkg --print-architecture)
architectures := $(sort $(host) armhf arm64)
# The releases served, and what differs between them, come from the file releases.
releases := $(shell . scripts/lib.sh && glow_releases)
host_release := $(shell . scripts/lib.sh && glow_host_release 2>/dev/null)
# Those 1.0.0 was built for: on a later one, the first packages of ours a Pi had are those of
# the release before, which it kept through its release upgrade.
previous_releases := $(filter $(releases),$(shell . harness/lib.sh && echo "$$glow_previous_releases"))
later_releases := $(filter-out $(previous_releases),$(releases))
# before RELEASE: the release before it; upgrades: the releases a Pi upgrades to.
pairs := $(join $(releases),$(addprefix :,$(wordlist 2,99,$(releases))))
before = $(patsubst %:$1,%,$(filter %:$1,$(pairs)))
upgrades := $(wordlist 2,99,$(releases))
oldest := $(firstword $(releases))
newest_first := $(shell printf '%s\n' $(releases) | sort -rn)
boards := pi0 pi2 pi3 pi4

# each PATTERN: PATTERN with each release for its %, the newest first.
each = $(foreach r,$(newest_first),$(subst %,$r,$1))
emulated := $(filter-out $(host),armhf arm64)
# The longest first, as a first run on two processors took them: they start first when the jobs
# are few, and the run ends on short ones rather than on one long check with the other processor
# idle. The checks that mostly wait (the boards, QEMU machines that spend their time waiting on
# the guest, and the ARM1176 checks, on the Glowline tests' 2 s pauses) start one at a time
# between busy ones: three side by side left both processors idle for most of a minute.
installs := $(foreach a,$(emulated),$(call each,install-%-$a))
arm1176 := $(call each,arm1176-%)
checks := first-boot trust $(call each,repository-%) publishing enrol publisher $(addprefix release-upgrade-,$(upgrades)) \
	board-pi4 $(wordlist 1,2,$(installs)) $(word 1,$(arm1176)) $(wordlist 3,4,$(installs)) board-pi2 \
	$(wordlist 5,99,$(installs)) cross-armhf cross-arm64 $(word 2,$(arm1176)) \
	$(addprefix suite-,$(filter-out $(host_release),$(newest_first))) board-pi3 sanitize qt5 $(wordlist 3,99,$(arm1176)) \
	$(call each,autopkgtest-%) board-pi0 $(call each,piuparts-%) deps reprotest-$(oldest) \
	$(call each,install-%-$(host)) $(call each,lintian-%) checkout shellcheck here versions \
	$(call each,dbgsym-%) $(call each,blhc-%)

needs := $(addprefix packages-,$(releases)) $(addprefix previous-,$(releases)) $(addprefix keyring-,$(releases)) \
	helpers services

.PHONY: check needs list list-needs $(checks) $(needs)
.DEFAULT_GOAL := list

check: $(checks)
needs: $(needs)

list:
	@printf '%s\n' $(checks)
list-needs:
	@printf '%s\n' $(needs)

# timed COMMAND: runs COMMAND for the target, with its time, the processor time it took (what a
# machine of few cores runs short of; that of processes in a PID namespace of their own, the
# boards' QEMU and the test servers, escapes the count), when it ran (CHECK.span: the clock's
# seconds at its start and end) and its outcome on record. The steps run
# as they do alone: make's flags (-k among them) must not reach the builds they start.
timed = @unset MAKEFLAGS MFLAGS MAKELEVEL MAKEOVERRIDES; mkdir -p build/checks; started=$$SECONDS; from=$$(date +%s); status=0; \
	$(1) || status=$$?; \
	times >build/checks/$@.cpu; echo "$$from $$(date +%s)" >build/checks/$@.span; \
	printf '%5d s %5d s cpu  %s%s\n' $$((SECONDS - started)) "$$(scripts/cpu-seconds <build/checks/$@.cpu)" '$@' \
	"$$([ $$status = 0 ] || echo "  (failed, status $$status)")" >build/checks/$@.time; exit $$status
lib = . harness/lib.sh &&

# --- What the checks need -------------------------------------------------------------------

# The minimal roots are made by the first that needs them, under a lock: depending on them would
# hold back the builds, which most checks wait for, behind the checks that need nothing.
services:
	$(call timed,$(lib) glow_service_root >/dev/null)

# This tree's packages of a release, source and binary, for every architecture (again only
# when the tree changed since they were built).
$(addprefix packages-,$(releases)): packages-%:
	$(call timed,scripts/packages --release $* --if-changed $(architectures) >/dev/null \
		&& scripts/packages --release $* --if-changed --source >/dev/null)

# The previous release's packages, built once a machine by its own scripts; on a release it was
# not built for, this tree's packages of the release before.
$(addprefix previous-,$(previous_releases)): previous-%:
	$(call timed,$(lib) glow_previous_packages $* $(architectures) >/dev/null)
$(foreach r,$(later_releases),$(eval previous-$r: packages-$(call before,$r)))

$(addprefix keyring-,$(releases)): keyring-%: packages-%
	$(call timed,harness/test-packages keyring $*)

helpers:
	$(call timed,$(lib) glow_helpers tst_glowline xwindow lcdshows)

# --- The checks -----------------------------------------------------------------------------

qt5:
	$(call timed,scripts/test 5)
sanitize:
	$(call timed,scripts/test --sanitize)
$(addprefix suite-,$(releases)):
	$(call timed,scripts/in-root $(@:suite-%=%) scripts/test)
cross-armhf cross-arm64:
	$(call timed,harness/test-cross $(@:cross-%=%))
shellcheck:
	$(call timed,scripts/shellcheck)
publisher:
	$(call timed,harness/test-publisher)

deps here checkout:
	$(call timed,harness/test-packages $@)
versions: $(addprefix packages-,$(releases))
	$(call timed,harness/test-packages $@)
# release_checks CHECK, PREREQUISITE...: CHECK-12 and CHECK-13, each after the prerequisites
# of its release (a % in them stands for it).
define release_checks
$(addprefix $(1)-,$(releases)): $(1)-%: $(2)
	$$(call timed,harness/test-packages $(1) $$*)
endef
$(eval $(call release_checks,dbgsym,packages-%))
$(eval $(call release_checks,blhc,packages-%))
$(eval $(call release_checks,autopkgtest,packages-%))
$(eval $(call release_checks,arm1176,packages-% helpers))
$(eval $(call release_checks,lintian,packages-% keyring-%))
$(eval $(call release_checks,piuparts,packages-% keyring-% previous-%))
reprotest-$(oldest): packages-$(oldest)
	$(call timed,harness/test-packages reprotest $(oldest))
define install_checks
$(addprefix install-$(1)-,$(architectures)): install-$(1)-%: packages-$(1) helpers
	$$(call timed,harness/test-packages install $(1) $$*)
endef
$(foreach r,$(releases),$(eval $(call install_checks,$(r))))

# (This tree's version is published from build/packages, every release's packages there.)
$(addprefix repository-,$(releases)): repository-%: $(addprefix packages-,$(releases)) previous-% helpers services
	$(call timed,harness/test-repository $*)
# release-upgrade-RELEASE: a Pi of the release before upgraded to RELEASE.
define upgrade_check
release-upgrade-$(1): $(addprefix packages-,$(releases)) helpers services
	$$(call timed,harness/test-repository --release-upgrade $(1))
endef
$(foreach r,$(upgrades),$(eval $(call upgrade_check,$(r))))
trust: packages-12 packages-13 services
	$(call timed,harness/test-trust)
publishing: packages-12 previous-12 services
	$(call timed,harness/test-publishing)
enrol: $(addprefix packages-,$(releases)) services
	$(call timed,harness/test-enrol)
first-boot: packages-13 services
	$(call timed,harness/test-first-boot)
$(addprefix board-,$(boards)): board-%: packages-13 helpers
	$(call timed,harness/test-board $*)
