// driver.cpp: pelmar-driver.exe, drives a running Pelmar.exe from outside as
// a user would: it finds the hidden main window by its class, posts menu
// commands and tray clicks to it, and reads and operates the controls of the
// settings and About dialogs. One action per run; results on standard output
// (UTF-8), exit code 0 on success and 1 when the action failed or timed out.
// It works in the desktop "shell" of `wine explorer /desktop=shell,...`.
//
// The actions, their arguments and what each does are the table Actions at
// the end of this file; run without an action, or with an unknown one, the
// driver prints them.
#include "platform.h"
#include "record.h"
#include "recorder_setup.h"
#include "resource.h"
#include "window_messages.h"

#include <commctrl.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <tlhelp32.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <string>

namespace {

void Print(const std::wstring& text)
{
    std::wstring line = text + L"\n";
    int size =
        WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), &bytes[0], size, nullptr, nullptr);
    DWORD written;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

// Pelmar.exe runs in the virtual desktop named "shell", and windows are found
// only on one's own desktop; the desktop may not exist yet when we start.
bool JoinShellDesktop()
{
    static bool joined = false;
    if (!joined) {
        if (HDESK shell = OpenDesktopW(L"shell", 0, FALSE, GENERIC_ALL))
            joined = SetThreadDesktop(shell) != FALSE;
    }
    return joined;
}

HWND MainWindowOfPelmar()
{
    return JoinShellDesktop() ? FindWindowW(L"VORNASKELDE", nullptr) : nullptr;
}

struct DialogSearch {
    DWORD process;
    const wchar_t* caption;
    HWND found;
};

