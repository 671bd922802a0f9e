// SystemTray.cpp: the tray icon component (see SystemTray.h).
//
// Every shell request goes through one NOTIFYICONDATAW record whose uFlags
// name only what that request changes; cbSize and the other record sizes come
// from sizeof, so the 64-bit build hands the shell its own (larger) records.
// Single-threaded by design: no locks, see the header. Icons loaded with
// LoadIconW or LoadTrayIcon are shared and never destroyed here.
#include "SystemTray.h"

#include "resource.h"
#include "window_messages.h"

#include <ctime>
#include <cstring>
#include <cwchar>
#include <new>

// Keeps an icon in the notification area with its tooltip, balloon, popup menu and animation, and
// moves windows into and out of the tray. Setters store their value in m_notifyData and send it
// through ModifyRecord, while the add, remove, hide and show methods keep the state flags in step
// with what the shell accepted. Timer ticks, taskbar broadcasts and, when Create got no notify
// window, mouse events reach a hidden window, whose TrayWindowProc finds the object through
// s_instance. Create must come first: until then m_enabled is false and the icon and tooltip
// setters refuse.
TrayNotifyIconFn TrayShellNotifyIcon = &Shell_NotifyIconW;
TrayAppBarMessageFn TrayAppBarMessage = &SHAppBarMessage;
TrayFindWindowFn TrayFindWindow = &FindWindowW;

namespace {

constexpr wchar_t WindowClass[] = L"TrayIconClass";

// Copies at most maxChars characters of src (and never more than the
// destination holds less one), always terminating.
template <size_t N>
void CopyCut(wchar_t (&dst)[N], const wchar_t* src, size_t maxChars)
{
    // Leaves room for the terminator whatever the caller asks: for the 64-character szInfoTitle
    // the limit is 63.
    if (maxChars > N - 1)
        maxChars = N - 1;
    size_t i = 0;
    // A null src leaves i at 0 and dst becomes the empty string, which is how a balloon without a
    // title clears the title of the one before.
    if (src) {
        for (; i < maxChars && src[i]; ++i)
            dst[i] = src[i];
    }
    dst[i] = L'\0';
}

int64_t CalendarSeconds()
{
    return static_cast<int64_t>(std::time(nullptr));
}

} // namespace

CSystemTray* CSystemTray::s_instance = nullptr;
// Counts the terminator. Create raises it to 128, the size of szTip, so tips are then cut to 127
// characters.
UINT CSystemTray::s_maxTipLength = 64;
// One buffer for all instances: the text GetTooltipText returns lasts only until its next call on
// any of them.
wchar_t CSystemTray::s_tipCopy[1024];
HWND CSystemTray::s_hiddenParentWnd = nullptr;
// The number is assigned at run time, so TrayWindowProc has to compare against it with an if and
// cannot use a case label.
UINT CSystemTray::s_taskbarCreatedMessage = ::RegisterWindowMessageW(L"TaskbarCreated");

CSystemTray::CSystemTray()
{
    ResetState();
}

CSystemTray::CSystemTray(HINSTANCE instance, HWND notifyWnd, UINT callbackMessage, const wchar_t* tip, HICON icon,
                         UINT id, BOOL hidden, const wchar_t* balloonText, const wchar_t* balloonTitle,
                         DWORD balloonIconFlags, UINT balloonSeconds)
{
    // Has to precede Create, which reads m_extendedShell to decide on the balloon and the hidden
    // start.
    ResetState();
    // The result of Create is not kept here; m_removed stays TRUE when the icon did not go in.
    Create(instance, notifyWnd, callbackMessage, tip, icon, id, hidden, balloonText, balloonTitle, balloonIconFlags,
           balloonSeconds);
    m_disabledItem = 0;
}

CSystemTray::~CSystemTray()
{
    // The shell identifies the icon by window and id, so it is deleted while the hidden window,
    // which may be the one in the record, still exists. The loaded icon is destroyed only after
    // that.
    RemoveIcon();
    m_frames.clear();
    if (m_hHiddenWnd)
        ::DestroyWindow(m_hHiddenWnd);
    if (m_loadedIcon)
        ::DestroyIcon(m_loadedIcon);
    // A later object may have taken s_instance over; its pointer must survive the end of this one.
    if (s_instance == this)
        s_instance = nullptr;
    std::vector<HICON>().swap(m_frames);
}

