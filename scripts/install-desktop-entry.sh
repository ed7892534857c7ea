#!/usr/bin/env bash
# install-desktop-entry.sh MURMELO: installs the desktop entry (data/com.tarnwick.Murmelo.desktop)
# for the user, starting the program at the absolute path MURMELO with the files opened, and
# the application icon. Into ${XDG_DATA_HOME:-~/.local/share}/applications and .../icons.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
program=$(realpath -e "${1:?path of the murmelo program}")
case $program in
  *$'\n'* | *$'\r'*) echo "install-desktop-entry: the program's path holds a line break" >&2; exit 1 ;;
esac

# A string value: a backslash is written as two.
string_value() {
  local s=$1
  printf '%s' "${s//\\/\\\\}"
}
# One argument of Exec: in double quotes, with ", `, $ and \ escaped by a backslash and % doubled;
# then written as a string value.
exec_argument() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//\`/\\\`}
  s=${s//\$/\\\$}
  s=${s//%/%%}
  string_value "\"$s\""
}

data=${XDG_DATA_HOME:-$HOME/.local/share}
apps=$data/applications
icons=$data/icons/hicolor/scalable/apps
mkdir -p "$apps" "$icons"
cp "$top/app/resources/icons/murmelo.svg" "$icons/com.tarnwick.Murmelo.svg.tmp"
mv -f "$icons/com.tarnwick.Murmelo.svg.tmp" "$icons/com.tarnwick.Murmelo.svg"

entry=$apps/com.tarnwick.Murmelo.desktop
exec_line="Exec=$(exec_argument "$program") %F"
tryexec_line="TryExec=$(string_value "$program")"
while IFS= read -r line; do
  case $line in
    Exec=*) printf '%s\n' "$exec_line" ;;
    TryExec=*) printf '%s\n' "$tryexec_line" ;;
    *) printf '%s\n' "$line" ;;
  esac
done < "$top/data/com.tarnwick.Murmelo.desktop" > "$entry.tmp"
mv -f "$entry.tmp" "$entry"

if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database "$apps" >/dev/null 2>&1 || true
fi
