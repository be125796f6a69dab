#!/usr/bin/env bash
# Checks that an executable needs nothing but glibc: its dynamic section names only glibc's
# libraries (libc, libm, libpthread, libdl and the loader) and none of its symbols needs a glibc
# version newer than 2.31. Prints the libraries and the highest version; exits 1 otherwise.
set -euo pipefail
exe=${1:?executable}
max_allowed=2.31
allowed='^(libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|ld-linux-x86-64\.so\.2)$'

needed=$(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
bad=0
for lib in $needed; do
  if ! [[ $lib =~ $allowed ]]; then echo "check-glibc: $exe needs $lib" >&2; bad=1; fi
done
if readelf -d "$exe" | grep -qE '\((RPATH|RUNPATH)\)'; then
  echo "check-glibc: $exe carries a library search path" >&2; bad=1
fi
highest=$(readelf --dyn-syms -W "$exe" | grep -o '@GLIBC_[0-9.]*' | sed 's/@GLIBC_//' | sort -uV | tail -1)
if [ -z "$highest" ]; then echo "check-glibc: $exe has no glibc symbol versions" >&2; exit 1; fi
if [ "$(printf '%s\n%s\n' "$highest" "$max_allowed" | sort -V | tail -1)" != "$max_allowed" ]; then
  echo "check-glibc: $exe needs GLIBC_$highest, newer than $max_allowed:" >&2
  readelf --dyn-syms -W "$exe" | grep -E "@GLIBC_$highest( |$)" | awk '{print "  " $8}' >&2
  bad=1
fi
echo "needed: $(echo "$needed" | xargs); highest glibc version: $highest"
exit $bad