void CSystemTray::ResetState()
{
    // The object constructed last receives the messages. TrayWindowProc compares the window with
    // this object's own, so those for an earlier object's hidden window get default handling only.
    s_instance = this;
    std::memset(&m_notifyData, 0, sizeof m_notifyData);
    m_enabled = FALSE;
    m_hidden = TRUE;
    // Removed implies hidden throughout this class. ModifyRecord relies on it: its test of
    // m_hidden also covers an icon that was never added or has been deleted.
    m_removed = TRUE;
    m_readdPending = FALSE;
    m_defaultItem = 0;
    m_defaultByPosition = TRUE;
    m_animTimer = 0;
    m_restIcon = nullptr;
    m_commandWindow = nullptr;
    m_addFlags = 0;
    m_hInstance = nullptr;
    m_hHiddenWnd = nullptr;
    m_frameIndex = 0;
    m_animStart = 0;
    m_animSeconds = 0;
    m_disabledItem = 0;
    m_animationFinished = FALSE;

    OSVERSIONINFOW version;
    std::memset(&version, 0, sizeof version);
    version.dwOSVersionInfoSize = sizeof version;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    BOOL known = ::GetVersionExW(&version);
#pragma GCC diagnostic pop
    // True from Windows 2000 (NT 5.0) on, where the shell knows balloons and the hidden state.
    // Newer systems may report 6.2 to a program whose manifest does not name them, which still
    // passes this test.
    m_extendedShell = known && version.dwPlatformId == VER_PLATFORM_WIN32_NT && version.dwMajorVersion >= 5;
}

BOOL CSystemTray::RegisterWindowClass(HINSTANCE instance)
{
    WNDCLASSEXW wc;
    std::memset(&wc, 0, sizeof wc);
    wc.cbSize = sizeof wc;
    wc.style = CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS;
    wc.lpfnWndProc = &CSystemTray::TrayWindowProc;
    wc.hInstance = instance;
    wc.lpszClassName = WindowClass;
    return ::RegisterClassExW(&wc) != 0;
}

BOOL CSystemTray::Create(HINSTANCE instance, HWND notifyWnd, UINT callbackMessage, const wchar_t* tip, HICON icon,
                         UINT id, BOOL hidden, const wchar_t* balloonText, const wchar_t* balloonTitle,
                         DWORD balloonIconFlags, UINT balloonSeconds)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // GetVersion packs the major version into the lowest byte: version 10.0 has the low word
    // 0x000A, which gives 10.
    m_enabled = LOBYTE(LOWORD(::GetVersion())) >= 4;
#pragma GCC diagnostic pop
    if (!m_enabled)
        return FALSE;

    s_maxTipLength = 128;
    m_hInstance = instance;
    RegisterWindowClass(instance); // fails harmlessly on a second Create
    // An unowned popup that is never shown, not a message-only window: TaskbarCreated and
    // WM_SETTINGCHANGE are broadcast to top-level windows, and a message-only window would not get
    // them.
    m_hHiddenWnd = ::CreateWindowExW(0, WindowClass, L"", WS_POPUP, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                     CW_USEDEFAULT, nullptr, nullptr, instance, nullptr);

    m_notifyData.cbSize = sizeof m_notifyData;
    // With a notify window of the caller's, mouse events go to that window's own procedure, and
    // TrayWindowProc does not see them. Timer and taskbar messages still come to the hidden
    // window.
    m_notifyData.hWnd = notifyWnd ? notifyWnd : m_hHiddenWnd;
    m_notifyData.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    m_notifyData.uID = id;
    m_notifyData.hIcon = icon;
    m_notifyData.uCallbackMessage = callbackMessage;
    CopyCut(m_notifyData.szTip, tip, s_maxTipLength - 1);

    // A hidden icon cannot show a balloon, so a hidden start drops it.
    bool balloon = m_extendedShell && balloonText && !hidden;
    if (balloon) {
        m_notifyData.uFlags |= NIF_INFO;
        CopyCut(m_notifyData.szInfo, balloonText, 255);
        CopyCut(m_notifyData.szInfoTitle, balloonTitle, 63);
        m_notifyData.uTimeout = balloonSeconds * 1000;
        m_notifyData.dwInfoFlags = balloonIconFlags;
    }

    m_hidden = hidden;
    // Fixed here on its own: a later SetNotifyWindow does not move the commands, which stay with
    // this window until SetCommandWindow changes it.
    m_commandWindow = m_notifyData.hWnd;

    // Hidden start: the icon goes into the tray with the hidden state set, and
    // ShowIcon makes it visible later.
    if (hidden && m_extendedShell) {
        m_notifyData.uFlags |= NIF_STATE;
        m_notifyData.dwState = NIS_HIDDEN;
        m_notifyData.dwStateMask = NIS_HIDDEN;
    }
    // Kept because each later request overwrites uFlags, and ReAddPendingIcon has to repeat this
    // add.
    m_addFlags = m_notifyData.uFlags;

    BOOL result = TRUE;
    // Without the hidden state a hidden start adds nothing and returns TRUE. m_removed is then
    // still TRUE from ResetState, so ShowIcon takes the path through AddIcon.
    if (!hidden || m_extendedShell) {
        result = TrayShellNotifyIcon(NIM_ADD, &m_notifyData);
        m_removed = !result;
        // A refused add counts as hidden, so later setters only store their values and do not ask
        // the shell to change an icon it does not have.
        m_hidden = hidden ? TRUE : !result;
        m_readdPending = result ? TRUE : FALSE;
    }
    // m_addFlags may still contain NIF_INFO; with the text emptied, a re-add after a taskbar
    // restart does not show the first balloon again.
    if (balloon)
        m_notifyData.szInfo[0] = L'\0';
    return result;
}

