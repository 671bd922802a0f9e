// updater.cpp: a look for updates and the download of a setup; see updater.h.
#include "updater.h"

#include "fetch.h"
#include "latin1.h"
#include "log.h"
#include "resource.h"
#include "site.h"
#include "strings.h"

namespace {

// Fetches the manifest, compares its tables with those in use, downloads the ones that differ and
// notes a newer setup in the state. ReadUpdateSettings supplies the address and key beforehand.
// CheckForUpdates hands its checked table files to the caller, while FetchSetup works later from
// the setup values the last check stored, not from a manifest. Both go through Download, which
// checks size and hash and removes its file on failure. The UpdateState passed in links one check
// to the next.
std::wstring Number(uint64_t n)
{
    return std::to_wstring(n);
}

// Why a download failed, as the log says it.
std::wstring WhyFetchFailed(const FetchResult& r, uint64_t limit)
{
    // For a truncated answer the limit is shown as the expected size, which fits an item because
    // Download sets the limit to item.size.
    switch (r.error) {
    case FetchError::Status:
        return FormatString(IDS_WHY_HTTP_STATUS, static_cast<unsigned>(r.status));
    case FetchError::TooLarge:
        return FormatString(IDS_WHY_TOO_LARGE, Number(limit).c_str());
    case FetchError::Truncated:
        return FormatString(IDS_WHY_TRUNCATED, Number(r.bytes).c_str(), Number(limit).c_str());
    default:
        return FormatString(IDS_WHY_NO_ANSWER, static_cast<unsigned>(r.systemError));
    }
}

std::wstring WhyManifestRefused(ManifestRefusal refusal, const std::string& error)
{
    std::wstring text = StringAlternative(IDS_WHY_MANIFEST, static_cast<size_t>(refusal) - 1);
    // The error goes in by replacing the placeholder, not by formatting, so a percent sign in it
    // stays plain text, and a reason without a placeholder is left as it is.
    size_t slot = text.find(L"%ls");
    if (slot != std::wstring::npos)
        text.replace(slot, 3, WideOfUtf8(error));
    return text;
}

// A download into a .part file of its own, its size and hash checked. The
// file is left open for reading (`file`) when kept; removed otherwise.
bool Download(const UpdateSettings& settings, const ManifestItem& item, const std::wstring& folder, HANDLE stop,
              std::wstring& path, HANDLE& file, std::wstring& why)
{
    // On success the caller owns the open handle and the file at path; on failure the handle is
    // INVALID_HANDLE_VALUE, path is empty and why holds the reason.
    file = NewDownloadFile(folder, WideOfUtf8(item.name).c_str(), path);
    if (file == INVALID_HANDLE_VALUE) {
        why = FormatString(IDS_WHY_DISK, static_cast<unsigned>(GetLastError()));
        return false;
    }
    FetchRequest request;
    request.url = WideOfUtf8(item.url);
    request.proxy = settings.proxy;
    request.limit = item.size;
    request.stop = stop;
    Sha256 hash;
    DWORD writeError = 0;
    FetchResult r = Fetch(request, [&](const char* data, size_t size) {
        DWORD written = 0;
        // Bytes are hashed only after they were written in full, so the digest covers what went
        // into the file.
        if (!WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr) || written != size) {
            writeError = GetLastError();
            return false;
        }
        hash.Update(data, size);
        return true;
    });
    // The disk error is looked at first, because the callback's own stop would otherwise be
    // reported as a failed fetch. The limit only caps the size, so a shorter body that Fetch took
    // as complete is caught by comparing r.bytes with item.size.
    bool ok = false;
    if (writeError)
        why = FormatString(IDS_WHY_DISK, static_cast<unsigned>(writeError));
    else if (r.error == FetchError::None && r.bytes != item.size)
        why = FormatString(IDS_WHY_TRUNCATED, Number(r.bytes).c_str(), Number(item.size).c_str());
    else if (r.error != FetchError::None)
        why = WhyFetchFailed(r, item.size);
    else if (hash.HexDigest() != item.sha256)
        why = FormatString(IDS_WHY_HASH);
    else if (!FlushFileBuffers(file))
        why = FormatString(IDS_WHY_DISK, static_cast<unsigned>(GetLastError()));
    else
        ok = true;
    if (!ok) {
        // NewDownloadFile does not share deletion, so the file can be deleted only after this
        // handle is closed.
        CloseHandle(file);
        file = INVALID_HANDLE_VALUE;
        DeleteFileW(path.c_str());
        path.clear();
    }
    return ok;
}

