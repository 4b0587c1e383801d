#!/usr/bin/env bash
# Checks the include arrows of a source tree against the layers
#   support -> platform -> db -> state -> areas -> commands -> app -> main.cpp
# and prints each include that runs back up, one per line as "file: include". Exit status
# 0 when there is none, 1 when there is one or more, 2 on a usage error.
#
# A folder's own name decides its layer; every top-level folder that is not one of the
# named layers is an area, so a new area is checked without a change here. Areas may
# include one another. Headers that are not the tree's own (system and library ones) are
# left alone; top-level files (main.cpp) may include anything.
set -u

src="${1:-}"
if [[ -z "$src" || ! -d "$src" ]]; then
  echo "usage: check.sh SOURCE_DIR" >&2
  exit 2
fi
src="${src%/}"

# The tree's top-level folders, so that an include of the tree is told apart from a
# library header of the same shape ("nlohmann/json.hpp").
folders="$(find "$src" -mindepth 1 -maxdepth 1 -type d -printf '%f ')"

find "$src" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' -o -name '*.c' \) -print0 |
  sort -z |
  xargs -0 -r grep -HE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<][^">]+[">]' |
  awk -v src="$src/" -v folders="$folders" '
    BEGIN {
      n = split(folders, f, " ")
      for (i = 1; i <= n; i++) tree[f[i]] = 1
      split("support platform db state commands app", named, " ")
      for (i in named) is_named[named[i]] = 1
      # What each layer may include; "area" stands for any area folder.
      allowed["support"] = " support "
      allowed["platform"] = " support platform "
      allowed["db"] = " support platform db "
      allowed["state"] = " support platform db state "
      allowed["area"] = " support platform db state area "
      allowed["commands"] = " support platform db state area commands "
      allowed["app"] = " support platform db state area commands app "
      bad = 0
    }
    {
      colon = index($0, ":")
      file = substr($0, 1, colon - 1)
      line = substr($0, colon + 1)
      rel = substr(file, length(src) + 1)
      slash = index(rel, "/")
      if (slash == 0) next
      top = substr(rel, 1, slash - 1)
      from = (top in is_named) ? top : "area"
      sub(/^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]/, "", line)
      sub(/[">].*$/, "", line)
      inc = line
      islash = index(inc, "/")
      if (islash == 0) next
      first = substr(inc, 1, islash - 1)
      if (!(first in tree)) next
      to = (first in is_named) ? first : "area"
      if (index(allowed[from], " " to " ") == 0) {
        print rel ": " inc
        bad = 1
      }
    }
    END { exit bad }
  '
