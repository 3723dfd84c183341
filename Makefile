# Entry points: `make demo` and `make test` do all set-up on a fresh machine.
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
ARM64_BUILD ?= build-arm64
JOBS ?= 2
# A test that hangs fails after this many seconds instead of holding up the whole run; the
# end-to-end tests, the campaign and the fuzz targets set limits of their own.
CTEST = ctest --output-on-failure --timeout 600
# Tests at a time: the end-to-end ones spend much of their time waiting on polls and
# back-offs of the hosts and the emulator, so one more than the cores keeps the CPU busy.
TEST_JOBS ?= 3

.PHONY: all setup deps tofu configure build test unit-test e2e-test e2e-terraform asan-test demo bench clean faults \
	build-arm64 arm64-test

all: build

setup: deps tofu

# Debian's packages, then libcurl from Debian's source package into the cache (once).
# UPGRADE=1 also brings the installed ones to the versions apt offers, Debian's security
# updates included (`make release` refuses a build that links older ones).
UPGRADE ?=
deps:
	@UPGRADE='$(UPGRADE)' bash scripts/install-deps.sh
	@bash scripts/build-curl.sh

tofu: deps
	@bash scripts/install-tofu.sh

# The build names the arm64 build, whose provider its end-to-end tests run under qemu; a build
# configured before is told it once.
ARM64_SETTING = VALTORRA_ARM64_BUILD:PATH=$(abspath $(ARM64_BUILD))
$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -D$(ARM64_SETTING)

configure: $(BUILD)/build.ninja
	@grep -qxF '$(ARM64_SETTING)' $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) -D$(ARM64_SETTING)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The provider alone for linux_arm64, cross-built through Debian's multiarch packages with the
# compiler flags and the static link of this machine's build (no tests, no emulator); libcurl
# for arm64 from Debian's source package first.
build-arm64: deps
	@bash scripts/build-curl.sh --arch arm64
	@[ -f $(ARM64_BUILD)/build.ninja ] || cmake -S . -B $(ARM64_BUILD) -G Ninja \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DVALTORRA_TESTS=OFF \
	  $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
	cmake --build $(ARM64_BUILD) -j $(JOBS) --target terraform-provider-valtorra

# Terraform, when the machine has it, runs the end-to-end suite a second time.
TERRAFORM ?= $(shell command -v terraform 2>/dev/null)

# Unit and end-to-end tests (OpenTofu, then Terraform when present), and beside them the
# unit tests again under ASan and UBSan, then the arm64 cross build and its tests under qemu:
# that second branch runs at a lower priority from the start, so it takes the CPU the
# end-to-end tests leave idle while the hosts and the emulator wait, and hardly slows the
# main build. What needs the arm64 provider runs in it, not in the first branch's ctest,
# which starts long before that provider is built.
test: deps
	$(MAKE) --no-print-directory --output-sync=line -j2 suites sanitized

.PHONY: suites sanitized
suites: setup build
	@echo "== unit tests, and end-to-end tests with $$($(BUILD)/bin/tofu version 2>/dev/null | grep -m1 -E '^OpenTofu v')"
	cd $(BUILD) && $(CTEST) -j $(TEST_JOBS) -E '$(ARM64_TESTS_RE)'
	$(MAKE) e2e-terraform

sanitized: deps
	nice -n 10 $(MAKE) asan-test
	nice -n 10 $(MAKE) arm64-test

# The end-to-end suite against Terraform; says so and passes when there is none.
e2e-terraform: build
ifeq ($(TERRAFORM),)
	@echo "== no terraform binary on the PATH: end-to-end tests ran with OpenTofu only"
else
	@echo "== end-to-end tests with $$($(TERRAFORM) version 2>/dev/null | grep -m1 -E '^Terraform v')"
	cd $(BUILD) && VALTORRA_TF_HOST=$(TERRAFORM) $(CTEST) -j $(TEST_JOBS) -L e2e \
	  -E '$(ARM64_TESTS_RE)'
endif

# What needs the arm64 provider: its end-to-end tests under qemu, and the release of both
# platforms; with OpenTofu, then Terraform when the machine has it, then the scan of their
# output. Run by the test binary itself rather than by ctest, so that `make test` can run them
# beside the other suites' ctest in the same build, which leaves them out.
ARM64_TESTS = Arm64Test.*:InstallTest.Release*
ARM64_TESTS_RE = ^(Arm64Test|InstallTest\.Release)
arm64-test: build build-arm64
	@echo "== linux_arm64 and release tests with $$($(BUILD)/bin/tofu version 2>/dev/null | grep -m1 -E '^OpenTofu v')"
	timeout 1800 $(BUILD)/e2e_test --gtest_filter='$(ARM64_TESTS)'