BOOL CSystemTray::AddIcon()
{
    if (!m_removed)
        RemoveIcon();
    if (m_enabled) {
        // Leaves out NIF_STATE and NIF_INFO, so the icon comes in visible and without a balloon,
        // whatever those fields of the record still hold.
        m_notifyData.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        if (TrayShellNotifyIcon(NIM_ADD, &m_notifyData)) {
            m_hidden = FALSE;
            m_removed = FALSE;
            m_readdPending = TRUE;
        } else {
            m_readdPending = FALSE;
        }
    }
    return !m_removed;
}

BOOL CSystemTray::RemoveIcon()
{
    // Cleared before any test, so that even when the shell refuses the delete, a new taskbar does
    // not bring back an icon the program wanted gone.
    m_readdPending = FALSE;
    if (!m_enabled || m_removed)
        return TRUE;
    m_notifyData.uFlags = 0;
    if (TrayShellNotifyIcon(NIM_DELETE, &m_notifyData)) {
        m_hidden = TRUE;
        m_removed = TRUE;
    }
    return m_removed;
}

BOOL CSystemTray::HideIcon()
{
    if (!m_enabled || m_removed || m_hidden)
        return TRUE;
    if (m_extendedShell) {
        m_notifyData.uFlags = NIF_STATE;
        m_notifyData.dwState = NIS_HIDDEN;
        m_notifyData.dwStateMask = NIS_HIDDEN;
        // When the shell refuses, the icon is still visible, so the flag stays FALSE and the
        // method returns FALSE.
        m_hidden = TrayShellNotifyIcon(NIM_MODIFY, &m_notifyData) ? TRUE : FALSE;
    } else {
        RemoveIcon();
    }
    return m_hidden;
}

BOOL CSystemTray::ShowIcon()
{
    // Tested before m_hidden because a removed icon is marked hidden too, and a modify would find
    // nothing in the shell to change.
    if (m_removed)
        return AddIcon();
    if (!m_hidden)
        return TRUE;
    if (m_extendedShell) {
        m_notifyData.uFlags = NIF_STATE;
        m_notifyData.dwState = 0;
        m_notifyData.dwStateMask = NIS_HIDDEN;
        if (TrayShellNotifyIcon(NIM_MODIFY, &m_notifyData))
            m_hidden = FALSE;
    } else {
        AddIcon();
    }
    return !m_hidden;
}

BOOL CSystemTray::RemoveAndAddIcon()
{
    RemoveIcon();
    return AddIcon();
}

// The modify rule: the caller has stored its value; send it unless hidden.
BOOL CSystemTray::ModifyRecord(UINT flag)
{
    // While the icon is hidden the value only stays in the record and TRUE is returned; AddIcon
    // later sends message, icon and tip from there.
    m_notifyData.uFlags = flag;
    if (m_hidden)
        return TRUE;
    return TrayShellNotifyIcon(NIM_MODIFY, &m_notifyData);
}

BOOL CSystemTray::SetIcon(HICON icon)
{
    // Also becomes the icon to return to, so a SetIcon during an animation lasts only to the next
    // frame but is what StopAnimation puts back.
    m_restIcon = icon;
    return ReplaceIcon(icon);
}