BOOL CALLBACK FindDialog(HWND window, LPARAM parameter)
{
    auto* search = reinterpret_cast<DialogSearch*>(parameter);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    wchar_t className[64] = L"", caption[64] = L"";
    GetClassNameW(window, className, 64);
    GetWindowTextW(window, caption, 64);
    if (process == search->process && wcscmp(className, L"#32770") == 0 && wcscmp(caption, search->caption) == 0 &&
        IsWindowVisible(window)) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

// A dialog's caption by the name the tests use for it.
const wchar_t* DialogCaption(const std::wstring& which)
{
    if (which == L"settings")
        return L"设置";
    if (which == L"passphrase")
        return L"私钥口令";
    if (which == L"host-key")
        return L"服务器的主机密钥已改变";
    if (which == L"route")
        return L"路由查询";
    return L"关于";
}

HWND FindPelmarDialog(const std::wstring& which)
{
    HWND main = MainWindowOfPelmar();
    if (main == nullptr)
        return nullptr;
    DialogSearch search{0, DialogCaption(which), nullptr};
    GetWindowThreadProcessId(main, &search.process);
    EnumWindows(FindDialog, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

template <typename Test>
bool WaitUntil(DWORD limitMs, Test test)
{
    DWORD start = GetTickCount();
    for (;;) {
        if (test())
            return true;
        if (GetTickCount() - start > limitMs)
            return false;
        Sleep(100);
    }
}

struct TipSearch {
    HWND owner;
    std::wstring text;
};

BOOL CALLBACK FindTip(HWND window, LPARAM parameter)
{
    auto* search = reinterpret_cast<TipSearch*>(parameter);
    wchar_t className[64] = L"";
    GetClassNameW(window, className, 64);
    if (_wcsicmp(className, L"tooltips_class32") == 0 && GetWindow(window, GW_OWNER) == search->owner &&
        IsWindowVisible(window)) {
        wchar_t text[512] = L"";
        GetWindowTextW(window, text, 512);
        search->text = text;
        return FALSE;
    }
    return TRUE;
}

// Runs action on every process with that image name (any case); returns how
// many it was true for, or -1 when the process list cannot be read.
template <typename Action>
int ForEachProcessNamed(const std::wstring& name, Action action)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        if (_wcsicmp(entry.szExeFile, name.c_str()) == 0 && action(entry.th32ProcessID))
            ++count;
    CloseHandle(snapshot);
    return count;
}

int CountProcesses(const std::wstring& name)
{
    return ForEachProcessNamed(name, [](DWORD) { return true; });
}

int KillAll(const std::wstring& name)
{
    return ForEachProcessNamed(name, [](DWORD pid) {
        HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
        if (process == nullptr)
            return false;
        bool ended = TerminateProcess(process, 0) != FALSE;
        CloseHandle(process);
        return ended;
    });
}

// The environment of this process without APPDATA, as a block for
// CreateProcessW.
std::wstring EnvironmentWithoutAppData()
{
    wchar_t* block = GetEnvironmentStringsW();
    std::wstring result;
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
        if (_wcsnicmp(entry, L"APPDATA=", 8) == 0)
            continue;
        result += entry;
        result += L'\0';
    }
    FreeEnvironmentStringsW(block);
    result += L'\0';
    return result;
}

struct BoxSearch {
    DWORD mainProcess;
    HWND found;
};

BOOL CALLBACK FindMessageBox(HWND window, LPARAM parameter)
{
    auto* search = reinterpret_cast<BoxSearch*>(parameter);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    wchar_t className[64] = L"";
    GetClassNameW(window, className, 64);
    if (process != search->mainProcess && wcscmp(className, L"#32770") == 0 && IsWindowVisible(window)) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

// Appends the text of every static control (the message of a message box).
BOOL CALLBACK CollectStaticText(HWND child, LPARAM all)
{
    wchar_t className[64] = L"", piece[512] = L"";
    GetClassNameW(child, className, 64);
    if (_wcsicmp(className, L"Static") == 0 && GetWindowTextW(child, piece, 512) > 0)
        *reinterpret_cast<std::wstring*>(all) += piece;
    return TRUE;
}

void PrintRect(const RECT& r)
{
    Print(std::to_wstring(r.left) + L" " + std::to_wstring(r.top) + L" " + std::to_wstring(r.right - r.left) + L" " +
          std::to_wstring(r.bottom - r.top));
}

bool ClassIs(HWND window, const wchar_t* name)
{
    wchar_t className[64] = L"";
    GetClassNameW(window, className, 64);
    return _wcsicmp(className, name) == 0;
}

struct TraySearch {
    HWND icon = nullptr;
    LONG buttonsEnd = LONG_MIN;
};

BOOL CALLBACK FindTrayParts(HWND child, LPARAM parameter)
{
    auto* search = reinterpret_cast<TraySearch*>(parameter);
    if (!IsWindowVisible(child))
        return TRUE;
    RECT r{};
    GetWindowRect(child, &r);
    if (ClassIs(child, L"__wine_tray_icon") && search->icon == nullptr)
        search->icon = child;
    else if (ClassIs(child, L"Button") && r.right > search->buttonsEnd)
        search->buttonsEnd = r.right;
    return TRUE;
}

// Where the tray's icons are drawn: the icon's own window where the shell has
// one per icon (newer Wine), else the part of the taskbar to the right of its
// buttons (Wine 8 draws the icons into the taskbar itself).
bool TrayIconArea(RECT& area)
{
    HWND taskbar = FindWindowW(L"Shell_TrayWnd", nullptr);
    if (taskbar == nullptr)
        return false;
    TraySearch search;
    EnumChildWindows(taskbar, FindTrayParts, reinterpret_cast<LPARAM>(&search));
    if (search.icon != nullptr)
        return GetWindowRect(search.icon, &area) != FALSE;
    GetWindowRect(taskbar, &area);
    if (search.buttonsEnd != LONG_MIN && search.buttonsEnd < area.right)
        area.left = search.buttonsEnd;
    return true;
}

// A visible balloon tooltip of the shell's notification area (owned by the
// taskbar, or by an icon's window where the shell has one).
BOOL CALLBACK FindTrayBalloon(HWND window, LPARAM result)
{
    HWND owner = GetWindow(window, GW_OWNER);
    if (!ClassIs(window, L"tooltips_class32") || !IsWindowVisible(window) || owner == nullptr ||
        !(ClassIs(owner, L"Shell_TrayWnd") || ClassIs(owner, L"__wine_tray_icon")) ||
        !(GetWindowLongW(window, GWL_STYLE) & TTS_BALLOON))
        return TRUE;
    *reinterpret_cast<HWND*>(result) = window;
    return FALSE;
}

// A balloon watch may start before the desktop exists, so it joins it here.
HWND TrayBalloonWindow()
{
    if (!JoinShellDesktop())
        return nullptr;
    HWND found = nullptr;
    EnumWindows(FindTrayBalloon, reinterpret_cast<LPARAM>(&found));
    return found;
}

// The text of the index-th tool of a tooltip of the shell's process (see
// BalloonText); empty when there is none.
std::wstring ToolText(HWND tip, UINT index);

// The texts of the tray icons' tooltips as the shell keeps them: every
// tool of every tooltip (not a balloon) of the notification area.
BOOL CALLBACK CollectTrayTips(HWND window, LPARAM result)
{
    HWND owner = GetWindow(window, GW_OWNER);
    if (!ClassIs(window, L"tooltips_class32") || owner == nullptr ||
        !(ClassIs(owner, L"Shell_TrayWnd") || ClassIs(owner, L"__wine_tray_icon")) ||
        (GetWindowLongW(window, GWL_STYLE) & TTS_BALLOON))
        return TRUE;
    DWORD_PTR count = 0;
    SendMessageTimeoutW(window, TTM_GETTOOLCOUNT, 0, 0, SMTO_ABORTIFHUNG, 5000, &count);
    for (UINT i = 0; i < count; ++i) {
        std::wstring text = ToolText(window, i);
        if (!text.empty())
            reinterpret_cast<std::vector<std::wstring>*>(result)->push_back(text);
    }
    return TRUE;
}

// TTTOOLINFOW as a 64-bit process lays it out: a 32-bit driver (under WoW64)
// must hand the 64-bit shell its records in the shell's own layout, since a
// tooltip's messages carry a plain pointer that nobody translates.
struct ToolInfo64 {
    UINT cbSize;
    UINT uFlags;
    UINT64 hwnd;
    UINT64 uId;
    RECT rect;
    UINT64 hinst;
    UINT64 lpszText;
    UINT64 lParam;
    UINT64 lpReserved;
};
static_assert(sizeof(ToolInfo64) == 72 && offsetof(ToolInfo64, rect) == 24 && offsetof(ToolInfo64, lpszText) == 48,
              "the 64-bit layout of TTTOOLINFOW");
#ifdef _WIN64
static_assert(sizeof(ToolInfo64) == sizeof(TTTOOLINFOW) && offsetof(ToolInfo64, hwnd) == offsetof(TTTOOLINFOW, hwnd) &&
                  offsetof(ToolInfo64, uId) == offsetof(TTTOOLINFOW, uId) &&
                  offsetof(ToolInfo64, rect) == offsetof(TTTOOLINFOW, rect) &&
                  offsetof(ToolInfo64, hinst) == offsetof(TTTOOLINFOW, hinst) &&
                  offsetof(ToolInfo64, lpszText) == offsetof(TTTOOLINFOW, lpszText) &&
                  offsetof(ToolInfo64, lParam) == offsetof(TTTOOLINFOW, lParam) &&
                  offsetof(ToolInfo64, lpReserved) == offsetof(TTTOOLINFOW, lpReserved),
              "ToolInfo64 is the 64-bit TTTOOLINFOW");
#endif

void PointTextAt(TTTOOLINFOW& tool, wchar_t* text)
{
    tool.lpszText = text;
}

void PointTextAt(ToolInfo64& tool, wchar_t* text)
{
    tool.lpszText = reinterpret_cast<uintptr_t>(text);
}

// Whether the other process is a 64-bit one: always for a 64-bit driver's
// shell, and for a 32-bit driver's when the driver runs under WoW64 and the
// shell does not.
bool Is64BitProcess(HANDLE process)
{
    BOOL otherUnderWow64 = FALSE;
    if (!IsWow64Process(process, &otherUnderWow64))
        return sizeof(void*) == 8;
    if (sizeof(void*) == 8)
        return !otherUnderWow64;
    BOOL selfUnderWow64 = FALSE;
    return IsWow64Process(GetCurrentProcess(), &selfUnderWow64) && selfUnderWow64 && !otherUnderWow64;
}

constexpr size_t TextCapacity = 1024;

// The tooltip's text through its own messages, with the records placed in its
// process (ToolInfo: that process's layout of TTTOOLINFOW) and read back.
template <typename ToolInfo>
std::wstring RemoteTooltipText(HANDLE process, HWND tooltip, UINT index)
{
    struct Remote {
        ToolInfo tool;
        wchar_t text[TextCapacity];
    };
    auto* remote = static_cast<Remote*>(
        VirtualAllocEx(process, nullptr, sizeof(Remote), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (remote == nullptr)
        return {};
    std::wstring text;
    Remote local{};
    local.tool.cbSize = sizeof local.tool;
    PointTextAt(local.tool, remote->text);
    DWORD_PTR result = 0;
    if (WriteProcessMemory(process, remote, &local, sizeof local, nullptr) &&
        SendMessageTimeoutW(tooltip, TTM_ENUMTOOLSW, index, reinterpret_cast<LPARAM>(&remote->tool), SMTO_ABORTIFHUNG,
                            5000, &result) &&
        result != 0 && ReadProcessMemory(process, remote, &local, sizeof local, nullptr)) {
        // The tool as found, with the text pointed at the buffer again.
        PointTextAt(local.tool, remote->text);
        local.text[0] = L'\0';
        if (WriteProcessMemory(process, remote, &local, sizeof local, nullptr) &&
            SendMessageTimeoutW(tooltip, TTM_GETTEXTW, TextCapacity, reinterpret_cast<LPARAM>(&remote->tool),
                                SMTO_ABORTIFHUNG, 5000, &result) &&
            ReadProcessMemory(process, remote, &local, sizeof local, nullptr)) {
            local.text[TextCapacity - 1] = L'\0';
            text = local.text;
        }
    }
    VirtualFreeEx(process, remote, 0, MEM_RELEASE);
    return text;
}

std::wstring ToolText(HWND tip, UINT index)
{
    DWORD shell = 0;
    GetWindowThreadProcessId(tip, &shell);
    HANDLE process = OpenProcess(
        PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, shell);
    if (process == nullptr)
        return {};
    std::wstring text = Is64BitProcess(process) ? RemoteTooltipText<ToolInfo64>(process, tip, index)
                                                : RemoteTooltipText<TTTOOLINFOW>(process, tip, index);
    CloseHandle(process);
    return text;
}

// The text of the tray's balloon, a tooltip of the shell's process.
std::wstring BalloonText(HWND balloon)
{
    return ToolText(balloon, 0);
}

struct MenuSearch {
    DWORD process;
    HWND found;
};

// A visible popup menu of the given process.
BOOL CALLBACK FindPopupMenu(HWND window, LPARAM data)
{
    auto* search = reinterpret_cast<MenuSearch*>(data);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process != search->process || !ClassIs(window, L"#32768") || !IsWindowVisible(window))
        return TRUE;
    search->found = window;
    return FALSE;
}

HWND PopupMenuOf(DWORD process)
{
    MenuSearch search{process, nullptr};
    EnumWindows(FindPopupMenu, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Opens the tray's popup menu with a right click, as a user would; its
// window, or null when none came within 10 s.
HWND OpenTrayMenu(HWND main, DWORD& process)
{
    GetWindowThreadProcessId(main, &process);
    PostMessageW(main, WM_TRAY_NOTIFY, IDR_TRAY_MENU, WM_RBUTTONUP);
    HWND menu = nullptr;
    WaitUntil(10000, [&] { return (menu = PopupMenuOf(process)) != nullptr; });
    return menu;
}

std::wstring Describe(HWND window)
{
    wchar_t className[64] = L"";
    GetClassNameW(window, className, 64);
    RECT r{};
    GetWindowRect(window, &r);
    return std::wstring(className) + L" visible=" + std::to_wstring(IsWindowVisible(window) ? 1 : 0) + L" style=" +
           std::to_wstring(GetWindowLongW(window, GWL_STYLE)) + L" at " + std::to_wstring(r.left) + L"," +
           std::to_wstring(r.top) + L" " + std::to_wstring(r.right - r.left) + L"x" + std::to_wstring(r.bottom - r.top);
}

BOOL CALLBACK PrintChild(HWND child, LPARAM)
{
    Print(L"  " + Describe(child));
    return TRUE;
}

BOOL CALLBACK PrintWindowAndChildren(HWND window, LPARAM)
{
    wchar_t ownerClass[64] = L"";
    if (HWND owner = GetWindow(window, GW_OWNER))
        GetClassNameW(owner, ownerClass, 64);
    Print(Describe(window) + L" owner=" + ownerClass);
    EnumChildWindows(window, PrintChild, 0);
    return TRUE;
}

// One line per value: its name, type and bytes in hex, or "absent".
bool PrintRegistryValues(const std::wstring& keyName, int argc, wchar_t** argv, int first)
{
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, keyName.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    for (int i = first; i < argc; ++i) {
        DWORD type = 0, size = 0;
        std::wstring line = argv[i];
        if (RegQueryValueExW(key, argv[i], nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
            Print(line + L" absent");
            continue;
        }
        std::basic_string<BYTE> bytes(size, 0);
        RegQueryValueExW(key, argv[i], nullptr, &type, size ? &bytes[0] : nullptr, &size);
        line += L" " + std::to_wstring(type) + L" ";
        wchar_t hex[3];
        for (DWORD b = 0; b < size; ++b) {
            swprintf(hex, 3, L"%02x", bytes[b]);
            line += hex;
        }
        Print(line);
    }
    RegCloseKey(key);
    return true;
}

int Fail(const std::wstring& why)
{
    Print(L"FAILED: " + why);
    return 1;
}

// What the shell reads from a shortcut: its target and its working folder.
bool PrintShortcut(const std::wstring& path)
{
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
        return false;
    bool read = false;
    IShellLinkW* link = nullptr;
    IPersistFile* file = nullptr;
    wchar_t target[MAX_PATH] = L"";
    wchar_t folder[MAX_PATH] = L"";
    if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void**>(&link))) &&
        SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
        SUCCEEDED(file->Load(path.c_str(), STGM_READ)) &&
        SUCCEEDED(link->GetPath(target, MAX_PATH, nullptr, SLGP_RAWPATH)) &&
        SUCCEEDED(link->GetWorkingDirectory(folder, MAX_PATH))) {
        Print(target);
        Print(folder);
        read = true;
    }
    if (file)
        file->Release();
    if (link)
        link->Release();
    CoUninitialize();
    return read;
}

bool PrintKnownFolder(const std::wstring& name)
{
    const KNOWNFOLDERID* id = name == L"startup"    ? &FOLDERID_Startup
                              : name == L"programs" ? &FOLDERID_Programs
                                                    : nullptr;
    PWSTR path = nullptr;
    if (!id || FAILED(SHGetKnownFolderPath(*id, 0, nullptr, &path)))
        return false;
    Print(path);
    CoTaskMemFree(path);
    return true;
}

// Whether each control's text fits the room its control gives it, measured
// in the control's own font; a check box's text starts after its box.
void PrintLayout(HWND dialog)
{
    RECT box{};
    GetWindowRect(dialog, &box);
    Print(std::to_wstring(box.left) + L" " + std::to_wstring(box.top) + L" " + std::to_wstring(box.right - box.left) +
          L" " + std::to_wstring(box.bottom - box.top));
    for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        wchar_t text[256] = L"";
        wchar_t cls[32] = L"";
        GetClassNameW(child, cls, 32);
        if (GetWindowTextW(child, text, 256) == 0 || (_wcsicmp(cls, L"Button") != 0 && _wcsicmp(cls, L"Static") != 0))
            continue;
        if (GetWindowLongW(child, GWL_STYLE) & SS_WORDELLIPSIS && _wcsicmp(cls, L"Static") == 0)
            continue; // shortened with "..." by design
        LONG style = GetWindowLongW(child, GWL_STYLE);
        LONG type = style & BS_TYPEMASK;
        if (_wcsicmp(cls, L"Button") == 0 && type == BS_GROUPBOX)
            continue; // its caption sits on the frame
        RECT room{};
        GetClientRect(child, &room);
        int width = room.right - room.left;
        if (_wcsicmp(cls, L"Button") == 0 && (type == BS_AUTOCHECKBOX || type == BS_CHECKBOX))
            width -= GetSystemMetrics(SM_CXMENUCHECK) + 4;
        HDC dc = GetDC(child);
        HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(child, WM_GETFONT, 0, 0)));
        // A plain left-aligned static wraps its text; everything else keeps one line.
        bool wraps = _wcsicmp(cls, L"Static") == 0 && (style & SS_TYPEMASK) == SS_LEFT;
        RECT need{0, 0, width, 0};
        DrawTextW(dc, text, -1, &need, DT_CALCRECT | DT_HIDEPREFIX | (wraps ? DT_WORDBREAK : DT_SINGLELINE));
        SelectObject(dc, old);
        ReleaseDC(child, dc);
        int id = GetDlgCtrlID(child);
        // Widths only: the labels are one line high in the template, and a
        // substitute font's line may be taller without hiding anything.
        if (need.right <= width)
            Print(std::to_wstring(id) + L" fits");
        else
            Print(std::to_wstring(id) + L" cut " + std::to_wstring(need.right) + L" " + std::to_wstring(width));
    }
}

} // namespace

