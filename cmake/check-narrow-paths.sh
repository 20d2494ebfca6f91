#!/bin/sh
# Fails when a Windows program of this build hands a path to the system as
# narrow text, which Windows reads in the ANSI code page rather than as the
# UTF-8 every path of this code is:
#   check-narrow-paths.sh LINK_MAP PROGRAM TOOLCHAIN_DIR...
# LINK_MAP is the program's link map with its cross-reference table (ld's
# -Map and --cref, names not demangled). Every object of the program that is
# not the toolchain's own (below a TOOLCHAIN_DIR: the C and C++ libraries,
# which have their own narrow and wide forms) may not define or use:
# - std::filesystem::path made from char text (the ANSI conversion),
# - the ANSI code page's codecvt<wchar_t, char>,
# - a file stream opened by a narrow name,
# - the C library's file functions that take a narrow name,
# - the ANSI ("...A") form of a Win32 call.
# Paths reach std::filesystem through FileSystemPath (common/file_path.h)
# and the Win32 calls as UTF-16 (common/windows/wide_text.h).
set -eu
map="$1"; program="$2"; shift 2
[ -s "$map" ] || { echo "check-narrow-paths: no link map $map" >&2; exit 2; }
grep -q '^Cross Reference Table' "$map" || { echo "check-narrow-paths: $map has no cross-reference table" >&2; exit 2; }
toolchain="$*"
awk -v program="$program" -v toolchain="$toolchain" '
function ours(file,    i, n, dirs) {
  if (file == "") return 0
  n = split(toolchain, dirs, " ")
  for (i = 1; i <= n; i++) if (dirs[i] != "" && index(file, dirs[i] "/") == 1) return 0
  return 1
}
function kind(symbol) {
  if (symbol ~ /path10_S_convertIcE/) return "a std::filesystem::path made from char text"
  if (symbol ~ /^_ZNKSt7codecvtIwciE/) return "the ANSI code page conversion of char text"
  if (symbol ~ /basic_(filebuf|ifstream|ofstream|fstream)I[cw]St11char_traitsI[cw]EE(C[12]|4open)E(PKc|RKNSt7__cxx1112basic_stringIc)/) return "a file stream opened by a narrow name"
  if (symbol ~ /^(__imp_)?(fopen|fopen64|fopen_s|freopen|freopen_s|_fsopen|_open|open|_sopen|_sopen_s|_creat|creat|_stat|_stat32|_stat64|_stati64|_stat32i64|_stat64i32|stat|stat64|_access|_access_s|access|remove|rename|_unlink|unlink|_mkdir|mkdir|_rmdir|rmdir|_chdir|chdir|_getcwd|getcwd|_getdcwd|_fullpath|_findfirst|_findfirst32|_findfirst64|_findfirsti64|_findfirst32i64|_findfirst64i32|opendir|_chmod|chmod|_utime|_utime32|_utime64|utime|_popen|popen|system|_spawnl|_spawnle|_spawnlp|_spawnlpe|_spawnv|_spawnve|_spawnvp|_spawnvpe|_execl|_execle|_execlp|_execlpe|_execv|_execve|_execvp|_execvpe|tmpnam|_tempnam|tempnam|_mktemp|_mktemp_s|mkstemp|_splitpath|_makepath|realpath)$/) return "a C library call with a narrow name"
  if (symbol ~ /^__imp_[A-Z][A-Za-z0-9]*[a-z0-9]A$/) return "the ANSI form of a Win32 call"
  return ""
}
# One line per object and kind, with the first symbol that shows it.
function report(symbol, file, how,    key) {
  key = file SUBSEP why
  if (key in seen) return
  seen[key] = 1
  printf "%s: %s %s %s: %s\n", program, file, how, symbol, why
  found++
}
/^Cross Reference Table/ { table = 1; next }
!table { next }
/^Symbol[ \t]+File[ \t]*$/ { next }
/^[^ \t]/ {
  symbol = $1
  why = kind(symbol)
  file = $0
  sub(/^[^ \t]+[ \t]*/, "", file)
  if (why != "" && ours(file)) report(symbol, file, "defines")
  next
}
/^[ \t]+[^ \t]/ {
  file = $0
  sub(/^[ \t]+/, "", file)
  if (why != "" && ours(file)) report(symbol, file, "uses")
}
END {
  if (found) {
    printf "%s: %d narrow path use(s). On Windows a path reaches the system as UTF-16 only: std::filesystem through FileSystemPath (common/file_path.h), the Win32 calls through WidePath or WideFromUtf8 (common/windows/wide_text.h).\n", program, found
    exit 1
  }
}' "$map"
