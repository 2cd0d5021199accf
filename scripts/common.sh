# Shared by setup steps: installs what is missing, loudly.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

die() { echo "halvo: $*" >&2; exit 1; }

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"
  elif command -v sudo >/dev/null; then sudo "$@"
  else die "need root (or sudo) to run: $*"; fi
}

install_packages() {
  local wanted missing=()
  wanted=$(grep -v '^\s*#' "$ROOT/scripts/packages.txt" | tr -s ' \n' '\n' | sed '/^$/d')
  for p in $wanted; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    echo "halvo: all Debian packages present"
    return
  fi
  echo "halvo: installing Debian packages: ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq || die "apt-get update failed"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" \
    || die "could not install: ${missing[*]}"
}

npm_install() {  # <folder>
  local dir="$1"
  [ -f "$dir/package.json" ] || return 0
  command -v npm >/dev/null || die "npm is missing (Node.js 20 and npm are needed for $dir)"
  if [ -f "$dir/package-lock.json" ]; then
    if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
      echo "halvo: installing npm packages in ${dir#$ROOT/}"
      (cd "$dir" && npm ci --no-audit --no-fund) || die "npm ci failed in $dir"
    fi
  elif [ ! -d "$dir/node_modules" ]; then
    echo "halvo: installing npm packages in ${dir#$ROOT/}"
    (cd "$dir" && npm install --no-audit --no-fund) || die "npm install failed in $dir"
  fi
}

jobs() { local n; n=$(nproc); echo $(( n > 1 ? n : 2 )); }
