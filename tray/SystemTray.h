// SystemTray.h: CSystemTray, the program's one icon in the taskbar notification
// area: adding, changing, hiding and removing it, its tooltip and balloons, the
// popup menu and the left-click command, the icon animation that doubles as a
// connection attempt's time limit, the re-add after the taskbar is re-created,
// and static helpers that animate a window into or out of the tray.
//
// Single-threaded: the component holds no lock and every operation rewrites the
// one notification record before its shell call, so it must never be entered
// twice at once. Call it only from the thread that ran Create (the UI thread);
// other threads hand their requests to that thread (e.g. by posting a message).
#pragma once

#include "platform.h"

#include <cstdint>
#include <vector>

// The shell calls the component makes, reached through pointers so that a test
// can see exactly what is handed to the shell. They start out as the real
// functions; only tests replace them, before any tray object is used.
using TrayNotifyIconFn = BOOL(WINAPI*)(DWORD message, PNOTIFYICONDATAW data);
using TrayAppBarMessageFn = UINT_PTR(WINAPI*)(DWORD message, PAPPBARDATA data);
using TrayFindWindowFn = HWND(WINAPI*)(LPCWSTR className, LPCWSTR windowName);
extern TrayNotifyIconFn TrayShellNotifyIcon;  // Shell_NotifyIconW
extern TrayAppBarMessageFn TrayAppBarMessage; // SHAppBarMessage
extern TrayFindWindowFn TrayFindWindow;       // FindWindowW (taskbar lookup)

// Icons at the size the shell asks for: the small-icon size (SM_CXSMICON) at
// the DPI last set with SetTrayIconDpi (at first the screen's), loaded from
// the image of that size in the resource rather than shrunk from a larger one.
// Each icon is loaded once per size and kept for the whole run (a handful of
// handles), so a handle never dies while the shell or an animation holds it.
// UI thread only, like the rest of the component.
HICON LoadTrayIcon(HINSTANCE instance, UINT id);
// The resource id of an icon LoadTrayIcon handed out (at any size); 0 for
// any other icon.
UINT TrayIconIdOf(HICON icon);
// The DPI the taskbar now draws at (WM_DPICHANGED's wParam); 0: the screen's.
void SetTrayIconDpi(UINT dpi);
// The small-icon edge in pixels at that DPI.
int TrayIconSize();

class CSystemTray {
public:
    CSystemTray();
    CSystemTray(HINSTANCE instance, HWND notifyWnd, UINT callbackMessage, const wchar_t* tip, HICON icon, UINT id,
                BOOL hidden = FALSE, const wchar_t* balloonText = nullptr, const wchar_t* balloonTitle = nullptr,
                DWORD balloonIconFlags = 0, UINT balloonSeconds = 10);
    virtual ~CSystemTray();
    virtual LRESULT HandleTrayNotification(WPARAM iconId, LPARAM mouseEvent);
    virtual void PrepareMenu(HMENU popup);

    CSystemTray(const CSystemTray&) = delete;
    CSystemTray& operator=(const CSystemTray&) = delete;

    BOOL Create(HINSTANCE instance, HWND notifyWnd, UINT callbackMessage, const wchar_t* tip, HICON icon, UINT id,
                BOOL hidden = FALSE, const wchar_t* balloonText = nullptr, const wchar_t* balloonTitle = nullptr,
                DWORD balloonIconFlags = 0, UINT balloonSeconds = 10);

    // Presence in the tray.
    BOOL AddIcon();
    BOOL RemoveIcon();
    BOOL HideIcon();
    BOOL ShowIcon();
    BOOL RemoveAndAddIcon();

    // Icons. SetIcon also makes the icon the resting icon of an animation.
    BOOL SetIcon(HICON icon);
    BOOL ReplaceIcon(HICON icon);
    HICON GetIcon() const;
    BOOL SetIconFromResource(UINT id);
    BOOL SetIconFromFile(const wchar_t* path);
    BOOL SetSystemIcon(UINT id);
    BOOL ShowSystemIcon(const wchar_t* name);
    BOOL SetIconFocus();

