#!/bin/sh
# Makes, on the POSIX side of a Wine test run, a source tree whose names hold a backslash, which
# Wine's listings pass on as they are (as a share can): folder/src holds the folder "a" with
# c.txt, the file "a\b.txt" beside it, and the file "x\y.txt" with no folder x.
set -eu
folder="$1"
rm -rf "$folder"
mkdir -p "$folder/src/a"
printf 'charlie' >"$folder/src/a/c.txt"
printf 'bravo' >"$folder/src/a\\b.txt"
printf 'yankee' >"$folder/src/x\\y.txt"
