#!/usr/bin/env bash
# The layering check over small made-up trees: each row is one file and one include, and
# whether the check must refuse it. A check that passed everything would pass the real
# tree too, so the refusals are what this proves.
set -uo pipefail

check="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/check.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# file | include | expected exit status of the check (0 passes, 1 refuses)
rows=(
  "wedding/gate.cpp|app/state.h|1"
  "tunnel/manager.cpp|commands/dashboard.h|1"
  "reports/pdf/page.cpp|app/bridge.h|1"
  "newarea/thing.h|commands/rows.h|1"
  "platform/fs.cpp|db/database.h|1"
  "platform/shell/opener.h|ai/open_export.h|1"
  "platform/dir_list.cpp|state/app_state.h|1"
  "db/models.cpp|wedding/label.h|1"
  "db/database.cpp|app/state.h|1"
  "support/json.cpp|platform/fs.h|1"
  "state/app_state.h|delivery/server.h|1"
  "commands/tunnel.cpp|app/bridge.h|1"
  "wedding/gate.cpp|scanner/paths.h|0"
  "wedding/gate.cpp|state/app_state.h|0"
  "reports/pdf/page.cpp|reports/labels.h|0"
  "platform/shell/opener.h|platform/fs.h|0"
  "platform/shell/opener.h|support/error.h|0"
  "db/database.cpp|platform/fs.h|0"
  "state/app_state.h|db/database.h|0"
  "commands/tunnel.cpp|tunnel/manager.h|0"
  "app/run.cpp|commands/rows.h|0"
  "main.cpp|app/run.h|0"
  "wedding/gate.cpp|nlohmann/json.hpp|0"
  "settings/settings.cpp|commands/settings.h|1"
  "delivery/public_url.h|settings/settings.h|0"
)

# The folders every row's include may name, so that an include of the tree is told apart
# from a library header.
make_tree() {
  local root="$1"
  for d in support platform platform/shell db state commands app wedding scanner tunnel reports reports/pdf ai delivery settings newarea mail audit; do
    mkdir -p "$root/$d"
  done
}

failures=0
n=0
for row in "${rows[@]}"; do
  IFS='|' read -r file inc expected <<<"$row"
  n=$((n + 1))
  root="$work/case$n"
  make_tree "$root"
  mkdir -p "$(dirname "$root/$file")"
  printf '#include <string>\n#include "%s"\n' "$inc" >"$root/$file"
  out="$(bash "$check" "$root" 2>&1)"
  got=$?
  if [[ "$got" != "$expected" ]]; then
    echo "FAIL: $file including $inc: exit $got, expected $expected; output: $out"
    failures=$((failures + 1))
  elif [[ "$expected" == 1 && "$out" != "$file: $inc" ]]; then
    echo "FAIL: $file including $inc: the check named «$out»"
    failures=$((failures + 1))
  fi
done

# Trees of several files whose folders include one another: each row is the tree (files
# as "file>include", split by ";"), the expected exit status and the circle the check must
# name (empty when there is none). The includes are all allowed by the layers, so only
# the circle can refuse them.
circle_rows=(
  "delivery/router.cpp>mail/handler.h;mail/handler.cpp>delivery/creation.h|1|circle: delivery mail"
  "mail/handler.cpp>tunnel/manager.h;tunnel/public_base.cpp>delivery/server.h;delivery/router.cpp>mail/handler.h|1|circle: delivery mail tunnel"
  "wedding/repository.cpp>scanner/scope.h;scanner/scan.cpp>audit/audit.h;audit/audit.cpp>wedding/repository.h;ai/client.cpp>wedding/repository.h|1|circle: audit scanner wedding"
  "mail/handler.cpp>tunnel/manager.h;tunnel/public_base.cpp>delivery/server.h;mail/handler.cpp>delivery/creation.h;ai/client.cpp>mail/handler.h|0|"
  "reports/pdf/page.cpp>reports/labels.h;reports/labels.cpp>reports/pdf/page.h|0|"
)

for row in "${circle_rows[@]}"; do
  IFS='|' read -r tree expected circle <<<"$row"
  n=$((n + 1))
  root="$work/case$n"
  make_tree "$root"
  IFS=';' read -r -a pairs <<<"$tree"
  for pair in "${pairs[@]}"; do
    file="${pair%%>*}"
    mkdir -p "$(dirname "$root/$file")"
    printf '#include "%s"\n' "${pair#*>}" >>"$root/$file"
  done
  out="$(bash "$check" "$root" 2>&1)"
  got=$?
  if [[ "$got" != "$expected" ]]; then
    echo "FAIL: tree $tree: exit $got, expected $expected; output: $out"
    failures=$((failures + 1))
  elif [[ -n "$circle" && "$(head -n 1 <<<"$out")" != "$circle" ]]; then
    echo "FAIL: tree $tree: the check named «$out», expected «$circle»"
    failures=$((failures + 1))
  elif [[ -n "$circle" ]]; then
    # Every arrow of the circle is named by one of its includes, and nothing else is.
    arrows=$(($(wc -l <<<"$out") - 1))
    members=$(wc -w <<<"${circle#circle:}")
    if ((arrows < members)); then
      echo "FAIL: tree $tree: $arrows include(s) named for a circle of $members folders: $out"
      failures=$((failures + 1))
    fi
  fi
done

# Angle brackets and spacing inside the directive are includes too.
root="$work/angles"
make_tree "$root"
printf '  #  include <app/state.h>\n' >"$root/wedding/gate.cpp"
if bash "$check" "$root" >/dev/null; then
  echo "FAIL: an include written with angle brackets and spaces passed"
  failures=$((failures + 1))
fi

# A missing tree is a usage error, not a pass.
bash "$check" "$work/none" >/dev/null 2>&1
if [[ $? != 2 ]]; then
  echo "FAIL: a missing tree did not give exit status 2"
  failures=$((failures + 1))
fi

if ((failures)); then
  echo "$failures layering case(s) failed"
  exit 1
fi
echo "every layering case held"
