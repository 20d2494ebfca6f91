#!/bin/sh
# The build's check for narrow paths (cmake/check-narrow-paths.sh) on two
# programs linked for it: it must name every narrow way in of narrow_uses
# with its object, and let the same calls made the wide way pass.
#   check_test.sh CHECK NARROW_MAP WIDE_MAP TOOLCHAIN_DIR...
set -u
check="$1"; narrow_map="$2"; wide_map="$3"; shift 3
failed=0

output="$(sh "$check" "$narrow_map" narrow_uses.exe "$@" 2>&1)"
code=$?
echo "$output"
if [ "$code" -ne 1 ]; then
  echo "check_test: the narrow program passed the check (exit code $code)" >&2
  failed=1
fi
for kind in "a std::filesystem::path made from char text" "a file stream opened by a narrow name" \
            "a C library call with a narrow name" "the ANSI form of a Win32 call"; do
  if ! printf '%s\n' "$output" | grep -q "narrow_uses\.cpp\.obj .*: $kind\$"; then
    echo "check_test: not found in narrow_uses: $kind" >&2
    failed=1
  fi
done

output="$(sh "$check" "$wide_map" wide_uses.exe "$@" 2>&1)"
code=$?
if [ "$code" -ne 0 ]; then
  echo "$output"
  echo "check_test: the wide program failed the check (exit code $code)" >&2
  failed=1
fi
exit "$failed"