// The hash of what is in use for a table: the updated one, or the one
// beside the program.
std::string HashInUse(const std::wstring& folder, TableKind kind, const UpdateState& state)
{
    std::string name = TableItemName(kind);
    // Both are needed: a file without a recorded hash, or a hash whose file is gone, falls through
    // to the built-in table.
    if (FileExists(UpdatedTablePath(folder, kind)) && !state.Get(name + ".sha256").empty())
        return state.Get(name + ".sha256");
    std::string bytes;
    // An unreadable table gives an empty text, which equals no digest, so the table counts as
    // different from the manifest's.
    if (!ReadFileWhole(BuiltInTablePath(kind), TableMaxBytes, bytes))
        return std::string();
    return Sha256Hex(bytes);
}

// Reads and checks the manifest; false (logged) when refused.
bool TakeManifest(const UpdateSettings& settings, UpdateState& state, HANDLE stop, Manifest& manifest, bool& unchanged)
{
    const std::wstring& url = settings.manifestUrl;
    std::string text;
    FetchRequest request;
    request.url = url;
    request.proxy = settings.proxy;
    request.limit = ManifestMaxBytes;
    request.stop = stop;
    FetchResult r = Fetch(request, [&](const char* data, size_t size) {
        text.append(data, size);
        return true;
    });
    if (r.error != FetchError::None) {
        LogFormat(IDS_LOG_MANIFEST_REFUSED, url.c_str(), WhyFetchFailed(r, ManifestMaxBytes).c_str());
        return false;
    }
    std::string error;
    ManifestRefusal refusal = ManifestRefusal::None;
    if (!ReadManifest(text, settings.key, manifest, error, &refusal)) {
        LogFormat(IDS_LOG_MANIFEST_REFUSED, url.c_str(), WhyManifestRefused(refusal, error).c_str());
        return false;
    }
    uint64_t last = state.Number("sequence");
    std::string hash = Sha256Hex(text);
    // With sequence 7 accepted last, 7 with the same hash is unchanged, 7 with another hash or 6
    // is refused as a replay, and 8 is accepted.
    unchanged = manifest.sequence == last && hash == state.Get("manifest");
    // The stored text is tested because Number gives 0 for a missing value too; with nothing
    // stored there is no earlier sequence to compare with.
    if (!state.Get("sequence").empty() && !unchanged && manifest.sequence <= last) {
        LogFormat(IDS_LOG_MANIFEST_REFUSED, url.c_str(),
                  FormatString(IDS_WHY_REPLAY, Number(manifest.sequence).c_str(), Number(last).c_str()).c_str());
        return false;
    }
    if (unchanged) {
        LogFormat(IDS_LOG_MANIFEST_UNCHANGED, url.c_str(), Number(manifest.sequence).c_str());
        return true;
    }
    // One Set writes the pair together, so the sequence and the hash on disk belong to the same
    // manifest. This happens before any table is fetched; an unchanged manifest still returns true
    // and has its items compared again, so a table that did not arrive can be fetched by a later
    // check.
    state.Set({{"sequence", std::to_string(manifest.sequence)}, {"manifest", hash}});
    LogFormat(IDS_LOG_MANIFEST_ACCEPTED, settings.proxy.c_str(), url.c_str(), Number(manifest.sequence).c_str(),
              WideOfUtf8(manifest.date).c_str());
    return true;
}

} // namespace

