#!/usr/bin/env bash
# Checks the layering of src/: every folder includes only from itself and the folders it may
# depend on, and a mode never includes another mode. Run by CTest (include_layering); give the
# src/ folder to check as the argument (default: this tree's).
#
#   core <- logging <- config, net <- http          (net: sockets and addresses; http: the server)
#   config, net <- storage <- auth
#   net <- modes/frame <- modes/<mode>              (a mode sees the frame, never another mode)
#   http, auth, modes/frame <- web                  (runtimes only through the controller interface)
#   web <- web/admin, web/public                     (the administration API, the public API)
#   web, web/public <- web/pages                     (the administration pages)
#   web/admin, web/pages, web/public <- web/site     (what each listener serves)
#   http, modes/frame <- metrics
#   everything <- app <- main                        (of the web side: web and web/site)
#
# So the shared core of web/ includes none of its rooms, the public API and the pages include
# nothing of the administration API, and the administration API neither the pages nor the
# public API.
set -euo pipefail
src=${1:-"$(dirname "$0")/../src"}

# Sets `allowed` to the folders that folder $1 may include from; fails for an unknown folder.
allowed_for() {
  case "$1" in
    core) allowed="" ;;
    logging) allowed="core" ;;
    config | net) allowed="core logging" ;;
    http) allowed="core logging net" ;;
    storage) allowed="core logging config net" ;;
    auth) allowed="core logging config net storage" ;;
    modes/frame) allowed="core logging config net" ;;
    modes/*) allowed="core logging config net modes/frame" ;;
    metrics) allowed="core logging http modes/frame" ;;
    web) allowed="core logging config net http storage auth modes/frame" ;;
    web/admin | web/public) allowed="core logging config net http storage auth modes/frame web" ;;
    web/pages) allowed="core logging config net http storage auth modes/frame web web/public" ;;
    web/site) allowed="core logging config net http storage auth modes/frame web web/admin web/pages web/public" ;;
    app) allowed="core logging config net http storage auth modes/frame modes/* metrics web web/site" ;;
    main) allowed="core logging config app" ;;
    *) return 1 ;;
  esac
}

# Sets `folder` to the folder a path below src/ belongs to: its first part, or the first two
# below modes/ and web/ (no subshell: this runs once per include line).
folder_of() {
  case "$1" in
    modes/*/*) folder=${1#modes/}; folder="modes/${folder%%/*}" ;;
    web/*/*) folder=${1#web/}; folder="web/${folder%%/*}" ;;
    */*) folder=${1%%/*} ;;
    *) folder=main ;;
  esac
}

status=0
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  line_no=${rest%%:*}
  line=${rest#*:}
  rel=${file#"$src"/}
  folder_of "$rel"
  from=$folder
  if ! allowed_for "$from"; then
    echo "$rel: folder $from has no place in the layering (add it to scripts/check-includes.sh)"
    status=1
    continue
  fi
  [[ $line =~ \"([^\"]+)\" ]] || continue
  included=${BASH_REMATCH[1]}
  folder_of "$included"
  target=$folder
  [ "$target" = "$from" ] && continue
  ok=0
  for a in $allowed; do
    # shellcheck disable=SC2053  # the allowed entry is a pattern on purpose (modes/*)
    if [[ $target == $a ]]; then ok=1; break; fi
  done
  if ((!ok)); then
    echo "$rel:$line_no: $from includes $included; it may include only from: ${allowed:-nothing but itself}"
    status=1
  fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+/[^"]+"' --include='*.cpp' --include='*.hpp' "$src" | sort)

if ((status == 0)); then echo "include layering: ok"; fi
exit "$status"