// Holds a hotkey as another program of the user's desktop would: the
// thread has a message queue, the hotkey no window (its WM_HOTKEY would come
// to the queue); the outcome goes to a file, since a program started by the
// shell has no output of ours.
int HoldHotkey(UINT modifiers, UINT key, DWORD ms, const std::wstring& file)
{
    // The desktop may not be there yet; the thread joins it before it has
    // a queue.
    bool joined = WaitUntil(60000, [] { return JoinShellDesktop(); });
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE); // the thread's queue
    bool held = joined && RegisterHotKey(nullptr, 1, modifiers, key) != FALSE;
    std::string outcome = held ? "held\n" : "refused " + std::to_string(GetLastError()) + "\n";
    HANDLE out = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (out != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(out, outcome.data(), static_cast<DWORD>(outcome.size()), &written, nullptr);
        CloseHandle(out);
    }
    if (!held)
        return 1;
    DWORD start = GetTickCount();
    while (GetTickCount() - start < ms) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, ms - (GetTickCount() - start), QS_ALLINPUT);
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&message);
    }
    UnregisterHotKey(nullptr, 1);
    return 0;
}

// One run's arguments and the windows its action needs.
struct Call {
    int argc;
    wchar_t** argv;
    HWND main = nullptr;    // Pelmar's main window
    HWND dialog = nullptr;  // the dialog named by argument 2
    HWND control = nullptr; // its control of the id in argument 3