ifneq ($(TERRAFORM),)
	@echo "== linux_arm64 and release tests with $$($(TERRAFORM) version 2>/dev/null | grep -m1 -E '^Terraform v')"
	VALTORRA_TF_HOST=$(TERRAFORM) timeout 1800 $(BUILD)/e2e_test --gtest_filter='$(ARM64_TESTS)'
endif
	$(BUILD)/secret-scan --artifacts $(BUILD)/test-artifacts

# The oldest OpenTofu supported, built into the same cache beside the pinned one, runs a smoke
# part of the end-to-end suite with the short source: a purchase, a registration, DNS records
# in users' spellings and an import, the data sources, `show -json` after each apply, `make
# install`, and a host attached to the provider's debug mode. Not part of `make test`.
COMPAT_TOFU_VERSION ?= v1.6.3
COMPAT_TOFU = $(BUILD)/bin/tofu-$(COMPAT_TOFU_VERSION)
COMPAT_TESTS ?= VpsTest.PurchaseAppliesTheSettingsAndLeavesNothingToChange:VpsTest.ImportNormalisesTheIdAndPlansNoChanges:DomainTest.RegistrationWaitsAppliesTheSettingsAndLeavesNothingToChange:DnsRecordTest.EveryTypeInUsersSpellingsSettles:DnsRecordTest.ImportThenAnotherSpellingPlansNoChange:CatalogTest.ProductsListEveryPageInTheAPIsOrderFilteredByKindAndCurrency:CatalogTest.ProductOptionsFeedAPurchaseAndThePlanAfterIsEmpty:CatalogTest.ExtensionsSortBytewiseAndTheFilterGetsItsDot:CatalogTest.AvailabilitySendsTheNormalisedNameAndKeepsTheConfiguredOne:ServersDataSourceTest.ListsEveryPageInTheAPIsOrder:InstallTest.MakeInstallPutsTheProviderWhereInitFindsItWithoutConfiguration:ProviderBinaryTest.DebugModeLetsTheHostAttach
.PHONY: compat
compat: setup build
	@TOFU_VERSION=$(COMPAT_TOFU_VERSION) TOFU_LINK=$(COMPAT_TOFU) bash scripts/install-tofu.sh
	@echo "== end-to-end smoke tests with $$($(COMPAT_TOFU) version 2>/dev/null | grep -m1 -E '^OpenTofu v')"
	VALTORRA_TF_HOST=$(abspath $(COMPAT_TOFU)) $(BUILD)/e2e_test --gtest_filter='$(COMPAT_TESTS)'

unit-test: build
	cd $(BUILD) && $(CTEST) -j $(JOBS) -LE 'e2e|faults'

e2e-test: setup build build-arm64
	cd $(BUILD) && $(CTEST) -L e2e

# The whole fault campaign (OpenTofu, the provider, the emulator's faults); `make test` runs a
# reduced one. FAULT_JOBS cases at a time, plus the ones that mostly wait (slow answers, interrupts).
# What the cases recorded is then scanned for keys, as ctest does after the reduced campaign.
# Then RANDOM_SEQUENCES seeded random sequences (RANDOM_SEED: the first seed; the time if empty).
FAULT_JOBS ?= 3
RANDOM_SEQUENCES ?= 40
RANDOM_STEPS ?= 15
RANDOM_SEED ?=
faults: setup build
	$(BUILD)/secret-scan --reset --artifacts $(BUILD)/test-artifacts
	$(BUILD)/fault_campaign --jobs $(FAULT_JOBS)
	$(BUILD)/random_campaign --sequences $(RANDOM_SEQUENCES) --steps $(RANDOM_STEPS) \
	  --jobs $(FAULT_JOBS) $(if $(RANDOM_SEED),--seed $(RANDOM_SEED))
	$(BUILD)/random_campaign --cases --jobs $(FAULT_JOBS)
	VALTORRA_TF_HOST=$(TERRAFORM) $(BUILD)/random_campaign --cases --jobs $(FAULT_JOBS)
	$(BUILD)/secret-scan --artifacts $(BUILD)/test-artifacts

