// autostart.cpp: the Startup shortcut through the shell's link object
// (IShellLinkW, saved and loaded with IPersistFile). COM is initialised for
// the length of each call on the calling (UI) thread, and left alone when the
// thread already runs it in another model.
#include "autostart.h"

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cwctype>

namespace {

constexpr wchar_t ShortcutName[] = L"Pelmar.lnk";

// Ties one CoInitializeEx to its CoUninitialize. An instance must outlive every interface pointer
// used under it, so callers declare it before them or hold it around the call that creates them.
class ComScope {
public:
    ComScope()
        : m_result(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))
    {
    }
    ~ComScope()
    {
        // S_FALSE (COM already initialised here in the same model) is a success too and needs its
        // own CoUninitialize. RPC_E_CHANGED_MODE added no reference, so nothing is given back for
        // it.
        if (SUCCEEDED(m_result))
            CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    // RPC_E_CHANGED_MODE: COM already runs on this thread, which is enough.
    bool Usable() const { return SUCCEEDED(m_result) || m_result == RPC_E_CHANGED_MODE; }

private:
    HRESULT m_result;
};

// Owns one COM reference and releases it on scope exit. put() hands out the raw slot without
// releasing what it holds, so it is meant for a pointer that is still null; operator-> does no
// null check.
template <typename Interface>
class ComPointer {
public:
    ComPointer() = default;
    ~ComPointer()
    {
        if (m_pointer)
            m_pointer->Release();
    }
    ComPointer(const ComPointer&) = delete;
    ComPointer& operator=(const ComPointer&) = delete;
    Interface* operator->() const { return m_pointer; }
    Interface* get() const { return m_pointer; }
    void** put() { return reinterpret_cast<void**>(&m_pointer); }

private:
    Interface* m_pointer = nullptr;
};

// Cuts at the last separator of either kind: "C:\Tools\app.exe" gives "C:\Tools", and a bare
// "app.exe" gives an empty string.
std::wstring FolderOf(const std::wstring& path)
{
    size_t cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

// Compares spelling only and never touches the disk: "C:\A.exe" matches "c:\a.EXE". The length
// test first keeps b[i] in range.
bool SameFile(const std::wstring& a, const std::wstring& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (towlower(a[i]) != towlower(b[i]))
            return false;
    return true;
}

// Needs COM already usable on this thread; SetStartAtLogin holds the ComScope around the call.
// Nothing reaches the disk before Save, so an earlier failure leaves an existing shortcut as it
// was.
bool WriteShortcut(const std::wstring& path, const ShortcutTarget& target)
{
    ComPointer<IShellLinkW> link;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.put())))
        return false;
    if (FAILED(link->SetPath(target.program.c_str())) ||
        FAILED(link->SetWorkingDirectory(target.workingFolder.c_str())) ||
        FAILED(link->SetIconLocation(target.program.c_str(), 0)))
        return false;
    ComPointer<IPersistFile> file;
    if (FAILED(link->QueryInterface(IID_IPersistFile, file.put())))
        return false;
    return SUCCEEDED(file->Save(path.c_str(), TRUE));
}

} // namespace

std::wstring StartAtLoginShortcutPath()
{
    PWSTR folder = nullptr;
    std::wstring path;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Startup, KF_FLAG_CREATE, nullptr, &folder)) && folder)
        path = std::wstring(folder) + L"\\" + ShortcutName;
    // Runs on failure as well: the shell call leaves the buffer to its caller either way, and
    // freeing null does nothing.
    CoTaskMemFree(folder);
    return path;
}

bool ReadShortcut(const std::wstring& path, ShortcutTarget& target)
{
    ComScope com;
    if (!com.Usable())
        return false;
    // Declared after com, so it is released before CoUninitialize runs.
    ComPointer<IShellLinkW> link;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.put())))
        return false;
    ComPointer<IPersistFile> file;
    if (FAILED(link->QueryInterface(IID_IPersistFile, file.put())) || FAILED(file->Load(path.c_str(), STGM_READ)))
        return false;
    wchar_t program[MAX_PATH] = L"";
    wchar_t folder[MAX_PATH] = L"";
    // SLGP_RAWPATH: the target as stored, not resolved through the link's
    // tracking data.
    if (FAILED(link->GetPath(program, MAX_PATH, nullptr, SLGP_RAWPATH)) ||
        FAILED(link->GetWorkingDirectory(folder, MAX_PATH)))
        return false;
    // Assigned only once both reads have succeeded, so a false return leaves the caller's target
    // unchanged.
    target.program = program;
    target.workingFolder = folder;
    return true;
}

ShortcutTarget ThisProgram()
{
    ShortcutTarget self;
    wchar_t program[MAX_PATH] = L"";
    DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
    // A path that does not fit is cut and reported as MAX_PATH, so that length counts as failure
    // like 0; both return empty strings.
    if (length == 0 || length >= MAX_PATH)
        return self;
    self.program = program;
    self.workingFolder = FolderOf(self.program);
    return self;
}

bool StartAtLoginOn()
{
    std::wstring path = StartAtLoginShortcutPath();
    // A missing shortcut is answered here, before COM is started.
    if (path.empty() || GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)
        return false;
    ShortcutTarget target;
    return ReadShortcut(path, target) && SameFile(target.program, ThisProgram().program);
}

bool SetStartAtLogin(bool on)
{
    std::wstring path = StartAtLoginShortcutPath();
    if (path.empty())
        return false;
    if (!on) {
        if (DeleteFileW(path.c_str()))
            return true;
        DWORD error = GetLastError();
        // A shortcut that was already absent counts as switched off; any other error, such as
        // access denied, is a failure.
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    ShortcutTarget self = ThisProgram();
    if (self.program.empty())
        return false;
    ComScope com;
    return com.Usable() && WriteShortcut(path, self);
}
