#!/usr/bin/env bash
# Installs a merl .deb and checks the installed files: `merl --version`, `merl init` and
# `merl doctor` on a temporary home, the manual page and the bash completion where Debian
# looks for them. As root in CI the package is installed with dpkg -i and removed
# afterwards; elsewhere it is unpacked into a throw-away root with dpkg -x.
#
#   scripts/check-package.sh PACKAGE.deb
set -euo pipefail
deb=$(realpath "$1")
work=$(mktemp -d)
installed=no
cleanup() {
  if [ "$installed" = yes ]; then dpkg -r merl >/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "check-package: $*" >&2
  exit 1
}

if [ "$(id -u)" -eq 0 ] && [ -n "${CI:-}" ]; then
  dpkg -i "$deb" >/dev/null
  installed=yes
  root=
else
  dpkg -x "$deb" "$work/root"
  root=$work/root
fi

echo "Package: $(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version)," \
  "Depends: $(dpkg-deb -f "$deb" Depends)"
# Exactly the installed files, nothing else.
expected="./usr/bin/merl
./usr/share/bash-completion/completions/merl
./usr/share/doc/merl/README.md
./usr/share/doc/merl/copyright
./usr/share/man/man1/merl.1.gz"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
[ "$files" = "$expected" ] || fail "the package holds:
$files
expected:
$expected"

merl=$root/usr/bin/merl
version=$("$merl" --version)
[ "$version" = "merl $(dpkg-deb -f "$deb" Version)" ] || fail "merl --version gave: $version"

export ZUND_HOME=$work/home
env -u MERL -u GLIM "$merl" init >/dev/null || fail "merl init failed"
doctor=$(env -u MERL -u GLIM "$merl" doctor --format text) || fail "merl doctor failed"
echo "$doctor"
grep -q '^\[ ok \] zund layout' <<<"$doctor" || fail "the layout check does not pass after init"

man_page=$root/usr/share/man/man1/merl.1.gz
zcat "$man_page" | grep -q '^\.TH MERL "1"' || fail "$man_page is not the manual page"
if [ -z "$root" ] && command -v man >/dev/null; then
  [ "$(man -w merl)" = /usr/share/man/man1/merl.1.gz ] || fail "man does not find merl"
fi

completion=$root/usr/share/bash-completion/completions/merl
mkdir -p "$ZUND_HOME/merlery/bob"
reply=$(bash -c 'source "$1"; COMP_WORDS=(merl send b); COMP_CWORD=2; _merl
  printf "%s\n" "${COMPREPLY[@]}"' _ "$completion")
[ "$reply" = bob ] || fail "the installed completion gave [$reply] for a perch id"
echo "package checked: $(basename "$deb")"
