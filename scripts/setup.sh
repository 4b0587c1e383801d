#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again:
# packages already present are skipped, and the package lists are refreshed once.
set -euo pipefail

BUILD_PACKAGES=(
  g++ cmake ninja-build pkg-config ccache clang libclang-rt-14-dev
  libsqlite3-dev nlohmann-json3-dev libfmt-dev libicu-dev
  libcurl4-openssl-dev libgmime-3.0-dev libarchive-dev libxlsxwriter-dev
  libcairo2-dev libpango1.0-dev libfreetype-dev libfontconfig-dev fonts-dejavu-core
  libgtk-3-dev libwebkit2gtk-4.1-dev libxtst-dev libsecret-1-dev
  libssl-dev libcrypt-dev libbrotli-dev brotli libboost-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nodejs npm
)
TEST_PACKAGES=(
  xvfb xauth x11-utils imagemagick chromium dbus gnome-keyring
  dovecot-imapd python3-aiosmtpd openssl poppler-utils unzip zip sqlite3
  qpdf python3-openpyxl python3-reportlab locales nginx-light zbar-tools xdotool
)

missing=()
for p in "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# node and npm may come from outside Debian on a developer machine; keep them when they work.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do
    [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p")
  done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The front-end build (Vite) needs Node.js 20.19 or later.
if ! node -e 'const [a,b]=process.versions.node.split(".").map(Number); process.exit(a>20||(a===20&&b>=19)?0:1)'; then
  echo "Node.js 20.19 veya üstü gerekli (bulunan: $(node --version 2>/dev/null || echo yok))." >&2
  exit 1
fi
