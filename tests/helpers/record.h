// record.h: the invocation record the test helper programs write, and its
// reader for the tests. A record file is UTF-8 text that only ever grows: each
// invocation appends, in one write, a line "argc N", a line "cmdline " with
// the raw command line, and N lines with one argument each (argv[0] first) as
// CommandLineToArgvW split the command line. Backslash, CR and LF inside a
// value are written as \\, \r and \n, so every value stays on its line.
#pragma once

#include <string>
#include <vector>

struct Invocation {
    std::wstring commandLine;       // GetCommandLineW, unchanged
    std::vector<std::wstring> args; // argv[0] included
};

// The value on one line: backslash, CR and LF as \\, \r and \n.
std::wstring Escape(const std::wstring& value);

// Appends this process's own invocation to the file at path. False when the
// file cannot be opened or written.
bool AppendOwnInvocation(const std::wstring& path);

// Every invocation in the file, oldest first; empty when there is no file.
std::vector<Invocation> ReadInvocations(const std::wstring& path);
