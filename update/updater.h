// updater.h: one look for updates, and the download of a newer Pelmar, each
// run on a thread of its own (never the UI thread: they wait on the
// network). What they find goes back to the UI thread, which alone puts a
// table in use (TableKeeper) and talks to the user.
//
// A look: fetch the manifest (at most 64 KiB) through the HTTP proxy; check
// its signature with the distributor's key from site.ini; refuse it when its
// sequence number is below the last one accepted, or equal with other
// bytes (a replay or a downgrade); the same manifest again is "unchanged".
// Then for each table whose hash differs from the one in use (the updated
// one, or the one beside the program) and was not refused before: download
// it within its size to a .part file of its own, check its size and hash,
// and hand the file over. A setup item newer than this Pelmar is noted (the
// UI tells the user once). Leftover .part files of earlier runs are removed
// first. Every step that fetched, refused or failed is one line in the log,
// with its reason; nothing that did not check is ever handed on.
#pragma once

#include "manifest.h"
#include "update_files.h"
#include "update_state.h"

#include <string>
#include <vector>

// The distributor's update settings from site.ini: update_manifest_url and
// update_public_key. Off (with a reason for the log) when either is empty
// or the key is no 64 hex digits.
struct UpdateSettings {
    std::wstring manifestUrl;
    Ed25519PublicKey key{};
    std::wstring proxy = L"127.0.0.1:8123";
    std::string runningVersion; // this Pelmar's ("1.0.0")
    std::string arch;           // "x64" or "x86": the setup item this Pelmar takes
};
enum class UpdatesOff { No, NotConfigured, BadKey };
UpdatesOff ReadUpdateSettings(UpdateSettings& settings);

// The most a table may be; a setup.
constexpr uint64_t TableMaxBytes = 64ull << 20;
constexpr uint64_t SetupMaxBytes = 256ull << 20;

struct TableDownload {
    TableKind kind = TableKind::Domestic;
    std::wstring file; // a checked .part file in the updates folder
    ManifestItem item;
};

struct CheckOutcome {
    bool manifestAccepted = false; // new, or the same one again
    std::vector<TableDownload> tables;
    // The newer Pelmar the manifest names (empty: none).
    std::string newVersion;
};

// One look; `stop` (set) ends it early. The state keeps the sequence
// number and the setup item; the tables' entries are the TableKeeper's.
CheckOutcome CheckForUpdates(const UpdateSettings& settings, UpdateState& state, const std::wstring& folder,
                             HANDLE stop);

// The setup of the newer Pelmar the last manifest named: downloaded to the
// updates folder, its size and hash checked, its version above this one's.
// True with the file kept open (read, shared for reading only: it cannot be
// changed until it runs) and its path.
bool FetchSetup(const UpdateSettings& settings, UpdateState& state, const std::wstring& folder, HANDLE stop,
                std::wstring& setupPath, HANDLE& setupFile);

// The hash of a file through an open handle, from its start.
bool HashOfFile(HANDLE file, std::string& sha256, uint64_t& size);
