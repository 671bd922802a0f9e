// disk_test_support.cpp: see disk_test_support.h.
#include "disk_test_support.h"

#include <cwctype>
#include <vector>

// The tests compare this text exactly, so it must match the disk object's message character for
// character. The extern declaration in the header gives this const external linkage.
const wchar_t InternalError[] = L"CStdDiskObject internal error - check call parameters";

std::wstring CurrentDirectory()
{
    wchar_t buffer[1024];
    DWORD length = GetCurrentDirectoryW(1024, buffer);
    // On success the call returns the length without the terminator; if the buffer is too small it
    // returns the size needed, which is 1024 or more. That case and a failure both give an empty
    // string.
    return std::wstring(buffer, length < 1024 ? length : 0);
}

std::wstring EnvironmentText(const wchar_t* name)
{
    wchar_t buffer[512];
    DWORD length = GetEnvironmentVariableW(name, buffer, 512);
    // An unset, empty or overlong variable gives an empty string, so callers cannot tell these
    // apart.
    return length > 0 && length < 512 ? std::wstring(buffer, length) : std::wstring();
}

bool Exists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsDirectory(const std::wstring& path)
{
    DWORD attributes = GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing path would
    // pass as a directory.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring ReadText(const std::wstring& path)
{
    std::string bytes = ReadBytes(path);
    // Each byte becomes one character with no decoding, which is right for ASCII content.
    return std::wstring(bytes.begin(), bytes.end());
}

namespace {
const wchar_t RecorderClass[] = L"PelmarDiskFeedbackRecorder";
}

FeedbackRecorder::FeedbackRecorder()
{
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = Procedure;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = RecorderClass;
    RegisterClassExW(&windowClass); // fails harmlessly once registered
    // The last argument hands this object to Procedure, which receives it with WM_NCCREATE.
    // HWND_MESSAGE keeps the window off the screen.
    m_window =
        CreateWindowExW(0, RecorderClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), this);
}

FeedbackRecorder::~FeedbackRecorder()
{
    if (m_window)
        DestroyWindow(m_window);
}

LRESULT CALLBACK FeedbackRecorder::Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE) {
        auto create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    } else if (message == WM_SETTEXT) {
        auto recorder = reinterpret_cast<FeedbackRecorder*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        // The text is copied at once because the sender's pointer is only good while the message
        // is handled.
        if (recorder && lParam)
            recorder->texts.emplace_back(reinterpret_cast<const wchar_t*>(lParam));
    }
    // Default handling must still run: it returns the TRUE that WM_NCCREATE needs, without which
    // the window would not be created.
    return DefWindowProcW(window, message, wParam, lParam);
}

void DiskTest::SetUp()
{
    drive = EnvironmentText(L"PELMAR_DISK_DRIVE");
    ASSERT_EQ(drive.size(), 2u) << "run the disk tests through tests/disk/disk-drive.sh";
    // The final check compares the root with the reported working directory exactly, so the drive
    // letter is put in upper case first.
    drive[0] = static_cast<wchar_t>(towupper(drive[0]));
    ASSERT_TRUE(IsDirectory(drive + L"\\")) << "the private drive is not mapped";
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The suite name is the one written in TEST_F, so DiskCopy and DiskListing get separate
    // folders although both are aliases of this fixture.
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    root = drive + L"\\" + std::wstring(name.begin(), name.end());
    // An interrupted run may have left this folder behind, and CreateDirectoryW fails on an
    // existing one.
    RemoveTree(root);
    ASSERT_TRUE(CreateDirectoryW(root.c_str(), nullptr));
    savedDirectory = CurrentDirectory();
    ASSERT_TRUE(SetCurrentDirectoryW(root.c_str()));
    ASSERT_EQ(CurrentDirectory(), root);
}

void DiskTest::TearDown()
{
    // Windows does not remove a directory that is a process's working directory, so the test
    // leaves it first.
    SetCurrentDirectoryW(savedDirectory.c_str());
    RemoveTree(root);
}

void DiskTest::MakeDirectory(const std::wstring& relative)
{
    std::wstring path = root;
    size_t start = 0;
    for (;;) {
        size_t end = relative.find(L'\\', start);
        path += L"\\" + relative.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        // Only one level can be made per call, so a\b takes two rounds: root\a, then root\a\b. A
        // level that already exists fails and is ignored; the check after the loop decides.
        CreateDirectoryW(path.c_str(), nullptr);
        if (end == std::wstring::npos)
            break;
        start = end + 1;
    }
    ASSERT_TRUE(IsDirectory(path));
}

void DiskTest::MakeFile(const std::wstring& relative, const std::string& content)
{
    // Only backslashes separate folders here, so relative paths must be written with them.
    size_t separator = relative.rfind(L'\\');
    if (separator != std::wstring::npos)
        MakeDirectory(relative.substr(0, separator));
    ASSERT_TRUE(WriteBytes(At(relative), content)) << "cannot write the test file";
}
