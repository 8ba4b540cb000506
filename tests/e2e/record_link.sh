#!/bin/sh
# record_link.sh <record> <link command ...>: the linker launcher of
# runner_source_kit. Writes the folder the link runs in and the command's
# arguments, one a line, to <record>, then runs the command; the
# source-built runner's test links its packages with that line.
record=$1
shift
{ pwd && printf '%s\n' "$@"; } >"$record.tmp" && mv "$record.tmp" "$record" || exit 1
exec "$@"