BOOL CSystemTray::ReplaceIcon(HICON icon)
{
    if (!m_enabled)
        return FALSE;
    m_notifyData.hIcon = icon;
    return ModifyRecord(NIF_ICON);
}

HICON CSystemTray::GetIcon() const
{
    return m_enabled ? m_notifyData.hIcon : nullptr;
}

BOOL CSystemTray::SetIconFromResource(UINT id)
{
    // Loaded without LR_SHARED, so the handle belongs to this object and KeepLoadedIcon must take
    // it over once ReplaceIcon has had its chance to store it.
    HICON icon =
        static_cast<HICON>(::LoadImageW(m_hInstance, MAKEINTRESOURCEW(LOWORD(id)), IMAGE_ICON, 0, 0, LR_DEFAULTCOLOR));
    BOOL result = ReplaceIcon(icon);
    KeepLoadedIcon(icon);
    return result;
}

BOOL CSystemTray::SetIconFromFile(const wchar_t* path)
{
    if (!path)
        return FALSE;
    HICON icon = static_cast<HICON>(::LoadImageW(nullptr, path, IMAGE_ICON, 0, 0, LR_LOADFROMFILE));
    // A file that cannot be loaded leaves the current icon in place.
    if (!icon)
        return FALSE;
    BOOL result = ReplaceIcon(icon);
    KeepLoadedIcon(icon);
    return result;
}

// An icon loaded from a resource or a file stays alive while the record may
// still name it, so that a later add (after a hidden spell or a new taskbar)
// hands the shell a valid icon. It is destroyed when the next such icon takes
// its place, unless it is still the animation's resting icon, or at the end.
void CSystemTray::KeepLoadedIcon(HICON icon)
{
    if (!icon)
        return;
    // ReplaceIcon stores nothing when m_enabled is false. The record then does not name the new
    // icon, no one else would free it, and it is destroyed at once.
    if (m_notifyData.hIcon != icon) {
        ::DestroyIcon(icon);
        return;
    }
    HICON old = m_loadedIcon;
    m_loadedIcon = icon;
    if (old && old != icon && old != m_restIcon)
        ::DestroyIcon(old);
}

BOOL CSystemTray::SetSystemIcon(UINT id)
{
    HICON icon = ::LoadIconW(nullptr, MAKEINTRESOURCEW(LOWORD(id)));
    m_restIcon = icon;
    return ReplaceIcon(icon);
}

BOOL CSystemTray::ShowSystemIcon(const wchar_t* name)
{
    // Unlike SetSystemIcon this leaves m_restIcon alone, so an animation under way covers the icon
    // at its next frame and does not return to it when it stops.
    return ReplaceIcon(::LoadIconW(nullptr, name));
}

BOOL CSystemTray::SetIconFocus()
{
    return TrayShellNotifyIcon(NIM_SETFOCUS, &m_notifyData);
}

BOOL CSystemTray::SetTooltipText(const wchar_t* text)
{
    if (!m_enabled)
        return FALSE;
    CopyCut(m_notifyData.szTip, text, s_maxTipLength - 1);
    return ModifyRecord(NIF_TIP);
}

BOOL CSystemTray::SetTooltipText(UINT stringId)
{
    wchar_t text[1024];
    // The count includes the terminator, so after Create at most 126 characters are loaded. A
    // missing or empty string gives 0 and leaves the tip as it was.
    if (::LoadStringW(m_hInstance, stringId, text, static_cast<int>(s_maxTipLength - 1)) == 0)
        return FALSE;
    return SetTooltipText(text);
}

const wchar_t* CSystemTray::GetTooltipText() const
{
    if (!m_enabled)
        return nullptr;
    CopyCut(s_tipCopy, m_notifyData.szTip, s_maxTipLength - 1);
    return s_tipCopy;
}

BOOL CSystemTray::ShowBalloon(const wchar_t* text, const wchar_t* title, DWORD iconFlags, UINT seconds)
{
    if (!m_extendedShell)
        return FALSE;
    m_notifyData.uFlags = NIF_INFO;
    CopyCut(m_notifyData.szInfo, text, 255);
    CopyCut(m_notifyData.szInfoTitle, title, 63);
    m_notifyData.dwInfoFlags = iconFlags;
    m_notifyData.uTimeout = seconds * 1000;
    // Goes to the shell directly, since ModifyRecord would report TRUE for a hidden icon without
    // anything having been sent.
    BOOL result = TrayShellNotifyIcon(NIM_MODIFY, &m_notifyData);
    m_notifyData.szInfo[0] = L'\0'; // shown once, never again by a later call
    return result;
}

