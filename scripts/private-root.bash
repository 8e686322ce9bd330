# Sourced by scripts/run and scripts/setup: the private root's folders, made and opened up
# by whoever runs the script (root, or a user on a root of their own).
#
# Each component of each folder, from "/" down, is made with a plain mkdir and looked at
# before anything is done in it: a link, a non-folder, or a folder whose owner is neither
# root nor the one running ends the script. mkdir -p and chmod as root would follow a link
# planted under a root a user made, and would act in folders that user could swap later.

# checked_folder <absolute path>: makes each missing component and refuses unsafe ones.
checked_folder() {
  local path=$1 at="" part owner me
  me=$(id -u)
  local -a parts
  IFS=/ read -r -a parts <<<"$path"
  for part in "${parts[@]}"; do
    [[ -z "$part" ]] && continue
    at+=/$part
    [[ -e "$at" || -L "$at" ]] || mkdir -- "$at" 2>/dev/null || true
    if [[ -L "$at" ]]; then
      echo "${0##*/}: $at is a link: refused" >&2
      exit 2
    fi
    if [[ ! -d "$at" ]]; then
      echo "${0##*/}: $at is not a folder" >&2
      exit 2
    fi
    owner=$(stat -c %u -- "$at")
    if [[ "$owner" -ne 0 && "$owner" -ne "$me" ]]; then
      echo "${0##*/}: $at belongs to user $owner: refused" >&2
      exit 2
    fi
  done
}

# private_root_folders <root> [more folders under it]: the root (absolute, without "..")
# and its run-time, data and log folders. Any local user may use the system (a scan of
# their own files, the tools): they reach the run-time folder and its sockets. The data
# (registry, caches, scan logs) and the logs, which name other users' files, stay the
# owner's.
private_root_folders() {
  local root=$1 sub
  shift
  if [[ "$root" == / ]]; then
    echo "${0##*/}: not on the machine's own root" >&2
    exit 2
  fi
  for sub in "" run run/halvo var var/lib var/lib/halvo var/log var/log/halvo "$@"; do
    checked_folder "$root/$sub"
  done
  chmod go+x "$root"
  chmod 0755 "$root/run" "$root/run/halvo" "$root/var" "$root/var/lib" "$root/var/log"
  chmod 0700 "$root/var/lib/halvo" "$root/var/log/halvo"
}

# absolute_root <folder>: the folder named absolutely, ".." and "." taken off by name
# (links are refused afterwards, so the name is the folder).
absolute_root() {
  realpath -m -s -- "$1"
}


# root_kept_file <absolute path>: as root, a program the script starts comes only from where
# root alone can change it, as the system's own launches check (host/fs open_root_kept):
# every folder from "/" and the file are root's and writable by no group or others, none is
# a link, and the file is a regular file. A sticky folder of root's (/tmp, where a clone may
# live) passes: others can neither rename nor remove root's entries in it. Anything else
# ends the script before it runs the program. Others run only with their own rights.
root_kept_file() {
  [[ $(id -u) -eq 0 ]] || return 0
  local path=$1 at="" part owner mode
  local -a parts
  IFS=/ read -r -a parts <<<"$path"
  for part in "" "${parts[@]}"; do
    [[ -z "$part" && -n "$at" ]] && continue
    [[ "$part" == . || "$part" == .. ]] && { echo "${0##*/}: $path is not a plain path: refused" >&2; exit 2; }
    [[ -n "$part" ]] && at+=/$part
    local here=${at:-/}
    if [[ -L "$here" ]]; then
      echo "${0##*/}: $here is a link: $path is not run as root" >&2
      exit 2
    fi
    read -r owner mode < <(stat -c '%u %a' -- "$here" 2>/dev/null) ||
      { echo "${0##*/}: $here is missing: $path is not run as root" >&2; exit 2; }
    mode=$((8#$mode))
    if [[ "$owner" -ne 0 ]] || { (( mode & 8#022 )) && ! { [[ -d "$here" && "$here" != "$path" ]] && (( mode & 8#1000 )); }; }; then
      echo "${0##*/}: $here may be changed by others than root: $path is not run as root" >&2
      exit 2
    fi
  done
  [[ -f "$path" ]] || { echo "${0##*/}: $path is not a regular file: not run as root" >&2; exit 2; }
}
