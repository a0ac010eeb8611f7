#!/usr/bin/env bash
# The test command's list of skipped tests (tools/ctest-skips.py), on what a
# real ctest run writes: a GoogleTest case that skips, the GPIO VM script
# without a kernel, a script that skips without a word, and tests that pass
# or fail, which are not listed.
#   skip_report.sh SOURCE_DIR SKIP_FIXTURE_EXECUTABLE
set -u
src=$1
fixture=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat >"$tmp/CTestTestfile.cmake" <<CTEST
add_test(gtest_skip "$fixture")
set_tests_properties(gtest_skip PROPERTIES SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")
add_test(gpio_vm "/usr/bin/env" "-u" "CI" "-u" "BV5_REQUIRE_VM_TESTS"
  "BV5_TEST_KERNEL=$tmp/no-such-kernel" "$src/tools/gpio-vm.sh" "/bin/true")
set_tests_properties(gpio_vm PROPERTIES SKIP_RETURN_CODE 77)
add_test(silent_skip "/bin/sh" "-c" "exit 77")
set_tests_properties(silent_skip PROPERTIES SKIP_RETURN_CODE 77)
add_test(passes "/bin/true")
add_test(fails "/bin/sh" "-c" "echo broken; exit 1")
CTEST
(cd "$tmp" && ctest --output-junit "$tmp/junit.xml" >"$tmp/ctest.log" 2>&1)
out=$(python3 "$src/tools/ctest-skips.py" "$tmp/junit.xml" 2>&1)
status=$?
failures=0
expect() {
  grep -qF -- "$1" <<<"$out" || {
    echo "FAILED: the list lacks: $1"
    failures=1
  }
}
[[ $status -eq 0 ]] || { echo "FAILED: exit status $status"; failures=1; }
expect "3 test(s) did not run:"
expect "  SKIPPED gtest_skip: needs a thing this machine lacks"
expect "  SKIPPED gpio_vm: !!!!! GPIO VM TESTS DID NOT RUN: BV5_TEST_KERNEL=$tmp/no-such-kernel is not a file."
expect "  SKIPPED silent_skip: NO REASON GIVEN (SKIP_RETURN_CODE=77)"
for name in passes fails; do
  if grep -q "SKIPPED $name" <<<"$out"; then
    echo "FAILED: $name is listed as skipped"
    failures=1
  fi
done
if ((failures)); then
  echo "--- list:"
  echo "$out"
  echo "--- ctest:"
  cat "$tmp/ctest.log"
  exit 1
fi
echo "$out"
