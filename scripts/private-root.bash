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

