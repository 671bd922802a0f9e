// log.h: Pelmar's own log, pelmar.log in DataDirectory, for the user (and
// whoever helps them) to read after the fact: one event per line, UTF-8
// (a byte-order mark at the start of a new file, so every Notepad shows it
// right), each line "YYYY-MM-DD hh:mm:ss.mmm text" in local time.
//
// Any thread may write: lines are appended whole under one lock, and the file
// is opened for each line and closed again, so a reader (or the user deleting
// it) never has to wait for Pelmar to end. The log never grows past
// LogSizeLimit bytes: the line that would cross it first moves the log to
// pelmar.log.1 (replacing the older one) and starts a new file; when even that
// is impossible the line is dropped rather than the limit broken. Control
// characters in a text become spaces, so nothing written can start a line of
// its own. Callers never hand passwords to the log.
#pragma once

#include "globals.h"

#include <cstddef>
#include <string>

constexpr unsigned long LogSizeLimit = 1024 * 1024;
// A longer text is cut, marked with "…".
constexpr size_t LogLineMaxChars = 1000;

constexpr wchar_t LogFileName[] = L"pelmar.log";
constexpr wchar_t OlderLogFileName[] = L"pelmar.log.1";

// DataDirectory followed by "\pelmar.log". False (and an empty text) when
// DataDirectory is not set or the path would not fit.
bool LogFilePath(wchar_t (&path)[PathCapacity]);

// Appends one timestamped line. False when nothing could be written (no
// folder, a file that cannot be opened or rotated).
bool LogText(const wchar_t* text);

// Formats a string of the table (AppInstance; printf-style with %ls for texts
// and %d/%u for numbers) with the arguments and appends it.
bool LogFormat(unsigned int formatId, ...);

// Makes sure the log exists (an empty one with its byte-order mark when
// missing), so that it can be opened before anything was written.
bool EnsureLogFile();

// Turns bytes of another program's output into lines for the log. Output
// arrives in pieces that need not end at a line's end: Add keeps an unfinished
// line until its end arrives, and Flush writes what is left (when the output
// has ended). Bytes that are not UTF-8 are taken in the ANSI code page. Empty
// lines are skipped; each line is written with the prefix before it. One
// collector per output stream; it is not shared between threads.
class LogLineCollector {
public:
    explicit LogLineCollector(const wchar_t* prefix);
    ~LogLineCollector();
    LogLineCollector(const LogLineCollector&) = delete;
    LogLineCollector& operator=(const LogLineCollector&) = delete;

    void Add(const char* bytes, size_t length);
    void Flush();

private:
    void WriteLine(const char* bytes, size_t length);

    std::wstring m_prefix;
    std::string m_pending;
    size_t m_pendingMax; // a line with its prefix stays within LogLineMaxChars
};
