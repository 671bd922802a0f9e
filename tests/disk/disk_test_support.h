// disk_test_support.h: what the disk tests share: a fixture that gives every
// test a fresh folder on the private drive (PELMAR_DISK_DRIVE, mapped by
// disk-drive.sh) and makes it the working directory, a check that the working
// directory is the same after an operation as before it, and a real window
// that records every text the disk object sets on it.
#pragma once

#include "StdDiskObject.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

std::wstring CurrentDirectory();
std::wstring EnvironmentText(const wchar_t* name);
bool Exists(const std::wstring& path);
bool IsDirectory(const std::wstring& path);
std::wstring ReadText(const std::wstring& path);

// A message-only window whose text changes are kept in order.
class FeedbackRecorder {
public:
    FeedbackRecorder();
    ~FeedbackRecorder();
    FeedbackRecorder(const FeedbackRecorder&) = delete;
    FeedbackRecorder& operator=(const FeedbackRecorder&) = delete;

    HWND window() const { return m_window; }
    std::vector<std::wstring> texts;

private:
    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    HWND m_window = nullptr;
};

class DiskTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // root\relative
    std::wstring At(const std::wstring& relative) const { return root + L"\\" + relative; }
    void MakeDirectory(const std::wstring& relative);
    void MakeFile(const std::wstring& relative, const std::string& content = "x");

    // Runs one operation and checks that the working directory did not move.
    template <class Operation>
    auto KeepsDirectory(Operation operation, int line) -> decltype(operation())
    {
        std::wstring before = CurrentDirectory();
        auto result = operation();
        EXPECT_EQ(CurrentDirectory(), before) << "the working directory moved (line " << line << ")";
        return result;
    }

    std::wstring drive; // "t:"
    std::wstring root;  // "t:\<test name>", the working directory
    std::wstring savedDirectory;
};

#define KEEPS_W(expression) KeepsDirectory([&] { return (expression); }, __LINE__)

extern const wchar_t InternalError[];
