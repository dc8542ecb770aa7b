#!/bin/sh
# Records the outputs tests/tools/recorded_outputs_test.cpp compares against: run after a change
# that alters a result on purpose, from the worktree root, with build/ built.
set -e
build/tests/test_tools_recorded_outputs >/dev/null 2>&1 || true
for f in msgdump.digests score-message.txt score-content.txt score-features.txt score-json.txt; do
    if [ -f build/tests/$f.actual ]; then mv build/tests/$f.actual tests/tools/data/recorded/$f; fi
done
