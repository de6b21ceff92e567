#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright The staff-register authors

# The program's help and its no-display line follow the locale as gettext would choose: Chinese or
# English by LANGUAGE (unless the locale is C), LC_ALL, LC_MESSAGES and LANG; in the terminal's
# code set (GBK too); English where nothing asks for Chinese or the code set cannot show it.
#
#   startup_language.sh STAFF_REGISTER
set -uo pipefail
program=$(realpath "$1")
work=$(mktemp -d /tmp/zr-language.XXXXXX)
trap 'rm -rf "$work"' EXIT
english_help="usage: staff-register [QT-OPTION...]"
chinese_help="用法：staff-register [Qt 选项...]"
english_display='could not connect to display ":9876"'
chinese_display='无法连接到显示“:9876”'
gbk() { iconv -f UTF-8 -t GBK <<<"$1"; }
# A clean environment each time, but for the sanitizers' settings of a sanitizer build.
keep=()
for name in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS; do
  [ -z "${!name:-}" ] || keep+=("$name=${!name}")
done
status=0

# environment | language of the texts (en, zh, or zh-gbk: Chinese in GBK bytes)
cases=(
  "|en"
  "LANG=fr_FR.UTF-8|en"
  "LANG=zh_CN.UTF-8|zh"
  "LANG=zh_CN.utf8|zh"
  "LANG=zh_TW.UTF-8|zh"
  "LC_ALL=C LANG=zh_CN.UTF-8|en"
  "LC_ALL=C.UTF-8 LANGUAGE=zh_CN|en"
  "LANG=POSIX LANGUAGE=zh_CN|en"
  "LC_MESSAGES=zh_CN.UTF-8 LANG=en_US.UTF-8|zh"
  "LC_ALL=en_US.UTF-8 LC_MESSAGES=zh_CN.UTF-8|en"
  "LANG=en_US.UTF-8 LANGUAGE=zh_CN:en|zh"
  "LANG=zh_CN.UTF-8 LANGUAGE=en_GB:zh|en"
  "LANG=zh_CN.UTF-8 LANGUAGE=fr:de|zh"
  "LANG=en_US.UTF-8 LANGUAGE=zhx:fr|en"
  "LANG=zh_CN.GBK|zh-gbk"
  "LANG=zh_CN.GB18030|zh-gbk"
  "LANG=zh_CN.ISO-8859-1|en"
)
for case in "${cases[@]}"; do
  environment=${case%|*}
  language=${case##*|}
  case $language in
    en) help=$english_help display=$english_display ;;
    zh) help=$chinese_help display=$chinese_display ;;
    zh-gbk) help=$(gbk "$chinese_help") display=$(gbk "$chinese_display") ;;
  esac
  # shellcheck disable=SC2086  # the environment is words
  env -i "${keep[@]}" HOME="$work" $environment "$program" --help >"$work/help" 2>&1
  if [ "$(head -1 "$work/help")" != "$help" ]; then
    echo "FAIL: [$environment] --help begins: $(head -1 "$work/help" | od -c | head -2)" >&2
    status=1
  fi
  code=0
  # shellcheck disable=SC2086
  (cd "$work" && env -i "${keep[@]}" HOME="$work" XDG_RUNTIME_DIR="$work" DISPLAY=:9876 $environment \
     "$program" >"$work/out" 2>"$work/err") || code=$?
  if [ "$code" -ne 1 ] || [ "$(wc -l <"$work/err")" -ne 1 ] || ! grep -qF "$display" "$work/err"; then
    echo "FAIL: [$environment] without a display: exit $code:" >&2
    sed 's/^/  /' "$work/err" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "${#cases[@]} locales: help and no-display line in their language"
exit "$status"