    std::wstring Arg(int i) const { return i < argc ? std::wstring(argv[i]) : std::wstring(); }
    DWORD Number(int i) const { return static_cast<DWORD>(wcstoul(Arg(i).c_str(), nullptr, 10)); }
    // SendMessageTimeoutW to the control, as every dialog action sends: a
    // hung dialog does not hold the driver.
    DWORD_PTR Send(UINT message, WPARAM wParam = 0, LPARAM lParam = 0, bool* sent = nullptr) const
    {
        DWORD_PTR result = 0;
        bool done = SendMessageTimeoutW(control, message, wParam, lParam, SMTO_ABORTIFHUNG, 10000, &result) != 0;
        if (sent != nullptr)
            *sent = done;
        return result;
    }
};

// What an action needs before it runs; each finds it or fails.
enum class Needs {
    Nothing,
    Main,    // Pelmar's main window
    Dialog,  // and the dialog DIALOG (settings|about|passphrase|host-key) open
    Control, // and its control ID
};

struct Action {
    const wchar_t* name;
    Needs needs;
    const wchar_t* arguments;
    const wchar_t* usage;
    int (*run)(const Call& call);
};

int PrintNumber(unsigned long long number)
{
    Print(std::to_wstring(number));
    return 0;
}

int Done(bool ok, const wchar_t* what)
{
    return ok ? 0 : Fail(what);
}

