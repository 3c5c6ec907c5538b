#!/usr/bin/env bash
# Fails when an #include under src/ (or in vorkel.cpp) points to a folder above its own.
# Folders on one line of the table share a layer and must not include one another; a folder
# may include its own files and any folder of a lower layer. Prints each offending line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# Lowest first.
layers=(
  "platform/base"
  "platform/crypto platform/fs platform/json platform/mysql platform/regex platform/tmpl platform/url"
  "platform/http platform/httpclient platform/smtp platform/sanitize platform/captcha"
  "config"
  "db"
  "i18n"
  "account"
  "ipgeo"
  "site"
  "monitor"
  "notify"
  "engine"
  "hub"
  "web"
  "web/*"
  "app"
  "vorkel.cpp"
)

declare -A rank
for i in "${!layers[@]}"; do
  for folder in ${layers[$i]}; do rank[$folder]=$i; done
done

# The folder a path belongs to: platform/<x>, web/<feature>, or the first component.
folder_of() {
  local p=$1
  case "$p" in
    vorkel.cpp) echo vorkel.cpp ;;
    platform/*/*) p=${p#platform/}; echo "platform/${p%%/*}" ;;
    web/*/*) p=${p#web/}; echo "web/${p%%/*}" ;;
    */*) echo "${p%%/*}" ;;
    *) echo "" ;;
  esac
}

rank_of() {
  local f=$1
  if [[ -n "${rank[$f]+x}" ]]; then echo "${rank[$f]}"; return; fi
  if [[ $f == web/* ]]; then echo "${rank['web/*']}"; return; fi
  echo ""
}

status=0
while IFS= read -r line; do
  file=${line%%:*}
  rest=${line#*:}
  lineno=${rest%%:*}
  text=${rest#*:}
  target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/' <<<"$text")
  rel=${file#src/}
  from=$(folder_of "$rel")
  to=$(folder_of "$target")
  [[ -z "$to" ]] && continue          # generated headers live beside no folder
  [[ "$from" == "$to" ]] && continue
  rf=$(rank_of "$from")
  rt=$(rank_of "$to")
  if [[ -z "$rf" ]]; then
    echo "$file:$lineno: folder $from is not in the layer table of scripts/check_layers.sh" >&2
    status=1; continue
  fi
  if [[ -z "$rt" ]]; then
    echo "$file:$lineno: $target: folder $to is not in the layer table" >&2
    status=1; continue
  fi
  if (( rt >= rf )); then
    echo "$file:$lineno: $from must not include $to:$text" >&2
    status=1
  fi
done < <(grep -Hn -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' -r src --include='*.h' --include='*.cpp'; grep -Hn -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' vorkel.cpp)

if (( status == 0 )); then echo "layers: ok"; fi
exit $status
