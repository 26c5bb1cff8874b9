#!/bin/sh
# Stands in for curl in tests: it takes curl's arguments and does what the last one, the URL
# https://stand-in.invalid/<what>, asks, so that no test reaches the network. No case leaves
# a helper running beside it (the long ones exec theirs), so killing this program ends it all.
#   args          writes its arguments, one a line, and exits 0
#   fds           writes each open descriptor and where it leads ("1 pipe:[...]"), one a line
#   file/<path>   writes the file at /<path> and exits 0
#   bytes/<n>     writes n zero bytes and exits 0
#   exit/<n>      writes "stand-in: (<n>) failed on purpose" to standard error, exits n
#   noisy         writes 100,000 bytes without a line feed to standard error, exits 3
#   signal        is killed by SIGKILL
#   hang          writes "partial", then sleeps for two minutes
#   quiet         closes its standard output and error, then sleeps for two minutes
for url; do :; done
what=${url#https://stand-in.invalid/}
case "$what" in
  args) for a in "$@"; do printf '%s\n' "$a"; done ;;
  # The descriptor that listed the folder is gone by the time it is read: no line for it.
  fds)
    for f in /proc/$$/fd/*; do
      if t=$(readlink "$f"); then printf '%s %s\n' "${f##*/}" "$t"; fi
    done
    ;;
  file/*) exec cat "/${what#file/}" ;;
  bytes/*) exec head -c "${what#bytes/}" /dev/zero ;;
  exit/*)
    printf 'stand-in: (%s) failed on purpose\n' "${what#exit/}" >&2
    exit "${what#exit/}"
    ;;
  noisy)
    ten=xxxxxxxxxx
    hundred=$ten$ten$ten$ten$ten$ten$ten$ten$ten$ten
    i=0
    while [ $i -lt 1000 ]; do
      printf '%s' "$hundred" >&2
      i=$((i + 1))
    done
    exit 3
    ;;
  signal) kill -KILL $$ ;;
  hang)
    printf partial
    exec sleep 120
    ;;
  quiet)
    exec >&- 2>&-
    exec sleep 120
    ;;
  *)
    printf 'stand-in: no case for %s\n' "$url" >&2
    exit 2
    ;;
esac