int SpawnWithoutAppData(const Call& c)
{
    std::wstring environment = EnvironmentWithoutAppData();
    std::wstring commandLine = L"\"" + c.Arg(2) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, &environment[0],
                        nullptr, &startup, &started))
        return Fail(L"CreateProcessW");
    // Stay as long as the program runs, so the desktop stays too.
    WaitForSingleObject(started.hProcess, INFINITE);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return 0;
}

int PrintTrayTips(const Call&)
{
    if (!JoinShellDesktop())
        return Fail(L"no desktop");
    std::vector<std::wstring> tips;
    EnumWindows(CollectTrayTips, reinterpret_cast<LPARAM>(&tips));
    for (std::wstring tip : tips) {
        for (size_t at = 0; (at = tip.find(L'\n', at)) != std::wstring::npos; at += 2)
            tip.replace(at, 1, L"\\n");
        Print(tip);
    }
    return tips.empty() ? Fail(L"no tray tooltip") : 0;
}

// One process reads the balloon every 50 ms: a balloon that another soon
// replaces is seen, where a run of the program per look is too slow.
int WatchBalloons(const Call& c)
{
    DWORD start = GetTickCount();
    HWND lastBalloon = nullptr;
    std::wstring lastText;
    bool seenRunning = false; // a watch may start before Pelmar does
    for (int round = 0; GetTickCount() - start < c.Number(2); ++round) {
        // The shell makes a new balloon window for each balloon, so the
        // same text shown again is a new line.
        HWND balloon = TrayBalloonWindow();
        std::wstring text = balloon != nullptr ? BalloonText(balloon) : std::wstring();
        if (!text.empty() && (balloon != lastBalloon || text != lastText))
            Print(Escape(text));
        lastBalloon = balloon;
        lastText = text;
        if (round % 20 == 0) {
            bool running = MainWindowOfPelmar() != nullptr;
            if (seenRunning && !running)
                break;
            seenRunning = seenRunning || running;
        }
        Sleep(50);
    }
    return 0;
}

