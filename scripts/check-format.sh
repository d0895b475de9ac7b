#!/usr/bin/env bash
# Fails when a C++ file of the tree drifts from .clang-format. With --fix,
# rewrites the files instead. The gSOAP declaration file is soapcpp2's input,
# in its own syntax, and stays as written.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h' ':!contract/DispatcherProxy.h')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
else
  clang-format --dry-run --Werror "${files[@]}"
fi