BOOL CSystemTray::ShowBalloon(UINT textId, UINT titleId, DWORD iconFlags, UINT seconds)
{
    wchar_t text[256];
    wchar_t title[64];
    if (::LoadStringW(m_hInstance, textId, text, 255) == 0)
        return FALSE;
    // A titleId of 0 means no title, but a title that is asked for and cannot be loaded cancels
    // the whole balloon before the shell is called.
    if (titleId != 0 && ::LoadStringW(m_hInstance, titleId, title, 64) == 0)
        return FALSE;
    return ShowBalloon(text, titleId != 0 ? title : nullptr, iconFlags, seconds);
}

BOOL CSystemTray::SetCallbackMessage(UINT message)
{
    if (!m_enabled)
        return FALSE;
    m_notifyData.uCallbackMessage = message;
    return ModifyRecord(NIF_MESSAGE);
}

UINT CSystemTray::GetCallbackMessage() const
{
    return m_notifyData.uCallbackMessage;
}

BOOL CSystemTray::SetNotifyWindow(HWND window)
{
    if (!m_enabled || !window || !::IsWindow(window))
        return FALSE;
    m_notifyData.hWnd = window;
    return ModifyRecord(0);
}

HWND CSystemTray::GetNotifyWindow() const
{
    return m_notifyData.hWnd;
}

BOOL CSystemTray::SetCommandWindow(HWND window)
{
    m_commandWindow = window;
    return TRUE;
}

HWND CSystemTray::GetCommandWindow() const
{
    // A null command window is allowed and means the notify window; HandleTrayNotification applies
    // the same fallback.
    return m_commandWindow ? m_commandWindow : m_notifyData.hWnd;
}

BOOL CSystemTray::SetDefaultCommandItem(UINT item, BOOL byPosition)
{
    // Setting the same pair again returns TRUE without looking at the menu.
    if (item == m_defaultItem && byPosition == m_defaultByPosition)
        return TRUE;
    m_defaultItem = item;
    m_defaultByPosition = byPosition;
    // The default is the command of a left click (below); the popup shows no
    // default item, so here the menu is only checked to exist.
    MenuOwner menu;
    // The new default is already stored at this point: FALSE reports that the menu could not be
    // loaded, not that the setting was rejected.
    return LoadPopup(menu) != nullptr;
}

// The one place the menu is loaded. It is loaded afresh for each use, so
// that what one popup showed grayed, or what a PrepareMenu hook changed,
// never carries over to the next.
HMENU CSystemTray::LoadPopup(MenuOwner& menu) const
{
    // The icon's id doubles as the number of its menu resource, so the id given to Create must
    // name a menu for clicks to have an effect. The first submenu of that menu is the popup. It
    // belongs to the loaded menu, so the caller's MenuOwner must outlive its use.
    menu.handle = ::LoadMenuW(m_hInstance, MAKEINTRESOURCEW(LOWORD(m_notifyData.uID)));
    return menu.handle ? ::GetSubMenu(menu.handle, 0) : nullptr;
}

void CSystemTray::GetDefaultCommandItem(UINT* item, BOOL* byPosition) const
{
    if (item)
        *item = m_defaultItem;
    if (byPosition)
        *byPosition = m_defaultByPosition;
}

void CSystemTray::SetDisabledMenuItem(UINT commandId)
{
    // Takes effect at the next right click, when the popup is loaded, and lasts until it is
    // cleared. A left click posts the default command regardless.
    m_disabledItem = commandId;
}

void CSystemTray::ClearDisabledMenuItem()
{
    m_disabledItem = 0;
}

// Does nothing by itself; HandleTrayNotification calls it with the fresh popup just before showing
// it.
void CSystemTray::PrepareMenu(HMENU)
{
}

