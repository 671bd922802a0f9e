// recorder_setup.h: makes the test prefix open every web address, mail address
// and iexplore.exe start with the recorder program, so a test can read which
// pages were opened instead of starting a browser. Meant for a Wine prefix
// that belongs to the tests: it rewrites the prefix's shell associations.
#pragma once

#include <string>

// Sets "<recorder>" "%1" as the open command of HKCR\http, HKCR\https and
// HKCR\mailto (dropping their DDE commands) and copies the recorder over
// C:\windows\system32\iexplore.exe and over the iexplore.exe that the App
// Paths entry names. False when any step failed.
//
// Wine runs that copy instead of its built-in browser stub only when
// WINEDLLOVERRIDES holds iexplore.exe=n in the environment Wine was started
// with (setting it from inside the program is too late): give it to the test
// through ctest's ENVIRONMENT, as tests/tunnel does. register-recorder.sh does
// the same from a shell for a whole prefix.
bool RegisterRecorder(const std::wstring& recorderPath);
