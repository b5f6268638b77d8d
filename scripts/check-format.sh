#!/usr/bin/env bash
# Fails when a C or C++ source of the tree differs from the project's
# clang-format style (.clang-format); prints the places. `clang-format -i`
# on the files named fixes them.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.c' '*.h' '*.cc' | xargs -0 clang-format --dry-run -Werror