LRESULT CSystemTray::HandleTrayNotification(WPARAM iconId, LPARAM mouseEvent)
{
    if (iconId != m_notifyData.uID)
        return 0;
    HWND target = m_commandWindow ? m_commandWindow : m_notifyData.hWnd;
    if (!target)
        return 0;
    // The shell passes the mouse message in lParam and the icon's id in wParam.
    UINT event = LOWORD(mouseEvent);

    if (event == WM_RBUTTONUP) {
        // Must live until TrackPopupMenu returns, which is when the menu closes. The chosen
        // command is not returned here but goes to target as WM_COMMAND.
        MenuOwner menu;
        HMENU popup = LoadPopup(menu);
        if (!popup)
            return 0;
        // 0 stands for no grayed item, so a command with the id 0 cannot be grayed this way.
        if (m_disabledItem != 0)
            ::EnableMenuItem(popup, m_disabledItem, MF_BYCOMMAND | MF_GRAYED | MF_DISABLED);
        // Called after the graying, so a hook sees the popup as it would appear and has the last
        // word on it.
        PrepareMenu(popup);
        POINT point = {0, 0};
        ::GetCursorPos(&point);
        // The foreground switch and the WM_NULL afterwards let the menu close
        // when the user clicks elsewhere.
        ::SetForegroundWindow(m_notifyData.hWnd);
        ::TrackPopupMenu(popup, 0, point.x, point.y, 0, target, nullptr);
        ::PostMessageW(m_notifyData.hWnd, WM_NULL, 0, 0);
        return 1;
    }

    if (event == WM_LBUTTONUP) {
        ::SetForegroundWindow(m_notifyData.hWnd);
        UINT command;
        // By position, the command id is read from the menu: ResetState's default of position 0
        // posts the id of the popup's first item. Otherwise m_defaultItem is itself the id, and no
        // menu is loaded.
        if (m_defaultByPosition) {
            MenuOwner menu;
            HMENU popup = LoadPopup(menu);
            if (!popup)
                return 0;
            command = ::GetMenuItemID(popup, static_cast<int>(m_defaultItem));
        } else {
            command = m_defaultItem;
        }
        ::PostMessageW(target, WM_COMMAND, command, 0);
        return 1;
    }
    // Other mouse events on this icon, such as movement, count as handled, while 0 means another
    // icon's id, no target window or no menu.
    return 1;
}

LRESULT CALLBACK CSystemTray::TrayWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    CSystemTray* self = s_instance;
    // Messages sent while CreateWindowExW is still running come here too, before m_hHiddenWnd is
    // set, and take the default path.
    if (!self || window != self->m_hHiddenWnd)
        return ::DefWindowProcW(window, message, wParam, lParam);
    if (message == s_taskbarCreatedMessage)
        return self->HandleTaskbarCreated(wParam, lParam);
    if (message == WM_TIMER && wParam == ID_TIMER_ANIMATION)
        return self->HandleAnimationTimer(wParam);
    if (message == WM_SETTINGCHANGE)
        return self->HandleSettingChange(wParam, lParam);
    if (message == self->m_notifyData.uCallbackMessage)
        return self->HandleTrayNotification(wParam, lParam);
    return ::DefWindowProcW(window, message, wParam, lParam);
}

// ---- Animation --------------------------------------------------------------

BOOL CSystemTray::SetAnimationFrames(UINT firstId, UINT lastId)
{
    if (firstId > lastId)
        return FALSE;
    m_frames.clear();
    try {
        // The end is tested after the push, not in the loop head: with lastId at the largest UINT,
        // a test of id <= lastId would never fail. Ids 5 to 7 give three frames.
        for (UINT id = firstId;; ++id) {
            m_frames.push_back(LoadTrayIcon(m_hInstance, id));
            if (id == lastId)
                break;
        }
    } catch (const std::bad_alloc&) {
        // Drops the part already loaded, so StartAnimation refuses an incomplete set.
        m_frames.clear();
        return FALSE;
    }
    return TRUE;
}

BOOL CSystemTray::SetAnimationFrames(const HICON* icons, UINT lastIndex)
{
    if (!icons)
        return FALSE;
    m_frames.clear();
    try {
        // lastIndex is the index of the last icon, not a count: 3 takes four icons. Only the
        // handles are copied, so the caller must keep the icons alive while they are in use.
        m_frames.assign(icons, icons + static_cast<size_t>(lastIndex) + 1);
    } catch (const std::bad_alloc&) {
        m_frames.clear();
        return FALSE;
    }
    return TRUE;
}

BOOL CSystemTray::StartAnimation(UINT stepMs, int seconds)
{
    if (m_frames.empty())
        return FALSE;
    // Ends a running animation and restores its resting icon first; otherwise GetIcon below would
    // take one of the frames for the resting icon.
    StopAnimation();
    // NextAnimationFrame advances before it shows, so three frames appear in the order 1, 2, 0,
    // and nothing changes until the first tick.
    m_frameIndex = 0;
    m_animStart = CalendarSeconds();
    m_animSeconds = seconds;
    m_restIcon = GetIcon();
    m_animationFinished = FALSE;
    m_animTimer = ::SetTimer(m_hHiddenWnd, ID_TIMER_ANIMATION, stepMs, nullptr);
    return m_animTimer != 0;
}

