// route_query.cpp: the route query dialog; see route_query.h.
#include "route_query.h"

#include "http_proxy.h"
#include "latin1.h"
#include "resource.h"
#include "strings.h"
#include "updates.h"

#include <cwctype>
#include <vector>

namespace {

struct Query {
    Updates* updates = nullptr;
    HttpProxy* proxy = nullptr;
    HWND dialog = nullptr;
    unsigned id = 0; // of the question whose answer is awaited
    std::wstring typed;
};
Query TheQuery;

std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < line.size()) {
        size_t gap = line.find(' ', at);
        if (gap == std::string::npos)
            gap = line.size();
        out.push_back(line.substr(at, gap - at));
        at = gap + 1;
    }
    return out;
}

void Show(const std::wstring& text)
{
    if (TheQuery.dialog)
        SetDlgItemTextW(TheQuery.dialog, IDC_ROUTE_RESULT, text.c_str());
}

void Ask()
{
    wchar_t typed[300] = L"";
    GetDlgItemTextW(TheQuery.dialog, IDC_ROUTE_HOST, typed, 300);
    TheQuery.typed = typed;
    std::wstring host = RouteQueryHost(typed);
    if (host.empty()) {
        Show(FormatString(IDS_ROUTE_INVALID, typed));
        return;
    }
    ++TheQuery.id;
    std::string line = "route " + std::to_string(TheQuery.id) + " " + Utf8Of(host);
    if (!TheQuery.proxy->SendLine(line.c_str())) {
        Show(FormatString(IDS_ROUTE_NO_PROXY));
        return;
    }
    Show(FormatString(IDS_ROUTE_WAITING));
}

void OnAnswer(const std::string& answer)
{
    std::vector<std::string> f = Fields(answer);
    if (f.size() < 3 || f[1] != std::to_string(TheQuery.id))
        return; // an answer to an earlier question
    Show(RouteAnswerText(answer, TheQuery.typed, TheQuery.updates->TableNote(TableKind::Domestic),
                         TheQuery.updates->TableNote(TableKind::Cn)));
}

} // namespace

std::wstring RouteQueryHost(const std::wstring& typed)
{
    size_t start = typed.find_first_not_of(L" \t");
    if (start == std::wstring::npos)
        return std::wstring();
    std::wstring host = typed.substr(start, typed.find_last_not_of(L" \t") - start + 1);
    size_t scheme = host.find(L"://");
    if (scheme != std::wstring::npos)
        host = host.substr(scheme + 3);
    // The host ends where a path, a query or a fragment begins; a user name
    // before it goes.
    host = host.substr(0, host.find_first_of(L"/?#"));
    size_t at = host.rfind(L'@');
    if (at != std::wstring::npos)
        host = host.substr(at + 1);
    if (host.empty() || host.size() > 260)
        return std::wstring();
    for (wchar_t c : host)
        if (c < 0x20 || c == 0x7f || iswspace(c))
            return std::wstring();
    return host;
}

std::wstring RouteAnswerText(const std::string& answer, const std::wstring& typed, const std::wstring& domesticNote,
                             const std::wstring& cnNote)
{
    // route ID ROUTE MODE HOST KIND [DETAIL...]
    std::vector<std::string> f = Fields(answer);
    if (f.size() < 6 || f[0] != "route")
        return FormatString(IDS_ROUTE_INVALID, typed.c_str());
    const std::string& kind = f[5];
    static const char* const kinds[] = {"rule", "global", "plain", "local", "domestic", "cn", "abroad"};
    size_t which = 0;
    while (which < 7 && kind != kinds[which])
        ++which;
    if (which == 7)
        return FormatString(IDS_ROUTE_INVALID, typed.c_str());
    std::wstring reason = StringAlternative(IDS_ROUTE_REASONS, which);
    // The reason's %ls in turn: a rule's line and rule; a table's entry and
    // its note; the note alone for a host found in no table.
    std::vector<std::wstring> values;
    bool address = f[4].find(':') != std::string::npos || f[4].find_first_not_of("0123456789.") == std::string::npos;
    std::wstring note = kind == "cn" || (kind == "abroad" && address) ? cnNote : domesticNote;
    if (kind == "rule" && f.size() >= 8)
        values = {WideOfUtf8(f[6]), WideOfUtf8(f[7])};
    else if ((kind == "domestic" || kind == "cn") && f.size() >= 7)
        values = {WideOfUtf8(f[6]), note};
    else if (kind == "abroad")
        values = {note};
    for (const std::wstring& v : values) {
        size_t slot = reason.find(L"%ls");
        if (slot == std::wstring::npos)
            break;
        reason.replace(slot, 3, v);
    }
    std::wstring mode = FormatString(f[3] == "bypass_cn" ? IDS_MODE_BYPASS_CN : IDS_MODE_GLOBAL);
    std::wstring way = StringAlternative(IDS_ROUTE_WAYS, f[2] == "direct" ? 0 : 1);
    return FormatString(IDS_ROUTE_ANSWER, WideOfUtf8(f[4]).c_str(), mode.c_str(), way.c_str(), reason.c_str());
}

INT_PTR CALLBACK RouteQueryDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM)
{
    switch (message) {
    case WM_INITDIALOG:
        TheQuery.dialog = dialog;
        SendDlgItemMessageW(dialog, IDC_ROUTE_HOST, EM_LIMITTEXT, 260, 0);
        TheQuery.updates->OnRouteAnswer(OnAnswer);
        return TRUE;
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDC_ROUTE_ASK:
        case IDOK:
            Ask();
            return TRUE;
        case IDCANCEL:
            TheQuery.updates->OnRouteAnswer(nullptr);
            TheQuery.dialog = nullptr;
            EndDialog(dialog, IDCANCEL);
            return TRUE;
        }
        return FALSE;
    }
    return FALSE;
}

void OpenRouteQuery(HWND owner, Updates& updates, HttpProxy& proxy)
{
    if (TheQuery.dialog) {
        SetForegroundWindow(TheQuery.dialog);
        return;
    }
    TheQuery.updates = &updates;
    TheQuery.proxy = &proxy;
    DialogBoxParamW(AppInstance, MAKEINTRESOURCEW(IDD_ROUTE_QUERY), owner, RouteQueryDialogProc, 0);
}
