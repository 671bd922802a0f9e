#!/usr/bin/env bash
# The Windows packages made by scripts/package: both zips hold the same files,
# every program is a PE of its architecture, and the zip of the build tree's
# architecture (x64 or x86, read off BUILD_BIN's Pelmar.exe), unpacked into a
# fresh folder and a fresh Wine prefix, does the demo: connects through a real
# sshd and serves a page on 8123 and 10060. The x86 tree's Wine (WoW64 mode,
# see tests/wow64/run) runs the 32-bit zip.
#
#   package_test.sh SOURCE_DIR BUILD_BIN WORK_DIR
set -euo pipefail
src=$1 bin=$2 work=$3
version=$(sed -n 's/^project(Pelmar VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
x64=$src/dist/Pelmar-$version-x64.zip x86=$src/dist/Pelmar-$version-x86.zip
for z in "$x64" "$x86"; do
  [ -f "$z" ] || { echo "FAIL: $z is missing (scripts/test makes it with scripts/package)"; exit 1; }
done
rm -rf "$work"; mkdir -p "$work"
fails=0
check() { if eval "$2"; then echo "ok: $1"; else echo "FAIL: $1"; fails=$((fails+1)); fi; }

(cd "$work" && unzip -q "$x64" && unzip -q "$x86")
d64=$work/Pelmar-$version-x64 d86=$work/Pelmar-$version-x86
expected="LICENCE-PuTTY.txt LICENCE-china-domains.txt LICENCE-libidn2.txt Pelmar.exe README.txt cn-ranges.dat config.ini domestic-domains.dat pconfig pelmar-passwd.exe plinkex.exe polipo.exe site.ini"
check "the x64 zip holds the package's files" '[ "$(ls "$d64" | sort | xargs)" = "$(echo $expected | tr " " "\n" | sort | xargs)" ]'
check "the x86 zip holds the same files" '[ "$(ls "$d64" | xargs)" = "$(ls "$d86" | xargs)" ]'
for exe in "$d86"/*.exe; do
  check "$(basename "$exe") in the x86 zip is a 32-bit PE" 'file "$exe" | grep -q "PE32 executable.*Intel 80386"'
done
for exe in "$d64"/*.exe; do
  check "$(basename "$exe") in the x64 zip is a 64-bit PE" 'file "$exe" | grep -q "PE32+ executable.*x86-64"'
done
check "pconfig serves 127.0.0.1:8123 through 127.0.0.1:10060" \
  'grep -q "^proxyPort *= *8123" "$d64/pconfig" && grep -q "10060" "$d64/pconfig"'

# The demo from the unpacked folder of the tree's architecture; the test's own
# helper programs (driver, recorder, stand-in), built for the same one, sit
# beside it only to drive and observe.
if file "$bin/Pelmar.exe" | grep -q "PE32+ executable.*x86-64"; then
  arch=x64 unpacked=$d64
elif file "$bin/Pelmar.exe" | grep -q "PE32 executable.*Intel 80386"; then
  arch=x86 unpacked=$d86
else
  echo "FAIL: $bin/Pelmar.exe is neither a 64-bit nor a 32-bit PE"; exit 1
fi
run=$work/run
cp -r "$unpacked" "$run"
for helper in pelmar-driver.exe pelmar-recorder.exe pelmar-standin.exe pelmar-procstats.exe; do
  cp "$bin/$helper" "$run/"
done
if python3 "$src/scripts/demo.py" --bin "$run" --work "$work/e2e" demo; then
  echo "ok: the unpacked $arch package does the demo"
else
  echo "FAIL: the unpacked $arch package does the demo"; fails=$((fails+1))
fi
echo "package: $fails failed"
[ $fails = 0 ]