UpdatesOff ReadUpdateSettings(UpdateSettings& settings)
{
    // Only the key and the address are filled in here; the proxy, arch and runningVersion that the
    // other functions read have to come from the caller.
    wchar_t url[UrlCapacity];
    wchar_t key[UrlCapacity];
    UpdateManifestUrl(url);
    UpdatePublicKey(key);
    if (!url[0] || !key[0])
        return UpdatesOff::NotConfigured;
    if (!ParseKeyHex(Utf8Of(key), settings.key))
        return UpdatesOff::BadKey;
    settings.manifestUrl = url;
    return UpdatesOff::No;
}

CheckOutcome CheckForUpdates(const UpdateSettings& settings, UpdateState& state, const std::wstring& folder,
                             HANDLE stop)
{
    CheckOutcome outcome;
    // Removes .part files of any origin, so it has to run before this check's own downloads, and
    // only once the tables of an earlier outcome were installed or given up.
    int removed = RemoveLeftoverDownloads(folder);
    if (removed > 0)
        LogFormat(IDS_LOG_LEFTOVERS_REMOVED, removed);
    Manifest manifest;
    bool unchanged = false;
    if (!TakeManifest(settings, state, stop, manifest, unchanged))
        return outcome;
    outcome.manifestAccepted = true;
    for (TableKind kind : TableKinds) {
        const ManifestItem* item = manifest.Find(TableItemName(kind));
        std::string name = TableItemName(kind);
        if (!item || item->sha256 == HashInUse(folder, kind, state))
            continue;
        std::wstring itemName = WideOfUtf8(item->name), version = WideOfUtf8(item->version);
        // The refusal is tied to the hash, not to the version, so another file for the same table
        // is tried again.
        if (state.Get(name + ".refused") == item->sha256) {
            LogFormat(IDS_LOG_ITEM_SKIPPED, itemName.c_str(), version.c_str());
            continue;
        }
        // Decided from the manifest's figure before any byte is fetched; the recorded refusal
        // makes later checks skip this file.
        if (item->size > TableMaxBytes) {
            LogFormat(IDS_LOG_ITEM_REFUSED, itemName.c_str(), version.c_str(),
                      FormatString(IDS_WHY_TOO_LARGE, Number(TableMaxBytes).c_str()).c_str());
            state.Set(name + ".refused", item->sha256);
            continue;
        }
        std::wstring path, why;
        HANDLE file = INVALID_HANDLE_VALUE;
        if (!Download(settings, *item, folder, stop, path, file, why)) {
            LogFormat(IDS_LOG_ITEM_REFUSED, itemName.c_str(), version.c_str(), why.c_str());
            continue;
        }
        // PutTableInUse renames this file later, which an open handle without shared deletion
        // would prevent.
        CloseHandle(file);
        LogFormat(IDS_LOG_ITEM_FETCHED, itemName.c_str(), version.c_str(), Number(item->size).c_str(),
                  WideOfUtf8(item->date).c_str());
        // The .part file now belongs to whoever receives the outcome. The item is copied because
        // the manifest it points into ends with this function.
        outcome.tables.push_back({kind, path, *item});
    }
    const ManifestItem* setup = manifest.Find("setup-" + settings.arch);
    // A setup that is missing, not newer than the running version or too large takes the other
    // branch, which clears what an earlier check stored.
    if (setup && IsVersion(setup->version) && CompareVersions(setup->version, settings.runningVersion) > 0 &&
        setup->size <= SetupMaxBytes) {
        state.Set({{"setup.version", setup->version},
                   {"setup.size", std::to_string(setup->size)},
                   {"setup.sha256", setup->sha256},
                   {"setup.url", setup->url},
                   {"setup.date", setup->date}});
        outcome.newVersion = setup->version;
    } else {
        // Empty values remove the entries, so FetchSetup cannot go on to fetch a setup that the
        // manifest no longer offers.
        state.Set(
            {{"setup.version", ""}, {"setup.size", ""}, {"setup.sha256", ""}, {"setup.url", ""}, {"setup.date", ""}});
    }
    return outcome;
}

