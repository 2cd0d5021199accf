# Shared by setup steps: installs what is missing, loudly.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

die() { echo "halvo: $*" >&2; exit 1; }

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"
  elif command -v sudo >/dev/null; then sudo "$@"
  else die "need root (or sudo) to run: $*"; fi
}

# The packages of the named sections of packages.txt ("[run]", "[test]", ...).
section_packages() {  # <section>...
  awk -v want=" $* " '
    /^[[:space:]]*#/ || /^[[:space:]]*$/ { next }
    /^\[.*\]$/ { name = substr($0, 2, length($0) - 2); on = index(want, " " name " ") > 0; next }
    on { for (i = 1; i <= NF; i++) print $i }' "$ROOT/scripts/packages.txt" | sort -u
}

install_packages() {  # <section>...
  local wanted missing=()
  wanted=$(section_packages "$@")
  [ -n "$wanted" ] || die "no packages in section(s) $* of scripts/packages.txt"
  for p in $wanted; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    echo "halvo: all Debian packages present ($*)"
    return
  fi
  echo "halvo: installing Debian packages ($*): ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq || die "apt-get update failed"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" \
    || die "could not install: ${missing[*]}"
}

# Node.js and npm are not installed by these scripts: Debian 12's own nodejs (18) is too old for
# the front end's build tools.
HALVO_NODE_MAJOR=20
check_node() {
  local found major
  command -v node >/dev/null || die "Node.js >= $HALVO_NODE_MAJOR with npm is needed and none was found (install it first; Debian 12's nodejs is 18)"
  found=$(node --version 2>/dev/null || echo unknown)
  major=${found#v}; major=${major%%.*}
  [[ "$major" =~ ^[0-9]+$ ]] && [ "$major" -ge "$HALVO_NODE_MAJOR" ] \
    || die "Node.js >= $HALVO_NODE_MAJOR is needed, found $found at $(command -v node)"
  command -v npm >/dev/null || die "npm is missing (Node.js $found is present; npm comes with Node.js >= $HALVO_NODE_MAJOR)"
}

npm_install() {  # <folder>
  local dir="$1"
  [ -f "$dir/package.json" ] || return 0
  check_node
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