int WaitBalloon(const Call& c)
{
    HWND balloon = nullptr;
    if (!WaitUntil(c.Number(2), [&] { return (balloon = TrayBalloonWindow()) != nullptr; }))
        return Fail(L"no balloon");
    RECT r{};
    GetWindowRect(balloon, &r);
    PrintRect(r);
    return 0;
}

int WaitMessageBox(const Call& c)
{
    BoxSearch search{0, nullptr};
    GetWindowThreadProcessId(c.main, &search.mainProcess);
    if (!WaitUntil(c.Number(2), [&] {
            EnumWindows(FindMessageBox, reinterpret_cast<LPARAM>(&search));
            return search.found != nullptr;
        }))
        return Fail(L"no message box");
    std::wstring text;
    EnumChildWindows(search.found, CollectStaticText, reinterpret_cast<LPARAM>(&text));
    Print(text);
    PostMessageW(search.found, WM_COMMAND, IDOK, 0);
    return 0;
}

// Opens the tray's popup menu with a right click and chooses its N-th item
// that is not a separator with the keyboard, as a user would; a grayed item
// does nothing.
int MenuChoose(const Call& c)
{
    DWORD process = 0;
    HWND menu = OpenTrayMenu(c.main, process);
    if (menu == nullptr)
        return Fail(L"no popup menu");
    for (DWORD i = 0; i < c.Number(2); ++i)
        PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 1);
    PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 1);
    if (!WaitUntil(10000, [&] { return PopupMenuOf(process) == nullptr; })) {
        PostMessageW(menu, WM_KEYDOWN, VK_ESCAPE, 1);
        return Fail(L"the menu stays open");
    }
    return 0;
}

// Opens the tray's popup menu, prints its window's rectangle (an accelerator
// beside an item makes it wider) and closes it again without choosing.
int MenuRect(const Call& c)
{
    DWORD process = 0;
    HWND menu = OpenTrayMenu(c.main, process);
    if (menu == nullptr)
        return Fail(L"no popup menu");
    RECT r{};
    GetWindowRect(menu, &r);
    PostMessageW(menu, WM_KEYDOWN, VK_ESCAPE, 1);
    if (!WaitUntil(10000, [&] { return PopupMenuOf(process) == nullptr; }))
        return Fail(L"the menu stays open");
    PrintRect(r);
    return 0;
}

// A message by name (the few the tests send) or number, posted to the main
// window as the system would send it.
int PostByName(const Call& c)
{
    UINT message = c.Arg(2) == L"WM_POWERBROADCAST" ? WM_POWERBROADCAST : static_cast<UINT>(c.Number(2));
    return Done(message != 0 && PostMessageW(c.main, message, c.Number(3), 0), L"post");
}

int TipText(const Call& c)
{
    TipSearch search{c.dialog, L""};
    EnumWindows(FindTip, reinterpret_cast<LPARAM>(&search));
    if (search.text.empty())
        return Fail(L"no tooltip");
    Print(search.text);
    return 0;
}

int GetText(const Call& c)
{
    wchar_t text[1024] = L"";
    c.Send(WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(text));
    Print(text);
    return 0;
}

int SetText(const Call& c)
{
    std::wstring text = c.Arg(4);
    bool sent = false;
    c.Send(WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()), &sent);
    return Done(sent, L"set-text");
}

// Each item's text; with list-data, a tab and its item data in hex.
int ListItems(const Call& c, bool withData)
{
    int count = static_cast<int>(c.Send(CB_GETCOUNT));
    for (int i = 0; i < count; ++i) {
        wchar_t item[256] = L"";
        c.Send(CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(item));
        std::wstring line = item;
        if (withData) {
            wchar_t hex[32];
            swprintf(hex, 32, L"%llx", static_cast<unsigned long long>(c.Send(CB_GETITEMDATA, static_cast<WPARAM>(i))));
            line += L"\t" + std::wstring(hex);
        }
        Print(line);
    }
    return 0;
}

