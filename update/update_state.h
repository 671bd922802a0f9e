// update_state.h: what the updates accepted, in updates\state.txt (one
// "name value" a line, written whole: a temporary file renamed over it):
//
//   sequence N, manifest SHA256     the last manifest accepted, and its hash
//   ITEM.sha256 / .version / .date  the updated table in use (ITEM is
//                                   domestic-domains or cn-ranges)
//   ITEM.refused SHA256             a download of the item that did not
//                                   check or load: not fetched again
//   setup.version / .size / .sha256 / .url / .date
//                                   the newer Pelmar the last manifest named
//   setup.told VERSION              the version the user was told of once
//   restart.connect 0|1, restart.from, restart.to
//                                   an update of Pelmar under way: whether to
//                                   connect at the next start, the versions
//
// One UpdateState per run, shared by the UI thread and the updater's
// threads: every call takes its lock, and each change is on disk when the
// call returns. A file that cannot be read is set aside (state.txt.damaged)
// and the state starts empty: the next manifest is then accepted as the
// first.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class UpdateState {
public:
    // Reads folder\state.txt. False when it was damaged (it was set aside).
    bool Load(const std::wstring& folder);

    std::string Get(const std::string& name) const;
    uint64_t Number(const std::string& name) const;
    // Sets (an empty value removes) and writes the file; false when the
    // file could not be written (the value still holds in memory).
    bool Set(const std::string& name, const std::string& value);
    // Several at once, written once.
    bool Set(const std::map<std::string, std::string>& values);

private:
    bool Write();

    mutable std::mutex m_lock;
    std::wstring m_path;
    std::map<std::string, std::string> m_values;
};
