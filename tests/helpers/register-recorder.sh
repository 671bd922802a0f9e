#!/usr/bin/env bash
# Makes a Wine prefix open web addresses, mail addresses and iexplore.exe with
# the recorder program (pelmar-recorder.exe), as RegisterRecorder does from
# inside a test program:
#
#   tests/helpers/register-recorder.sh PREFIX RECORDER.exe
#
# Afterwards start Wine with WINEDLLOVERRIDES holding iexplore.exe=n (for
# example "iexplore.exe=n;mscoree,mshtml="), or Wine runs its own browser stub
# for iexplore.exe, and set PELMAR_RECORDER_LOG to the file the recorder
# appends to (default: pelmar-recorder.log beside the copy that ran).
set -euo pipefail
prefix=$1
recorder=$2
export WINEPREFIX=$prefix WINEDEBUG=-all

system32=$prefix/drive_c/windows/system32
# (A file of its own in place of one the prefix may share by a hard link.)
cp --remove-destination "$recorder" "$system32/pelmar-recorder.exe"
cp --remove-destination "$recorder" "$system32/iexplore.exe"
command='"C:\windows\system32\pelmar-recorder.exe" "%1"'
for scheme in http https mailto; do
  wine reg delete "HKCR\\$scheme\\shell\\open\\ddeexec" /f >/dev/null 2>&1 || true
  wine reg add "HKCR\\$scheme\\shell\\open\\command" /ve /d "$command" /f >/dev/null
done