bool HashOfFile(HANDLE file, std::string& sha256, uint64_t& size)
{
    LARGE_INTEGER start{};
    // Rewinding makes the result cover the whole file wherever the handle stood; afterwards the
    // position is at the end.
    if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN))
        return false;
    Sha256 hash;
    size = 0;
    char buffer[64 * 1024];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr))
            return false;
        // A successful read of zero bytes marks the end of the file.
        if (got == 0)
            break;
        hash.Update(buffer, got);
        size += got;
    }
    sha256 = hash.HexDigest();
    return true;
}

bool FetchSetup(const UpdateSettings& settings, UpdateState& state, const std::wstring& folder, HANDLE stop,
                std::wstring& setupPath, HANDLE& setupFile)
{
    ManifestItem item;
    item.name = "setup-" + settings.arch;
    item.version = state.Get("setup.version");
    item.sha256 = state.Get("setup.sha256");
    item.url = state.Get("setup.url");
    item.size = state.Number("setup.size");
    std::wstring itemName = WideOfUtf8(item.name), version = WideOfUtf8(item.version);
    // Compared again because the state outlives the check that wrote it: the running version may
    // have caught up since.
    if (!IsVersion(item.version) || CompareVersions(item.version, settings.runningVersion) <= 0) {
        LogFormat(
            IDS_LOG_ITEM_REFUSED, itemName.c_str(), version.c_str(),
            FormatString(IDS_WHY_NOT_NEWER, version.c_str(), WideOfUtf8(settings.runningVersion).c_str()).c_str());
        return false;
    }
    std::wstring part, why;
    HANDLE file = INVALID_HANDLE_VALUE;
    if (!Download(settings, item, folder, stop, part, file, why)) {
        LogFormat(IDS_LOG_ITEM_REFUSED, itemName.c_str(), version.c_str(), why.c_str());
        return false;
    }
    CloseHandle(file);
    // Under its final name, then opened so that nobody can change it before
    // it runs, and checked once more through that handle.
    setupPath = folder + L"\\Pelmar-" + version + L"-setup-" + WideOfUtf8(settings.arch) + L".exe";
    if (!MoveFileExW(part.c_str(), setupPath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        LogFormat(IDS_LOG_ITEM_REFUSED, itemName.c_str(), version.c_str(),
                  FormatString(IDS_WHY_DISK, static_cast<unsigned>(GetLastError())).c_str());
        // The rename failed, so the download still has its .part name and is removed from there.
        DeleteFileW(part.c_str());
        return false;
    }
    // Sharing only reading keeps others from writing, renaming or deleting the file while this
    // handle is open. On success the caller owns the handle and has to close it, but not before
    // the setup has been started.
    setupFile = CreateFileW(setupPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    std::string sha256;
    uint64_t size = 0;
    // Download's check ended when its handle was closed, so the size and hash are taken afresh
    // from the file this handle holds.
    if (setupFile == INVALID_HANDLE_VALUE || !HashOfFile(setupFile, sha256, size) || sha256 != item.sha256 ||
        size != item.size) {
        // Closed first, since its own sharing mode would block DeleteFileW below.
        if (setupFile != INVALID_HANDLE_VALUE)
            CloseHandle(setupFile);
        setupFile = INVALID_HANDLE_VALUE;
        DeleteFileW(setupPath.c_str());
        LogFormat(IDS_LOG_ITEM_REFUSED, itemName.c_str(), version.c_str(), FormatString(IDS_WHY_HASH).c_str());
        return false;
    }
    LogFormat(IDS_LOG_ITEM_FETCHED, itemName.c_str(), version.c_str(), Number(item.size).c_str(),
              WideOfUtf8(state.Get("setup.date")).c_str());
    return true;
}