const Action Actions[] = {
    {L"wait-window", Needs::Nothing, L"MS", L"the main window appears within MS",
     [](const Call& c) {
         return Done(WaitUntil(c.Number(2), [] { return MainWindowOfPelmar() != nullptr; }), L"no main window");
     }},
    {L"wait-no-window", Needs::Nothing, L"MS", L"the main window is gone within MS",
     [](const Call& c) {
         return Done(WaitUntil(c.Number(2), [] { return MainWindowOfPelmar() == nullptr; }), L"main window stays");
     }},
    {L"count", Needs::Nothing, L"NAME", L"running processes with that image name",
     [](const Call& c) { return PrintNumber(CountProcesses(c.Arg(2))); }},
    {L"kill", Needs::Nothing, L"NAME", L"ends every process with that image name",
     [](const Call& c) { return PrintNumber(KillAll(c.Arg(2))); }},
    {L"hold-hotkey", Needs::Nothing, L"MODS VK MS FILE",
     L"another program's hotkey: registers MODS (MOD_* bits) + VK for no window on this desktop, writes \"held\" "
     L"or \"refused ERROR\" to FILE and keeps it MS milliseconds (the desktop \"shell\" may be made after it starts)",
     [](const Call& c) { return HoldHotkey(c.Number(2), c.Number(3), c.Number(4), c.Arg(5)); }},
    {L"register-recorder", Needs::Nothing, L"PATH", L"the recorder opens pages and iexplore.exe",
     [](const Call& c) { return Done(RegisterRecorder(c.Arg(2)), L"register-recorder"); }},
    {L"spawn-no-appdata", Needs::Nothing, L"EXE", L"starts EXE without APPDATA, in our folder, and waits for it",
     SpawnWithoutAppData},
    {L"shortcut", Needs::Nothing, L"PATH",
     L"a .lnk file's target and working folder, a line each, read through the shell",
     [](const Call& c) { return Done(PrintShortcut(c.Arg(2)), L"no shortcut there"); }},
    {L"known-folder", Needs::Nothing, L"startup|programs", L"the user's Startup / Start menu Programs folder",
     [](const Call& c) { return Done(PrintKnownFolder(c.Arg(2)), L"no such folder"); }},
    {L"reg-values", Needs::Nothing, L"KEY NAME...",
     L"values under HKCU\\KEY, a line each: \"NAME TYPE HEX\" or \"NAME absent\"; fails when the key does not exist",
     [](const Call& c) { return Done(PrintRegistryValues(c.Arg(2), c.argc, c.argv, 3), L"no such key"); }},
    {L"windows", Needs::Nothing, L"", L"the desktop's windows, a line each (for looking into a failed test)",
     [](const Call&) {
         EnumWindows(PrintWindowAndChildren, 0);
         return 0;
     }},
    {L"tray-icon", Needs::Nothing, L"", L"\"x y width height\" of where the tray's icons are drawn",
     [](const Call&) {
         RECT area{};
         if (!TrayIconArea(area))
             return Fail(L"no taskbar");
         PrintRect(area);
         return 0;
     }},
    {L"tray-tips", Needs::Nothing, L"",
     L"the tooltip text of each tray icon as the shell holds it, a line each (LF written \\n)", PrintTrayTips},
    {L"balloon-text", Needs::Nothing, L"", L"the text of the balloon shown now",
     [](const Call&) {
         HWND balloon = TrayBalloonWindow();
         if (balloon == nullptr)
             return Fail(L"no balloon");
         Print(BalloonText(balloon));
         return 0;
     }},
    {L"watch-balloons", Needs::Nothing, L"MS",
     L"every balloon shown from now on, its text a line as it comes (backslash, CR and LF written \\\\, \\r, \\n), "
     L"until MS have passed or Pelmar's main window is gone (once it has been there)",
     WatchBalloons},
    {L"wait-balloon", Needs::Nothing, L"MS", L"\"x y width height\" of the tray's balloon once the shell shows one",
     WaitBalloon},
    {L"wait-message-box", Needs::Main, L"MS",
     L"prints the text of a message box of a second Pelmar.exe, then closes it", WaitMessageBox},
    {L"pid", Needs::Main, L"", L"the process id of Pelmar's main window",
     [](const Call& c) {
         DWORD process = 0;
         GetWindowThreadProcessId(c.main, &process);
         return PrintNumber(process);
     }},
    {L"command", Needs::Main, L"ID", L"WM_COMMAND ID to the main window",
     [](const Call& c) { return Done(PostMessageW(c.main, WM_COMMAND, c.Number(2), 0), L"post"); }},
    {L"menu-choose", Needs::Main, L"N",
     L"opens the tray menu and chooses its N-th item (separators not counted) by keyboard", MenuChoose},
    {L"menu-rect", Needs::Main, L"", L"opens the tray menu, prints \"x y width height\" of it and closes it", MenuRect},
    {L"post", Needs::Main, L"MESSAGE [WPARAM]", L"posts MESSAGE (WM_POWERBROADCAST or a number) to the main window",
     PostByName},
    {L"tray", Needs::Main, L"left|right", L"a tray icon callback (button up)",
     [](const Call& c) {
         return Done(
             PostMessageW(c.main, WM_TRAY_NOTIFY, IDR_TRAY_MENU, c.Arg(2) == L"right" ? WM_RBUTTONUP : WM_LBUTTONUP),
             L"post");
     }},
    {L"wait-dialog", Needs::Main, L"settings|about|passphrase|host-key|route MS", L"the dialog is open within MS",
     [](const Call& c) {
         return Done(WaitUntil(c.Number(3), [&] { return FindPelmarDialog(c.Arg(2)) != nullptr; }), L"no dialog");
     }},
    {L"wait-no-dialog", Needs::Main, L"settings|about|passphrase|host-key|route MS", L"the dialog is closed within MS",
     [](const Call& c) {
         return Done(WaitUntil(c.Number(3), [&] { return FindPelmarDialog(c.Arg(2)) == nullptr; }), L"dialog stays");
     }},
    {L"layout", Needs::Dialog, L"DIALOG",
     L"the dialog's \"x y width height\", then one line per control with text: \"ID fits\" or \"ID cut TEXTWIDTH "
     L"ROOM\" (the text's width in the control's own font)",
     [](const Call& c) {
         PrintLayout(c.dialog);
         return 0;
     }},
    {L"tip-text", Needs::Dialog, L"DIALOG", L"text of a visible tooltip of the dialog", TipText},
    {L"get-text", Needs::Control, L"DIALOG ID", L"the control's text", GetText},
    {L"set-text", Needs::Control, L"DIALOG ID TEXT", L"sets the control's text", SetText},
    {L"enabled", Needs::Control, L"DIALOG ID", L"whether the control takes input (0, 1)",
     [](const Call& c) { return PrintNumber(IsWindowEnabled(c.control) ? 1 : 0); }},
    {L"get-check", Needs::Control, L"DIALOG ID", L"a check box's state (0, 1)",
     [](const Call& c) { return PrintNumber(c.Send(BM_GETCHECK)); }},
    {L"click", Needs::Control, L"DIALOG ID",
     L"a button's BN_CLICKED, posted, so that a dialog that reconnects or closes does not hold the driver",
     [](const Call& c) {
         return Done(PostMessageW(c.dialog, WM_COMMAND, MAKEWPARAM(c.Number(3), BN_CLICKED),
                                  reinterpret_cast<LPARAM>(c.control)),
                     L"click");
     }},
    {L"toggle", Needs::Control, L"DIALOG ID", L"BM_CLICK, as a mouse would",
     [](const Call& c) {
         c.Send(BM_CLICK);
         return 0;
     }},
    {L"list", Needs::Control, L"DIALOG ID", L"the items of a combo box, one a line",
     [](const Call& c) { return ListItems(c, false); }},
    {L"list-data", Needs::Control, L"DIALOG ID", L"the same, each with a tab and its item data in hex",
     [](const Call& c) { return ListItems(c, true); }},
    {L"select", Needs::Control, L"DIALOG ID N", L"selects a combo box's N-th item (from 0)",
     [](const Call& c) { return Done(static_cast<LRESULT>(c.Send(CB_SETCURSEL, c.Number(4))) != CB_ERR, L"select"); }},
    {L"drop-down", Needs::Control, L"DIALOG ID", L"drops a combo box's list down",
     [](const Call& c) {
         bool sent = false;
         c.Send(CB_SHOWDROPDOWN, TRUE, 0, &sent);
         return Done(sent, L"drop-down");
     }},
};

