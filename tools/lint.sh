#!/usr/bin/env bash
# The code style checks the test command runs (through ctest):
#   tools/lint.sh format         clang-format: every C++ file of the tree as .clang-format says
#                                (the tracked ones in a git checkout; outside one, such as an
#                                exported tree, every one found but those of the build folders)
#   tools/lint.sh tidy BUILDDIR [--all]
#                                clang-tidy (.clang-tidy) with the compile commands of
#                                BUILDDIR, on the product source files changed against the
#                                upstream branch (uncommitted changes included) or, where
#                                nothing differs from it (a fresh clone), on those of the
#                                last commit; --all: every product source file (minutes).
#                                Outside a git checkout nothing tells what changed: without
#                                --all it fails and says so
# Exits 1 naming what differs or what clang-tidy found.
set -euo pipefail
cd "$(dirname "$0")/.."

# True when this tree is the top of a git checkout (an exported tree, even one
# unpacked inside another checkout, is not).
in_checkout() { [[ "$(git rev-parse --show-toplevel 2>/dev/null)" == "$PWD" ]]; }

# The tree's C++ files: the tracked ones in a checkout, else every one found
# outside the build folders (build*/, as .gitignore has them) and .git/.
sources() {
  if in_checkout; then
    git ls-files '*.cpp' '*.h'
  else
    find . \( -path './build*' -o -path './.git' \) -prune -o -type f \( -name '*.cpp' -o -name '*.h' \) \
      -print | sed 's|^\./||' | sort
  fi
}

case "${1:-}" in
format)
  mapfile -t files < <(sources)
  # clang-format without files reads standard input: no file is a failure.
  if ((${#files[@]} == 0)); then
    echo "clang-format: no C++ file found under $PWD" >&2
    exit 1
  fi
  clang-format --dry-run --Werror "${files[@]}"
  where=$(in_checkout && echo "tracked" || echo "found (not a git checkout)")
  echo "clang-format: ${#files[@]} files $where as .clang-format says"
  ;;
tidy)
  build=${2:?usage: $0 tidy BUILDDIR [--all]}
  # The product's own code; the tests and benchmarks follow the format only.
  product() { grep -E '\.(cpp|h)$' | grep -vE '^(tests|bench|tools/fuzz)/' || true; }
  if [[ "${3:-}" == --all ]]; then
    mapfile -t changed < <(sources | grep -E '\.cpp$' | product)
  elif ! in_checkout; then
    echo "clang-tidy: $PWD is not a git checkout, so nothing tells which files changed;" \
      "check every product file with: tools/lint.sh tidy $build --all" >&2
    exit 1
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
