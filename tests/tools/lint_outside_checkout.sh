#!/usr/bin/env bash
# The format check in a tree that is not a git checkout (an exported source
# tree): it checks the files it finds there, leaves the build folders out, and
# fails on a file that differs; a tree without C++ files fails saying so.
#   lint_outside_checkout.sh SOURCE_DIR
set -u
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

# A tree: the script, the style, one formatted file, and a misformatted one in
# a build folder, which is not checked.
tree() {
  rm -rf "$tmp/tree"
  mkdir -p "$tmp/tree/tools" "$tmp/tree/net" "$tmp/tree/build/x"
  cp "$src/tools/lint.sh" "$tmp/tree/tools/"
  cp "$src/.clang-format" "$tmp/tree/"
  printf 'int Formatted() {\n    return 1;\n}\n' >"$tmp/tree/net/Good.cpp"
  printf 'int   Built(){return 1;}\n' >"$tmp/tree/build/x/moc_Built.cpp"
}

# case | extra set-up | expected status | text the output must hold
check() {
  local name=$1 setup=$2 expected=$3 text=$4
  tree
  (cd "$tmp/tree" && eval "$setup")
  out=$(bash "$tmp/tree/tools/lint.sh" format </dev/null 2>&1)
  status=$?
  if [[ $status -ne $expected || "$out" != *"$text"* ]]; then
    echo "FAIL $name: status $status (expected $expected), output:"
    echo "$out"
    failures=$((failures + 1))
  else
    echo "ok   $name: $(grep -m 1 -E "error:|clang-format:" <<<"$out")"
  fi
}

check "formatted tree" ":" 0 "1 files found (not a git checkout)"
check "misformatted file" "printf 'int   Bad(){return 1;}\n' >net/Bad.cpp" 1 "net/Bad.cpp"
check "misformatted header" "printf 'struct   B{int x;};\n' >net/Bad.h" 1 "net/Bad.h"
check "no C++ file" "rm net/Good.cpp" 1 "no C++ file found"
exit $((failures > 0))
