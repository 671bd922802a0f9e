// update_files.h: where updates live and how their files change. Everything
// fetched is kept in the user's data folder (DataDirectory\updates), never
// beside the program: a per-user program folder may be read-only, and what
// was fetched must not mix with what was installed.
//
//   updates\state.txt              what was accepted (UpdateState)
//   updates\domestic-domains.dat   a newer table in use, and the one before
//   updates\domestic-domains.dat.previous   it, to fall back to
//   updates\cn-ranges.dat(.previous)
//   updates\*.part                 downloads under way, each a name of its own
//   updates\Pelmar-VERSION-setup-ARCH.exe   a checked setup
//
// A file comes into use only by one rename (MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH), so a reader finds the
// old file or the new one whole, never a mixture; a download that breaks off
// leaves only its own .part file, which no later update needs or trips over.
#pragma once

#include "globals.h"

#include <cstdint>
#include <string>

// The two routing tables an update may replace.
enum class TableKind { Domestic, Cn };
constexpr TableKind TableKinds[] = {TableKind::Domestic, TableKind::Cn};

// "domestic-domains" or "cn-ranges": the manifest's item and the file's stem.
const char* TableItemName(TableKind kind);
// polipo's name for it on the channel: "domestic" or "cn".
const char* TableChannelName(TableKind kind);

// DataDirectory\updates, made when missing. False when it cannot be.
bool UpdatesFolder(std::wstring& folder);
// The table file an update put in use, and the one kept before it.
std::wstring UpdatedTablePath(const std::wstring& folder, TableKind kind);
std::wstring PreviousTablePath(const std::wstring& folder, TableKind kind);
// The table that ships beside the program (StartDirectory).
std::wstring BuiltInTablePath(TableKind kind);

bool FileExists(const std::wstring& path);

// Puts a checked download in use: the file in use (if any) is first copied
// to the previous one, then the download is renamed over it. False with the
// system's error when a step fails; the file in use is then unchanged.
bool PutTableInUse(const std::wstring& download, const std::wstring& inUse, const std::wstring& previous, DWORD& error);
// After the file in use did not load: the previous one takes its place, or,
// with none, the file in use goes (the one beside the program serves). True
// when a previous version is in use again.
bool FallBackToPrevious(const std::wstring& inUse, const std::wstring& previous);

// A new, empty download file of its own name (stem.NUMBER.part), opened for
// writing; INVALID_HANDLE_VALUE when none could be made.
HANDLE NewDownloadFile(const std::wstring& folder, const wchar_t* stem, std::wstring& path);
// Deletes the .part files an earlier run left; returns how many went (one
// that cannot be deleted stays and harms nothing).
int RemoveLeftoverDownloads(const std::wstring& folder);

// Writes a file whole under its name: a temporary file, flushed, renamed
// over it.
bool WriteFileWhole(const std::wstring& path, const std::string& bytes);
// Reads a file of at most `limit` bytes; false when it cannot be read or is
// larger.
bool ReadFileWhole(const std::wstring& path, size_t limit, std::string& bytes);

// A table's date from its head (the "date" line before the empty line), or
// an empty text when the file cannot be read or has none.
std::string TableDateOf(const std::wstring& path);
