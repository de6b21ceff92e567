# Sourced by the end-to-end scripts that type Chinese. e2e_bind_characters gives every character
# outside ASCII in its texts a key of its own, before the program reads the keyboard map, with
# the e2e_bind_keys helper; e2e_type then types a text: ASCII runs with `xdotool type`, the bound
# characters by their keys, which leaves the map as it is while the program runs.
declare -A key_of=()

e2e_bind_characters() {  # helper (may be empty), texts...
  local keys=$1 text ch i
  shift
  if [ -z "$keys" ]; then
    echo "no e2e_bind_keys helper: xdotool remaps keys while typing, which a slow program may miss" >&2
    return 0
  fi
  local chars=() codes=()
  for text in "$@"; do
    while IFS= read -r ch; do
      if [ -z "${key_of[$ch]:-}" ]; then
        key_of[$ch]=pending
        chars+=("$ch")
      fi
    done < <(LC_ALL=C.UTF-8 grep -o '[^ -~]' <<<"$text")
  done
  [ "${#chars[@]}" -gt 0 ] || return 0
  mapfile -t codes < <("$keys" "${chars[@]}") || return 1
  [ "${#codes[@]}" -eq "${#chars[@]}" ] || return 1
  for i in "${!chars[@]}"; do key_of[${chars[$i]}]=${codes[$i]}; done
}

e2e_type() {  # text
  local text=$1 run= ch
  while IFS= read -r ch; do
    if [ -n "${key_of[$ch]:-}" ]; then
      [ -z "$run" ] || xdotool type --delay 60 "$run"
      run=
      xdotool key --delay 60 "${key_of[$ch]}"
    else
      run+=$ch
    fi
  done < <(LC_ALL=C.UTF-8 grep -o . <<<"$text")
  [ -z "$run" ] || xdotool type --delay 60 "$run"
}