int Usage(const std::wstring& why)
{
    fwprintf(stderr, L"%ls\nusage: pelmar-driver ACTION ARGUMENTS (in the desktop \"shell\")\n", why.c_str());
    for (const Action& action : Actions)
        fwprintf(stderr, L"  %ls %ls\n      %ls\n", action.name, action.arguments, action.usage);
    return Fail(why);
}

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2)
        return Usage(L"no action");
    const Action* action = nullptr;
    for (const Action& a : Actions)
        if (argv[1] == std::wstring(a.name))
            action = &a;
    if (action == nullptr)
        return Usage(L"unknown action " + std::wstring(argv[1]));
    // Rectangles in the screen's own pixels, as the screenshots have them: a
    // program unaware of the DPI is told scaled coordinates (Wine 10 does so
    // as Windows does; Wine 8 did not scale).
    SetProcessDPIAware();
    JoinShellDesktop();
    Call call{argc, argv};
    if (action->needs != Needs::Nothing && (call.main = MainWindowOfPelmar()) == nullptr)
        return Fail(L"Pelmar is not running");
    if (action->needs >= Needs::Dialog && (call.dialog = FindPelmarDialog(call.Arg(2))) == nullptr)
        return Fail(L"dialog not open");
    if (action->needs == Needs::Control &&
        (call.control = GetDlgItem(call.dialog, static_cast<int>(call.Number(3)))) == nullptr)
        return Fail(L"no such control");
    return action->run(call);
}
