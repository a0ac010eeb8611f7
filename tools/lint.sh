#!/usr/bin/env bash
# The code style checks the test command runs (through ctest):
#   tools/lint.sh format         clang-format: every tracked C++ file as .clang-format says
#   tools/lint.sh tidy BUILDDIR [--all]
#                                clang-tidy (.clang-tidy) with the compile commands of
#                                BUILDDIR, on the product source files changed against the
#                                upstream branch (uncommitted changes included) or, where
#                                nothing differs from it (a fresh clone), on those of the
#                                last commit; --all: every product source file (minutes)
# Exits 1 naming what differs or what clang-tidy found.
set -euo pipefail
cd "$(dirname "$0")/.."

sources() { git ls-files "$@" 2>/dev/null || find . -name "$1" -not -path "./build*" | sed 's|^\./||'; }

case "${1:-}" in
format)
  mapfile -t files < <(git ls-files '*.cpp' '*.h')
  clang-format --dry-run --Werror "${files[@]}"
  echo "clang-format: ${#files[@]} files as .clang-format says"
  ;;
tidy)
  build=${2:?usage: $0 tidy BUILDDIR [--all]}
  # The product's own code; the tests and benchmarks follow the format only.
  product() { grep -E '\.(cpp|h)$' | grep -vE '^(tests|bench|tools/fuzz)/' || true; }
  if [[ "${3:-}" == --all ]]; then
    mapfile -t changed < <(git ls-files '*.cpp' | product)
  else
    base=$(git merge-base HEAD '@{upstream}' 2>/dev/null || true)
    list=$( { [[ -n "$base" ]] && git diff --name-only "$base"; git diff --name-only HEAD; } | sort -u)
    [[ -z "$list" ]] && list=$(git diff-tree --no-commit-id --name-only -r HEAD)
    mapfile -t changed < <(printf '%s\n' "$list" | product)
  fi
  # A changed header is checked through the source file of the same name.
  files=()
  for f in "${changed[@]}"; do
    [[ "$f" == *.h ]] && f=${f%.h}.cpp
    [[ -f "$f" ]] && files+=("$f")
  done
  mapfile -t files < <(printf '%s\n' "${files[@]}" | sort -u | grep . || true)
  if ((${#files[@]} == 0)); then
    echo "clang-tidy: no product source file changed"
    exit 0
  fi
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  run-clang-tidy -quiet -p "$build" -j "$(nproc)" "${files[@]/#/$PWD/}" >"$log" 2>&1 || true
  if grep -E "(warning|error): " "$log" | sort -u | grep .; then
    echo "clang-tidy: findings above (.clang-tidy says which checks run)" >&2
    exit 1
  fi
  if grep -q "clang-tidy.*not found\|Error while processing" "$log"; then
    cat "$log" >&2
    exit 1
  fi
  echo "clang-tidy: ${#files[@]} files, nothing found"
  ;;
*)
  echo "usage: $0 format | tidy BUILDDIR" >&2
  exit 2
  ;;
esac
