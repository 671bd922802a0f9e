// strings.cpp: see strings.h.
#include "strings.h"

#include "globals.h"

#include <cstdarg>
#include <cwchar>

std::wstring FormatString(unsigned int formatId, ...)
{
    wchar_t format[512];
    if (LoadStringW(AppInstance, formatId, format, 512) <= 0)
        return std::wstring();
    wchar_t text[1001] = L"";
    va_list arguments;
    va_start(arguments, formatId);
    int length = vswprintf(text, 1001, format, arguments);
    va_end(arguments);
    return length < 0 ? std::wstring(text, wcsnlen(text, 1000)) : std::wstring(text, static_cast<size_t>(length));
}

std::wstring StringAlternative(unsigned int id, size_t which)
{
    wchar_t text[1024];
    if (LoadStringW(AppInstance, id, text, 1024) <= 0)
        return std::wstring();
    std::wstring all = text;
    size_t at = 0;
    for (size_t i = 0; i < which; ++i) {
        size_t bar = all.find(L'|', at);
        if (bar == std::wstring::npos)
            return std::wstring();
        at = bar + 1;
    }
    size_t end = all.find(L'|', at);
    return all.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at);
}