    // Texts.
    BOOL SetTooltipText(const wchar_t* text);
    BOOL SetTooltipText(UINT stringId);
    const wchar_t* GetTooltipText() const;
    BOOL ShowBalloon(const wchar_t* text, const wchar_t* title, DWORD iconFlags, UINT seconds);
    BOOL ShowBalloon(UINT textId, UINT titleId, DWORD iconFlags, UINT seconds);

    // Windows and messages.
    BOOL SetCallbackMessage(UINT message);
    UINT GetCallbackMessage() const;
    BOOL SetNotifyWindow(HWND window);
    HWND GetNotifyWindow() const;
    BOOL SetCommandWindow(HWND window);
    HWND GetCommandWindow() const;

    // Menu.
    BOOL SetDefaultCommandItem(UINT item, BOOL byPosition);
    void GetDefaultCommandItem(UINT* item, BOOL* byPosition) const;
    void SetDisabledMenuItem(UINT commandId);
    void ClearDisabledMenuItem();

    // Animation.
    BOOL SetAnimationFrames(UINT firstId, UINT lastId);
    BOOL SetAnimationFrames(const HICON* icons, UINT lastIndex);
    BOOL StartAnimation(UINT stepMs, int seconds);
    BOOL StopAnimation();

    // Window helpers.
    static void AnimateWindowIntoTray(HWND window);
    static BOOL AnimateWindowOutOfTray(HWND window);
    static void FindTrayAreaRect(RECT* out);

    // Set when an animation ended because its duration ran out; cleared only
    // by the next StartAnimation.
    BOOL m_animationFinished = FALSE;

    static UINT s_taskbarCreatedMessage;

protected:
    // Owns a loaded menu until it goes out of scope.
    struct MenuOwner {
        HMENU handle = nullptr;
        MenuOwner() = default;
        ~MenuOwner()
        {
            if (handle)
                ::DestroyMenu(handle);
        }
        MenuOwner(const MenuOwner&) = delete;
        MenuOwner& operator=(const MenuOwner&) = delete;
    };
    // The tray menu's first popup, loaded into menu; null when there is none.
    HMENU LoadPopup(MenuOwner& menu) const;

    void ResetState();
    BOOL RegisterWindowClass(HINSTANCE instance);
    BOOL ModifyRecord(UINT flag);
    void KeepLoadedIcon(HICON icon);
    LRESULT HandleAnimationTimer(UINT_PTR timerId);
    BOOL NextAnimationFrame();
    LRESULT HandleTaskbarCreated(WPARAM wParam, LPARAM lParam);
    LRESULT HandleSettingChange(WPARAM wParam, LPARAM lParam);
    void ReAddPendingIcon();

    static LRESULT CALLBACK TrayWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static BOOL CALLBACK FindTrayAreaProc(HWND child, LPARAM rectangle);
    static BOOL IsWindowAnimationEnabled();
    static BOOL AttachToHiddenParent(HWND window);

    NOTIFYICONDATAW m_notifyData;
    HINSTANCE m_hInstance = nullptr;
    HWND m_hHiddenWnd = nullptr;
    HWND m_commandWindow = nullptr;
    BOOL m_enabled = FALSE;
    BOOL m_hidden = TRUE;
    BOOL m_removed = TRUE;
    BOOL m_readdPending = FALSE;
    BOOL m_extendedShell = FALSE;
    std::vector<HICON> m_frames;
    UINT_PTR m_animTimer = 0;
    uint32_t m_frameIndex = 0;
    int64_t m_animStart = 0;
    int32_t m_animSeconds = 0;
    HICON m_restIcon = nullptr;
    UINT m_defaultItem = 0;
    BOOL m_defaultByPosition = TRUE;
    UINT m_addFlags = 0;
    UINT m_disabledItem = 0;
    HICON m_loadedIcon = nullptr; // last icon loaded from a resource or file; ours to destroy

    static CSystemTray* s_instance;
    static UINT s_maxTipLength;
    static wchar_t s_tipCopy[1024];
    static HWND s_hiddenParentWnd;
};
