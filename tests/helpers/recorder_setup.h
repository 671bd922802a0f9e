// recorder_setup.h: makes the test prefix open every web address, mail address
// and iexplore.exe start with the recorder program, so a test can read which
// pages were opened instead of starting a browser. Meant for a Wine prefix
// that belongs to the tests: it rewrites the prefix's shell associations.
#pragma once

#include <string>

// Sets "<recorder>" "%1" as the open command of HKCR\http, HKCR\https and
// HKCR\mailto (dropping their DDE commands), copies the recorder over
// C:\windows\system32\iexplore.exe, and adds iexplore.exe=n to this process's
// WINEDLLOVERRIDES so that the programs it starts run that copy instead of
// Wine's built-in stub. False when any step failed.
bool RegisterRecorder(const std::wstring& recorderPath);
