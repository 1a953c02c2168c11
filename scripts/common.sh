# Shared by scripts/run and scripts/test: install what is missing, configure and build.
# Sourced, not run.

TROVALEN_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Debian packages the project builds, tests and runs with.
TROVALEN_PACKAGES=(
  cmake ninja-build g++ pkg-config clang-tidy
  qt6-base-dev libgl-dev
  nlohmann-json3-dev libcurl4-openssl-dev libxxhash-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  osslsigncode xdg-utils xdg-user-dirs desktop-file-utils libglib2.0-bin
  xvfb xauth fonts-dejavu-core fonts-symbola
  # a case-blind exFAT side for the sync tests (loop device + FUSE; skipped where neither works)
  exfat-fuse exfatprogs fuse3
  # a FAT side with two-second times in local time, mounted through FUSE (skipped where it fails)
  fusefat dosfstools
)

# Debian packages of the Windows build (scripts/test-windows): the cross compiler, Wine, NSIS and
# the signing tools, and Python for the installer's images.
TROVALEN_WINDOWS_PACKAGES=(
  cmake ninja-build g++-mingw-w64-x86-64-posix wine64 googletest
  nlohmann-json3-dev qt6-base-dev qt6-base-dev-tools nsis osslsigncode openssl xvfb xauth python3
)

# Installs every listed package that is missing. Root uses apt-get directly, others sudo; without
# either, say exactly what is needed instead of failing later in the build.
trovalen_install_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0

  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
      sudo=(sudo)
    elif command -v sudo >/dev/null 2>&1 && [ -t 0 ]; then
      sudo=(sudo)
    else
      echo "Trovalen needs these Debian packages, which are not installed:" >&2
      echo "  ${missing[*]}" >&2
      echo "Install them as root (apt-get install ${missing[*]}) and run this script again." >&2
      return 1
    fi
  fi
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq || return 1
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" || return 1
}

# Warnings are errors in CI (CI=true) and not otherwise; TROVALEN_WERROR=ON|OFF decides instead.
TROVALEN_WERROR="${TROVALEN_WERROR:-$([ "${CI:-}" = "true" ] && echo ON || echo OFF)}"

# trovalen_build <build-dir> [cmake options...]
trovalen_build() {
  local dir="$1"; shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$TROVALEN_ROOT" -B "$dir" -G Ninja "$@" || return 1
  else
    cmake "$dir" "$@" >/dev/null || return 1
  fi
  cmake --build "$dir" --parallel "$(nproc)"
}
