#!/bin/sh
# Makes, on the POSIX side of a Wine test run, source trees whose names hold a backslash or a
# control character, which Wine's listings pass on as they are (as a share can): folder/src
# holds the folder "a" with c.txt, the file "a\b.txt" beside it, and the file "x\y.txt" with no
# folder x.
set -eu
folder="$1"
rm -rf "$folder"
mkdir -p "$folder/src/a"
printf 'charlie' >"$folder/src/a/c.txt"
printf 'bravo' >"$folder/src/a\\b.txt"
printf 'yankee' >"$folder/src/x\\y.txt"
# folder/controls holds names with control characters, which a Windows program cannot make:
# "bell<U+0001>.txt" and "tab<U+0009>x.txt", and plain.txt.
mkdir -p "$folder/controls"
printf 'bell' >"$folder/controls/bell$(printf '\001').txt"
printf 'tab' >"$folder/controls/tab$(printf '\t')x.txt"
printf 'plain' >"$folder/controls/plain.txt"