# The one sanitizer build: clang (which has libFuzzer) with ASan and UBSan, holding the
# unit tests and the fuzz targets. Line tables are all its reports need, and full debug
# information was a good part of its compile and link time. A build directory made by another compiler is
# made afresh, since CMake keeps the compiler it first found.
ASAN_CXX ?= clang++-19
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer
.PHONY: asan-build fuzz
asan-build: deps
	@if [ -f $(ASAN_BUILD)/CMakeCache.txt ] && \
	    ! grep -q '^CMAKE_CXX_COMPILER:.*$(ASAN_CXX)$$' $(ASAN_BUILD)/CMakeCache.txt; then \
	  echo "== $(ASAN_BUILD) was made by another compiler: configuring it afresh"; rm -rf $(ASAN_BUILD); fi
	CXX=$(ASAN_CXX) cmake -S . -B $(ASAN_BUILD) -G Ninja -DVALTORRA_SANITIZE=ON \
	  -DVALTORRA_FUZZ=ON -DVALTORRA_E2E=OFF -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only \
	  $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# Unit tests, and each fuzz target for a few seconds after replaying its seeds.
asan-test: asan-build
	cd $(ASAN_BUILD) && $(SANITIZER_ENV) $(CTEST) -j $(JOBS)

# Each fuzz target for FUZZ_SECONDS (FUZZ_TARGETS: some of them; FUZZ_JOBS: processes per
# target); new inputs go to FUZZ_CORPUS, not into the repository. Long runs get a build of
# their own, optimised as fuzzing builds usually are: the -O0 sanitizer build of `make test`
# runs the client's target several times slower.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
FUZZ_TARGETS ?=
FUZZ_CORPUS ?= $(HOME)/.cache/terraform-provider-valtorra/fuzz
fuzz: deps
	CXX=$(ASAN_CXX) cmake -S . -B $(FUZZ_BUILD) -G Ninja -DVALTORRA_SANITIZE=ON -DVALTORRA_FUZZ=ON \
	  -DVALTORRA_E2E=OFF -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O1 -gline-tables-only -fno-omit-frame-pointer" \
	  $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	$(SANITIZER_ENV) FUZZ_JOBS=$(FUZZ_JOBS) bash tests/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_CORPUS) $(FUZZ_TARGETS)

# ThreadSanitizer, apart from `make test`: a build of its own, the unit tests and the
# 200-record DNS case with OpenTofu driving the instrumented provider; any report fails it.
CCACHE := $(shell command -v ccache 2>/dev/null)
.PHONY: tsan
tsan: setup
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DVALTORRA_TSAN=ON -DVALTORRA_SANITIZE=OFF -DVALTORRA_STATIC=OFF \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	@bash scripts/tsan.sh $(TSAN_BUILD) $(JOBS)

demo: setup build
	@bash scripts/demo.sh

bench: setup build
	@bash scripts/bench.sh

# The built provider, stripped as released, into ~/.terraform.d/plugins, which Terraform and
# OpenTofu both search without any configuration; `init` then finds it.
.PHONY: install
install: build
	@bash scripts/install-provider.sh $(BUILD)

# The zips (this machine's platform and linux_arm64), manifest and SHA256SUMS of this version,
# in $(RELEASE_DIR), with the debug information beside them; SIGN_KEY=<gpg key id> also
# writes the sums' detached signature. Only a clean checkout at its tag vX.Y.Z is released,
# and only when every linked package is at the version apt offers (else: make deps UPGRADE=1);
# SNAPSHOT=1 packs any build as VERSION-SNAPSHOT. An SPDX bill of materials beside each zip.
RELEASE_DIR ?= $(BUILD)/release
SIGN_KEY ?=
SNAPSHOT ?=
.PHONY: release
release: build build-arm64
	@SIGN_KEY='$(SIGN_KEY)' SNAPSHOT='$(SNAPSHOT)' bash scripts/release.sh $(BUILD) $(RELEASE_DIR) $(ARM64_BUILD)

# docs/ from the built provider's schema (through OpenTofu, against nothing) and examples/;
# the e2e suite fails while the committed pages differ.
.PHONY: docs
docs: setup build
	python3 scripts/gen-docs.py --host $(BUILD)/bin/tofu --provider $(BUILD)/terraform-provider-valtorra

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(ARM64_BUILD)
