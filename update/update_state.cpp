// update_state.cpp: the update state file; see update_state.h.
#include "update_state.h"

#include "update_files.h"

namespace {

// Keeps the accepted values in a map and mirrors them to state.txt. Load replaces the map only
// once the whole file has parsed; Set changes it and has Write replace the file under the same
// lock, so the writes follow the order of the changes. Load has to come first, since it sets the
// path that Write needs.
constexpr size_t StateMaxBytes = 64 * 1024;

bool Printable(const std::string& s)
{
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    return true;
}

} // namespace

bool UpdateState::Load(const std::wstring& folder)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_path = folder + L"\\state.txt";
    m_values.clear();
    std::string text;
    if (!FileExists(m_path))
        return true;
    // Write ends every line with a newline, so a file without a last one is incomplete; this also
    // guarantees that the search for '\n' below succeeds.
    bool ok = ReadFileWhole(m_path, StateMaxBytes, text) && !text.empty() && text.back() == '\n';
    std::map<std::string, std::string> values;
    for (size_t at = 0; ok && at < text.size();) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        at = end + 1;
        size_t gap = line.find(' ');
        ok = gap != std::string::npos && gap > 0 && Printable(line);
        if (ok)
            values[line.substr(0, gap)] = line.substr(gap + 1);
    }
    if (!ok) {
        MoveFileExW(m_path.c_str(), (m_path + L".damaged").c_str(), MOVEFILE_REPLACE_EXISTING);
        return false;
    }
    m_values = std::move(values);
    return true;
}

std::string UpdateState::Get(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_values.find(name);
    return it == m_values.end() ? std::string() : it->second;
}

uint64_t UpdateState::Number(const std::string& name) const
{
    // Takes no lock itself: Get does, and a std::mutex must not be locked twice by one thread.
    std::string v = Get(name);
    // Nineteen digits reach at most 9999999999999999999, which fits 64 bits, so stoull cannot
    // overflow; a missing or malformed value reads as 0.
    if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return std::stoull(v);
}

bool UpdateState::Set(const std::string& name, const std::string& value)
{
    return Set(std::map<std::string, std::string>{{name, value}});
}

bool UpdateState::Set(const std::map<std::string, std::string>& values)
{
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& [name, value] : values) {
        // A newline in a value or a space in a name would break the line format, so such an entry
        // is removed, not stored.
        if (value.empty() || !Printable(value) || !Printable(name) || name.find(' ') != std::string::npos)
            m_values.erase(name);
        else
            m_values[name] = value;
    }
    return Write();
}

bool UpdateState::Write()
{
    if (m_path.empty())
        return false;
    std::string text;
    for (const auto& [name, value] : m_values)
        text += name + " " + value + "\n";
    // Load takes an empty file for a damaged one, so an empty state is kept as no file at all.
    if (text.empty()) {
        DeleteFileW(m_path.c_str());
        return true;
    }
    return WriteFileWhole(m_path, text);
}
