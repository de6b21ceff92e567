#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Copyright The staff-register authors

# Writes the --help of every zdb command as a help2man include file, so that the manual page
# holds each command's arguments and options, not only the overview.
#   zdb_man_commands.sh ZDB OUTPUT
set -eu
zdb=$1
out=$2

# The commands a help text lists (the overview, or a group's such as zdb index --help).
commands() {
    LC_ALL=C.UTF-8 LANGUAGE= "$zdb" "$@" --help | sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p'
}

# A help text as roff lines kept as they are: backslashes and minus signs spelled out, and a
# line that starts with a dot or a quote not taken for a request.
roff() {
    sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^[.']/\\\\\\&&/"
}

# One command's help, without the common options the overview lists already, indented as
# little as the page allows so that its lines of up to 79 characters fit.
section() {
    printf '.SS "zdb %s"\n.nf\n.in 1\n' "$*"
    "$zdb" "$@" --help | sed -e '/^Common options:/,$d' -e '/^通用选项：/,$d' | roff
    printf '.in\n.fi\n'
}

{
    printf '[%s]\n' "${ZDB_COMMANDS_HEADING:-COMMANDS}"
    for c in $(commands); do
        section "$c"
        for sub in $(commands "$c"); do
            section "$c" "$sub"
        done
    done
} >"$out.tmp"
mv "$out.tmp" "$out"
