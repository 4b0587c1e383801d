#!/usr/bin/env bash
# Checks the include arrows of a source tree against the layers
#   support -> platform -> db -> state -> areas -> commands -> app -> main.cpp
# and prints each include that runs back up, one per line as "file: include". It also
# refuses every circle between top-level folders (areas may include one another, but never
# round to where they started): each circle is printed as "circle: a b ..." (its folders
# in name order) followed by one "file: include" line for each arrow between them (the
# first such include in file order). Exit status 0 when there is neither, 1 when there is
# one or more, 2 on a usage error.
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
      if (first != top && !((top, first) in arrow)) {
        arrow[top, first] = rel ": " inc
        add_folder(top)
        add_folder(first)
        nout[top]++
        out[top, nout[top]] = first
      }
      to = (first in is_named) ? first : "area"
      if (index(allowed[from], " " to " ") == 0) {
        print rel ": " inc
        bad = 1
      }
    }
    function add_folder(name) {
      if (!(name in seen)) {
        seen[name] = 1
        order[++nfolders] = name
      }
    }
    # Tarjan'"'"'s strongly connected components: every component of more than one folder
    # is a circle.
    function visit(v,    i, w, members, m, j, k, t, a, b) {
      index_of[v] = low[v] = ++counter
      stack[++depth] = v
      on_stack[v] = 1
      for (i = 1; i <= nout[v]; i++) {
        w = out[v, i]
        if (!(w in index_of)) {
          visit(w)
          if (low[w] < low[v]) low[v] = low[w]
        } else if ((w in on_stack) && index_of[w] < low[v]) {
          low[v] = index_of[w]
        }
      }
      if (low[v] != index_of[v]) return
      m = 0
      do {
        w = stack[depth--]
        delete on_stack[w]
        members[++m] = w
      } while (w != v)
      if (m < 2) return
      for (j = 2; j <= m; j++) {
        t = members[j]
        for (k = j - 1; k >= 1 && members[k] > t; k--) members[k + 1] = members[k]
        members[k + 1] = t
      }
      circle = "circle:"
      for (j = 1; j <= m; j++) circle = circle " " members[j]
      print circle
      for (a = 1; a <= m; a++)
        for (b = 1; b <= m; b++)
          if ((members[a], members[b]) in arrow) print arrow[members[a], members[b]]
      bad = 1
    }
    END {
      for (i = 1; i <= nfolders; i++) if (!(order[i] in index_of)) visit(order[i])
      exit bad
    }
  '