BOOL CSystemTray::StopAnimation()
{
    // FALSE when no timer was running, so it does not have to mean a failure.
    BOOL result = FALSE;
    if (m_animTimer != 0)
        result = ::KillTimer(m_hHiddenWnd, m_animTimer);
    m_animTimer = 0;
    if (m_restIcon)
        ReplaceIcon(m_restIcon);
    m_restIcon = nullptr;
    return result;
}

LRESULT CSystemTray::HandleAnimationTimer(UINT_PTR timerId)
{
    // KillTimer does not take back a WM_TIMER already in the queue; such a late tick finds
    // m_animTimer at 0 and is dropped.
    if (timerId != m_animTimer)
        return 0;
    // Whole seconds are compared: started in second 100 with a length of 3, it still runs in
    // second 103 and stops at the first tick from 104 on. A length of 0 or less runs until
    // StopAnimation.
    if (m_animSeconds > 0 && CalendarSeconds() - m_animStart > m_animSeconds) {
        StopAnimation();
        // Set only when the time ran out, so it tells that end from a call to StopAnimation;
        // StartAnimation clears it.
        m_animationFinished = TRUE;
        return 0;
    }
    NextAnimationFrame();
    return 0;
}

BOOL CSystemTray::NextAnimationFrame()
{
    if (m_frames.empty())
        return FALSE;
    ++m_frameIndex;
    // Testing for >= also copes with a shorter set of frames installed while the animation runs.
    if (m_frameIndex >= m_frames.size())
        m_frameIndex = 0;
    return ReplaceIcon(m_frames[m_frameIndex]);
}

// ---- Taskbar re-creation ---------------------------------------------------
//
// m_readdPending means "the program put the icon into the tray and has not
// taken it out": set when an add by Create or AddIcon succeeds, cleared when
// such an add is refused, by RemoveIcon, and when a re-add is refused.

LRESULT CSystemTray::HandleTaskbarCreated(WPARAM, LPARAM)
{
    ReAddPendingIcon();
    return 0;
}

LRESULT CSystemTray::HandleSettingChange(WPARAM wParam, LPARAM)
{
    // The other system settings announced by this message have no bearing on the icon.
    if (wParam == SPI_SETWORKAREA)
        ReAddPendingIcon();
    return 0;
}

void CSystemTray::ReAddPendingIcon()
{
    // An icon the program has hidden is not put back by a new taskbar.
    if (!m_readdPending || m_hidden)
        return;
    // A work-area change does not always come with a new taskbar, and the
    // shell refuses to add an icon it still holds. Ask first whether it still
    // knows the icon (an empty modify), so that a refused duplicate add never
    // marks a visible icon hidden.
    m_notifyData.uFlags = 0;
    if (TrayShellNotifyIcon(NIM_MODIFY, &m_notifyData))
        return;
    // The empty modify has just cleared uFlags, so the flags of the first add are restored; the
    // values sent are the record's current ones.
    m_notifyData.uFlags = m_addFlags;
    BOOL result = TrayShellNotifyIcon(NIM_ADD, &m_notifyData);
    // A refused re-add leaves the icon marked hidden and no longer pending, so further broadcasts
    // do not try again.
    m_hidden = !result;
    m_readdPending = result ? TRUE : FALSE;
}

// ---- Window helpers ---------------------------------------------------------

