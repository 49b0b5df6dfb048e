# shellcheck shell=bash
# Sourced by scripts/router-build and scripts/lab-emulator: Debian's source packages, fetched through the
# package registry with an apt configuration of their own (a sources list, lists and cache under the
# caller's cache folder), so the machine's apt sources are never touched.

# debian_source CACHE PACKAGE DIR: unpacks into DIR the newest version of the source package PACKAGE whose
# files the registry serves (a fresh security upload may not be there yet); without the Debian files of a
# version, its upstream tarball alone. Downloads go to CACHE/src. Sets debian_source_version to the version
# taken, with " (upstream tarball only)" in the second case (a variable, not output: called in the caller's
# shell, the registry's lists are fetched once per run). Fails with a line on standard error.
debian_source() {
  local cache=$1 p=$2 dir=$3
  local opts="-o Dir::Etc::SourceList=$cache/apt/sources.list -o Dir::Etc::SourceParts=- -o Dir::State::Lists=$cache/apt/lists -o Dir::Cache=$cache/apt/cache -o Debug::NoLocking=1"
  mkdir -p "$cache/apt/lists/partial" "$cache/apt/cache" "$cache/src" || return 1
  if [ ! -s "$cache/apt/sources.list" ] || [ -z "${_debian_source_updated:-}" ]; then
    cat >"$cache/apt/sources.list" <<'LIST'
deb-src http://deb.debian.org/debian bookworm main
deb-src http://deb.debian.org/debian-security bookworm-security main
deb-src http://deb.debian.org/debian bookworm-updates main
LIST
    # shellcheck disable=SC2086
    apt-get $opts update >/dev/null || { echo "apt-get update failed" >&2; return 1; }
    _debian_source_updated=1
  fi
  local v got="" orig=""
  # shellcheck disable=SC2086
  for v in $(apt-cache $opts showsrc "$p" | awk '/^Version:/ {print $2}' | sort -rV | uniq); do
    # shellcheck disable=SC2086
    if (cd "$cache/src" && apt-get $opts source --download-only "$p=$v" >/dev/null 2>&1); then got=$v; break; fi
    local up=${v#*:}
    up=${up%-*}
    orig=$(find "$cache/src" -maxdepth 1 -name "${p}_${up}.orig.tar.*" ! -name '*.asc' | head -1)
    if [ -n "$orig" ]; then got="$v (upstream tarball only)"; break; fi
  done
  [ -n "$got" ] || { echo "no version of the source package $p could be downloaded" >&2; return 1; }
  rm -rf "$dir.tmp"
  mkdir -p "$(dirname "$dir")" || return 1  # dpkg-source puts the tarballs next to the tree
  if [ -z "$orig" ]; then
    dpkg-source --no-check -x "$cache/src/${p}_${got#*:}.dsc" "$dir.tmp" >/dev/null || return 1
  else
    { mkdir -p "$dir.tmp" && tar -C "$dir.tmp" --strip-components=1 -xf "$orig"; } || return 1
  fi
  mv "$dir.tmp" "$dir" || return 1
  # shellcheck disable=SC2034  # read by the caller
  debian_source_version=$got
}
