#!/usr/bin/env bash
# Every text of the window's own has its Russian in the kept translation, and
# the translation keeps nothing the window no longer says: lupdate merges the
# window module's sources into a copy of it and must find nothing new or gone.
#   translation_complete_test.sh LUPDATE SOURCE_DIR
set -euo pipefail
lupdate=$1 src=$2
ts=$(mktemp --suffix=.ts)
trap 'rm -f "$ts"' EXIT
cp "$src/main_window/window/translations/trelk_ru.ts" "$ts"
"$lupdate" -silent -I "$src" -locations none "$src"/main_window/window/*.cpp -ts "$ts"
if grep -nE 'type="(unfinished|vanished|obsolete)"' -B2 "$ts"; then
  echo "main_window/window/translations/trelk_ru.ts is not up to date with main_window/window/:" \
    "run lupdate -I . -locations none main_window/window/*.cpp" \
    "-ts main_window/window/translations/trelk_ru.ts" \
    "and translate what it marks" >&2
  exit 1
fi
[ "$(grep -c '<source>' "$ts")" -gt 0 ] || { echo "lupdate found no text of the window's" >&2; exit 1; }
echo "every text of the window's own is translated"