void CSystemTray::FindTrayAreaRect(RECT* out)
{
    if (!out)
        return;
    HWND tray = TrayFindWindow(L"Shell_TrayWnd", nullptr);
    // Starts from the rectangle of the whole taskbar; FindTrayAreaProc then narrows it if it finds
    // the notification area and the clock.
    if (tray) {
        ::GetWindowRect(tray, out);
        ::EnumChildWindows(tray, &CSystemTray::FindTrayAreaProc, reinterpret_cast<LPARAM>(out));
        return;
    }
    APPBARDATA bar;
    std::memset(&bar, 0, sizeof bar);
    bar.cbSize = sizeof bar;
    if (TrayAppBarMessage(ABM_GETTASKBARPOS, &bar)) {
        const RECT& rc = bar.rc;
        // Estimates the area at the far end of the bar. A bottom bar of (0, 1040, 1920, 1080)
        // gives (1820, 1040, 1904, 1080).
        switch (bar.uEdge) {
        case ABE_LEFT:
        case ABE_RIGHT:
            *out = RECT{rc.left, rc.bottom - 100, rc.right, rc.bottom - 16};
            break;
        case ABE_TOP:
        case ABE_BOTTOM:
            *out = RECT{rc.right - 100, rc.top, rc.right - 16, rc.bottom};
            break;
        default:
            break;
        }
        return;
    }
    ::SystemParametersInfoW(SPI_GETWORKAREA, 0, out, 0);
    // With no taskbar found, takes the lower right corner of the work area: for 1920 by 1040 that
    // is (1770, 1010, 1920, 1040).
    out->left = out->right - 150;
    out->top = out->bottom - 30;
}

BOOL CALLBACK CSystemTray::FindTrayAreaProc(HWND child, LPARAM rectangle)
{
    RECT* out = reinterpret_cast<RECT*>(rectangle);
    wchar_t name[256];
    if (::GetClassNameW(child, name, 256) == 0)
        return TRUE;
    // The enumeration goes on from here, because the clock inside this area still has to be cut
    // off.
    if (std::wcscmp(name, L"TrayNotifyWnd") == 0) {
        ::GetWindowRect(child, out);
        return TRUE;
    }
    if (std::wcscmp(name, L"TrayClockWClass") == 0) {
        RECT clock;
        ::GetWindowRect(child, &clock);
        // With the area at (1700, 1040, 1920, 1080) and the clock at (1840, 1040, 1920, 1080),
        // 1080 is not below 1075, so the right edge moves to 1840. On a vertical bar a clock
        // ending well above the area's bottom moves the top edge instead.
        if (clock.bottom < out->bottom - 5)
            out->top = clock.bottom; // clock above the icons
        else
            out->right = clock.left; // clock beside them
        return FALSE;
    }
    return TRUE;
}

BOOL CSystemTray::IsWindowAnimationEnabled()
{
    ANIMATIONINFO info;
    info.cbSize = sizeof info;
    // Preset so that a failed query counts as animation switched off.
    info.iMinAnimate = 0;
    ::SystemParametersInfoW(SPI_GETANIMATION, sizeof info, &info, 0);
    return info.iMinAnimate != 0;
}

BOOL CSystemTray::AttachToHiddenParent(HWND window)
{
    // One parent serves all windows and instances; it is created at first use and again if it has
    // been destroyed. Since it is never shown, its children are not visible either.
    if (!::IsWindow(s_hiddenParentWnd)) {
        s_hiddenParentWnd = ::CreateWindowExW(0, L"Static", L"", WS_POPUP, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                              CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
        if (!s_hiddenParentWnd)
            return FALSE;
    }
    ::SetParent(window, s_hiddenParentWnd);
    return TRUE;
}

void CSystemTray::AnimateWindowIntoTray(HWND window)
{
    if (IsWindowAnimationEnabled()) {
        // The rectangle is read and the animation drawn before the window changes its parent,
        // while it still stands at its place on the screen.
        RECT from, to;
        ::GetWindowRect(window, &from);
        FindTrayAreaRect(&to);
        ::DrawAnimatedRects(window, IDANI_CAPTION, &from, &to);
    }
    AttachToHiddenParent(window);
    ::SetWindowLongW(window, GWL_STYLE, ::GetWindowLongW(window, GWL_STYLE) & ~WS_VISIBLE);
}

BOOL CSystemTray::AnimateWindowOutOfTray(HWND window)
{
    if (IsWindowAnimationEnabled()) {
        RECT from, to;
        ::GetWindowRect(window, &to);
        FindTrayAreaRect(&from);
        ::SetParent(window, nullptr);
        ::DrawAnimatedRects(window, IDANI_CAPTION, &from, &to);
    } else {
        ::SetParent(window, nullptr);
    }
    ::SetWindowLongW(window, GWL_STYLE, ::GetWindowLongW(window, GWL_STYLE) | WS_VISIBLE);
    ::RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW | RDW_FRAME);
    if (::IsWindow(s_hiddenParentWnd))
        ::SetActiveWindow(s_hiddenParentWnd);
    ::SetActiveWindow(window);
    // FALSE means only that Windows refused the foreground; the window has been taken out of the
    // tray and made visible by then.
    return ::SetForegroundWindow(window);
}
