// server_notes.cpp: see server_notes.h. Everything here runs on the UI
// thread; the probes' threads only post to the dialog.
#include "server_notes.h"

#include "failover.h"
#include "log.h"
#include "resource.h"
#include "settings.h"
#include "ui_globals.h"

#include <memory>
#include <string>
#include <vector>

namespace {

// Width added to the drop-down list beyond the field, for the notes.
constexpr int NoteColumnDialogUnits = 60;
constexpr COLORREF FigureColour = RGB(0, 112, 0);
constexpr COLORREF FailureColour = RGB(176, 0, 0);

// The probes of the open settings dialog, the entries of its batch (by the
// drop-down's item index, which does not change while the dialog is open)
// and the port they were probed at.
std::unique_ptr<ServerProbes> DialogProbes;
std::vector<std::wstring> DialogEntries;
int DialogPort = 0;

// The port field read as the profile functions read a number: its leading
// digits (0 when there are none; large values stay out of range).
int PortOfField(HWND dialog)
{
    wchar_t text[16] = L"";
    GetDlgItemTextW(dialog, IDC_PORT, text, 16);
    int port = 0;
    for (const wchar_t* c = text; *c >= L'0' && *c <= L'9'; ++c) {
        port = port * 10 + (*c - L'0');
        // Stopping here keeps port from overflowing on a long run of digits: "99999" leaves the
        // loop at its fifth digit and comes back as 65536, while "80a" gives 80.
        if (port > 65535)
            return 65536;
    }
    return port;
}

void RepaintList(HWND combo)
{
    // The dropped list is a window of its own, so invalidating the combo box alone would leave the
    // old notes standing in an open list.
    COMBOBOXINFO info{};
    info.cbSize = sizeof info;
    if (GetComboBoxInfo(combo, &info) && info.hwndList != nullptr)
        InvalidateRect(info.hwndList, nullptr, TRUE);
    InvalidateRect(combo, nullptr, TRUE);
}

void StartDialogProbes(HWND dialog)
{
    HWND combo = GetDlgItem(dialog, IDC_SERVER);
    LRESULT count = SendMessageW(combo, CB_GETCOUNT, 0, 0);
    // The entries are collected again on each press, in item order, so that an index in the batch
    // is also the item's index in the drop-down.
    DialogEntries.clear();
    for (LRESULT i = 0; i < count; ++i) {
        wchar_t entry[ServerEntryCapacity] = L"";
        LRESULT length = SendMessageW(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0);
        // CB_GETLBTEXT takes no buffer size, so the length is asked first. An entry that is too
        // long stays empty but still goes into the batch; skipping it would shift the index of
        // every later one.
        if (length >= 0 && length < ServerEntryCapacity)
            SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(entry));
        DialogEntries.emplace_back(entry);
        // Marks the item as under way, which also wipes the note of an earlier run.
        SendMessageW(combo, CB_SETITEMDATA, static_cast<WPARAM>(i), ProbeNotePending);
    }
    DialogPort = PortOfField(dialog);
    // Made on the first press and kept until EndServerNotes; later presses start a new batch on
    // the same object.
    if (!DialogProbes)
        DialogProbes = std::make_unique<ServerProbes>(dialog, WM_DIALOG_PROBE_RESULT, WM_DIALOG_PROBE_DONE);
    DialogProbes->Start(DialogEntries, DialogPort);
    RepaintList(combo);
}

void OnDialogProbeResult(HWND dialog, WPARAM wParam, LPARAM lParam)
{
    // A result of an earlier batch can still be waiting in the message queue when a new one
    // starts. Its index belongs to the old entries, so it is dropped by its batch number, as is
    // one that arrives after the probes are gone.
    if (!DialogProbes || ProbeBatchOf(wParam) != DialogProbes->Batch())
        return;
    WORD entry = ProbeEntryOf(wParam);
    if (entry >= DialogEntries.size())
        return;
    HWND combo = GetDlgItem(dialog, IDC_SERVER);
    // The packed result is stored as it came; DrawItem unpacks it when it paints the item.
    SendMessageW(combo, CB_SETITEMDATA, entry, lParam);
    // Logs the port the batch was started with, since the field may have been edited in the
    // meantime.
    LogProbe(DialogEntries[entry].c_str(), DialogPort, UnpackProbe(lParam));
    RepaintList(combo);
}

HFONT DialogFont(HWND dialog)
{
    return reinterpret_cast<HFONT>(SendMessageW(dialog, WM_GETFONT, 0, 0));
}

void MeasureItem(HWND dialog, MEASUREITEMSTRUCT& measure)
{
    HDC dc = GetDC(dialog);
    // A fresh device context holds the system font, so the dialog's font is selected before
    // measuring; the old one goes back before the context is released.
    HGDIOBJ old = SelectObject(dc, DialogFont(dialog));
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    SelectObject(dc, old);
    ReleaseDC(dialog, dc);
    // The edit field (item -1) a little higher than the list's lines, as a
    // combo box draws them itself.
    measure.itemHeight = static_cast<UINT>(metrics.tmHeight + (measure.itemID == static_cast<UINT>(-1) ? 4 : 2));
}

