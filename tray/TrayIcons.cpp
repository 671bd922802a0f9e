// TrayIcons.cpp: the tray's icons at the small-icon size of the taskbar's DPI
// (see SystemTray.h). GetSystemMetricsForDpi exists from Windows 10 1607 on;
// before it, the small-icon size of the screen is scaled to the DPI.
#include "SystemTray.h"

#include <map>
#include <tuple>

namespace {

// Size belongs to the key, so after a DPI change the same id gets a second entry and the older
// handle stays valid.
struct LoadedIcon {
    HINSTANCE instance;
    UINT id;
    int size;
    bool operator<(const LoadedIcon& other) const
    {
        return std::tie(instance, id, size) < std::tie(other.instance, other.id, other.size);
    }
};

std::map<LoadedIcon, HICON>& Loaded()
{
    static std::map<LoadedIcon, HICON> loaded;
    return loaded;
}

UINT TaskbarDpi = 0;

UINT ScreenDpi()
{
    HDC screen = GetDC(nullptr);
    int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : 96;
    if (screen)
        ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<UINT>(dpi) : 96u;
}

} // namespace

void SetTrayIconDpi(UINT dpi)
{
    TaskbarDpi = dpi;
}

int TrayIconSize()
{
    UINT dpi = TaskbarDpi != 0 ? TaskbarDpi : ScreenDpi();
    using MetricsForDpiFn = int(WINAPI*)(int, UINT);
    // Looked up at run time, once, because a direct import would keep the program from starting
    // where user32 lacks the function; the pointer is then null.
    static auto metricsForDpi = reinterpret_cast<MetricsForDpiFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetSystemMetricsForDpi")));
    int size = 0;
    if (metricsForDpi)
        size = metricsForDpi(SM_CXSMICON, dpi);
    // Reached without the per-DPI function or when it returns 0. With a 16-pixel metric on a 96
    // DPI screen and a taskbar at 144, this gives 16 * 144 / 96 = 24.
    if (size <= 0)
        size = MulDiv(GetSystemMetrics(SM_CXSMICON), static_cast<int>(dpi), static_cast<int>(ScreenDpi()));
    return size > 0 ? size : 16;
}

HICON LoadTrayIcon(HINSTANCE instance, UINT id)
{
    int size = TrayIconSize();
    LoadedIcon key{instance, id, size};
    auto found = Loaded().find(key);
    if (found != Loaded().end())
        return found->second;
    HICON icon = static_cast<HICON>(
        ::LoadImageW(instance, MAKEINTRESOURCEW(LOWORD(id)), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
    // A failed load is not stored, so the caller gets null and the next call tries again.
    if (icon)
        Loaded().emplace(key, icon);
    return icon;
}

UINT TrayIconIdOf(HICON icon)
{
    if (!icon)
        return 0;
    // The map is ordered by key, so finding a handle means walking it.
    for (const auto& [key, loaded] : Loaded())
        if (loaded == icon)
            return key.id;
    return 0;
}
