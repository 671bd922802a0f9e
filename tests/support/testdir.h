// testdir.h: small helpers the Windows tests share: a fresh temporary folder
// (inside the Wine prefix's temp folder, never the host's file system root)
// that is removed again, and whole-file reads and writes.
#pragma once

#include "handles.h"
#include "platform.h"

#include <string>
#include <thread>

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::wstring& path() const { return m_path; }
    std::wstring operator/(const std::wstring& name) const { return m_path + L"\\" + name; }

private:
    std::wstring m_path;
};

// Removes a folder and everything below it (links themselves, not targets).
void RemoveTree(const std::wstring& path);

bool WriteBytes(const std::wstring& path, const std::string& bytes);
// Appends to the file (created when missing); other processes may append at
// the same time.
bool AppendBytes(const std::wstring& path, const std::string& bytes);
std::string ReadBytes(const std::wstring& path);

// The folder that holds the running test program.
std::wstring ProgramDirectory();

// A file held open without sharing, as a virus scanner holds a program file it
// checks: released after ms milliseconds by a thread of its own, or, with
// INFINITE, when the holder ends.
class HeldFile {
public:
    HeldFile(const std::wstring& path, DWORD ms);
    ~HeldFile();
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    // False when the file could not be opened.
    explicit operator bool() const { return m_opened; }

private:
    UniqueFileHandle m_file;
    bool m_opened;
    std::thread m_release;
};