// Paints one item in layers: the background, the note at the right edge, then the entry's text in
// the width that is left, and the focus frame last.
void DrawItem(HWND dialog, const DRAWITEMSTRUCT& draw)
{
    HDC dc = draw.hDC;
    RECT box = draw.rcItem;
    bool selected = (draw.itemState & ODS_SELECTED) != 0;
    FillRect(dc, &box, GetSysColorBrush(selected ? COLOR_HIGHLIGHT : COLOR_WINDOW));
    // Item -1 means there is no entry to show, so only the background and the focus frame are
    // drawn.
    if (draw.itemID != static_cast<UINT>(-1)) {
        wchar_t entry[ServerEntryCapacity] = L"";
        LRESULT length = SendMessageW(draw.hwndItem, CB_GETLBTEXTLEN, draw.itemID, 0);
        if (length >= 0 && length < ServerEntryCapacity)
            SendMessageW(draw.hwndItem, CB_GETLBTEXT, draw.itemID, reinterpret_cast<LPARAM>(entry));
        HGDIOBJ oldFont = SelectObject(dc, DialogFont(dialog));
        int oldMode = SetBkMode(dc, TRANSPARENT);
        COLORREF oldColour = GetTextColor(dc);

        wchar_t note[ProbeNoteCapacity] = L"";
        COLORREF noteColour = FigureColour;
        // The edit field shows the entry alone; a note is drawn only in the list, and only once
        // the item data is no longer 0.
        if ((draw.itemState & ODS_COMBOBOXEDIT) == 0 && draw.itemData != 0) {
            // Tested before unpacking, because the pending mark is not a packed result.
            if (static_cast<LPARAM>(draw.itemData) == ProbeNotePending) {
                LoadStringW(AppInstance, IDS_PROBE_RUNNING, note, ProbeNoteCapacity);
                noteColour = GetSysColor(COLOR_GRAYTEXT);
            } else {
                ProbeOutcome outcome = UnpackProbe(static_cast<LPARAM>(draw.itemData));
                ProbeNoteText(outcome, note);
                noteColour = outcome.result == ProbeResult::Answered ? FigureColour : FailureColour;
            }
        }
        int noteWidth = 0;
        if (note[0] != L'\0') {
            RECT measure = box;
            // DT_CALCRECT draws nothing; it only shrinks the rectangle to the size of the text,
            // which gives the note's width.
            DrawTextW(dc, note, -1, &measure, DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX);
            noteWidth = measure.right - measure.left;
            RECT noteBox = box;
            noteBox.right -= 4;
            SetTextColor(dc, selected ? GetSysColor(COLOR_HIGHLIGHTTEXT) : noteColour);
            DrawTextW(dc, note, -1, &noteBox, DT_RIGHT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
        }
        RECT textBox = box;
        textBox.left += 2;
        // With a note 40 pixels wide the entry ends 52 pixels before the right edge. The note,
        // drawn 4 pixels in from that edge, begins at 44, which leaves a gap of 8; a longer entry
        // is cut with an ellipsis.
        textBox.right -= noteWidth > 0 ? noteWidth + 12 : 2;
        SetTextColor(dc, GetSysColor(selected ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
        DrawTextW(dc, entry, -1, &textBox, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);

        // The device context belongs to the control, so the colour, mode and font it came with are
        // put back.
        SetTextColor(dc, oldColour);
        SetBkMode(dc, oldMode);
        SelectObject(dc, oldFont);
    }
    if (draw.itemState & ODS_FOCUS)
        DrawFocusRect(dc, &box);
}

// The list drops down wider than the field, so entry and note both fit.
void WidenList(HWND dialog)
{
    HWND combo = GetDlgItem(dialog, IDC_SERVER);
    RECT field{};
    GetWindowRect(combo, &field);
    // The extra width is given in dialog units so that it grows with the dialog's font. At 8
    // pixels per horizontal base unit, 60 units become 120 pixels, and a field of 200 gets a list
    // of 320.
    RECT column{0, 0, NoteColumnDialogUnits, 0};
    MapDialogRect(dialog, &column);
    SendMessageW(combo, CB_SETDROPPEDWIDTH, static_cast<WPARAM>(field.right - field.left + column.right), 0);
}

} // namespace

// A false return leaves result untouched and lets the dialog procedure go on with the message,
// even where something was done here, as on opening and destruction.
bool ServerNotesMessage(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam, INT_PTR& result)
{
    switch (message) {
    case WM_INITDIALOG:
        // The dialog goes on with its own initialisation.
        WidenList(dialog);
        CheckDlgButton(dialog, IDC_AUTO_FAILOVER, AutoFailoverOn() ? BST_CHECKED : BST_UNCHECKED);
        return false;
    // Windows sends this for a combo box of fixed item height before WM_INITDIALOG, so the code
    // here must not depend on anything set up there.
    case WM_MEASUREITEM: {
        auto* measure = reinterpret_cast<MEASUREITEMSTRUCT*>(lParam);
        if (measure == nullptr || measure->CtlID != IDC_SERVER)
            return false;
        MeasureItem(dialog, *measure);
        result = TRUE;
        return true;
    }
    case WM_DRAWITEM: {
        auto* draw = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
        if (draw == nullptr || draw->CtlID != IDC_SERVER)
            return false;
        DrawItem(dialog, *draw);
        result = TRUE;
        return true;
    }
    case WM_COMMAND:
        if (LOWORD(wParam) != IDC_PROBE_SERVERS || HIWORD(wParam) != BN_CLICKED)
            return false;
        StartDialogProbes(dialog);
        result = TRUE;
        return true;
    case WM_DIALOG_PROBE_RESULT:
        OnDialogProbeResult(dialog, wParam, lParam);
        result = TRUE;
        return true;
    // Nothing is left to do: each result was stored and painted as it arrived.
    case WM_DIALOG_PROBE_DONE:
        result = TRUE;
        return true;
    case WM_DESTROY:
        // Saved or cancelled: the probes stop posting to the dialog.
        EndServerNotes();
        return false;
    }
    return false;
}

void EndServerNotes()
{
    // With the object gone, a result still in the queue is dropped by the null test in
    // OnDialogProbeResult. Calling this again, or with no probe ever started, does no harm.
    DialogProbes.reset();
    DialogEntries.clear();
}
