// paths_test.cpp: error texts, the feedback window, path qualification and
// parts, the existence tests, directory creation (local and on a network
// share) and the first-run copy of the template settings file.
#include "disk_test_support.h"

namespace {

using DiskPaths = DiskTest;

// The text is "errno: ", the number and, only when an item is given, a space and the item. The
// recorder must receive exactly what GetErrorText returns, so both are compared after each report.
TEST_F(DiskPaths, ErrorTextsAndFeedbackWindow)
{
    FeedbackRecorder recorder;
    ASSERT_NE(recorder.window(), nullptr);
    CStdDiskObject disk(recorder.window());
    EXPECT_EQ(disk.GetErrorText(), L"");

    struct Case {
        int32_t number;
        const wchar_t* item;
        const wchar_t* text;
    } cases[] = {
        {2, L"", L"errno: 2"},
        {13, L"T:\\a b\\x.ini", L"errno: 13 T:\\a b\\x.ini"},
        {-7, L"", L"errno: -7"},
        {2147483647, L"z", L"errno: 2147483647 z"},
    };
    for (const Case& c : cases) {
        // The calls are wrapped in a comma expression so that the macro gets a value, 0, to hand
        // on. The inner parentheses keep that comma from splitting the macro's arguments.
        KEEPS_W((disk.ReportSystemError(c.number, c.item), 0));
        EXPECT_EQ(disk.GetErrorText(), c.text);
        ASSERT_FALSE(recorder.texts.empty());
        EXPECT_EQ(recorder.texts.back(), c.text);
    }
    disk.ReportInternalError();
    EXPECT_EQ(disk.GetErrorText(), InternalError);
    EXPECT_EQ(recorder.texts.back(), InternalError);

    // The number of messages is compared, not the last one, so that even an empty or repeated
    // message sent by ClearError would be noticed.
    size_t shown = recorder.texts.size();
    disk.ClearError();
    EXPECT_EQ(disk.GetErrorText(), L"");
    EXPECT_EQ(recorder.texts.size(), shown) << "clearing the text must not touch the window";

    // Without a window the error text must still be kept, since callers can read it through
    // GetErrorText alone.
    CStdDiskObject quiet;
    quiet.ReportSystemError(5, L"item");
    EXPECT_EQ(quiet.GetErrorText(), L"errno: 5 item");
}

// Relative file paths are resolved against the process's working directory, set here three levels
// below the root. From a\b\d, "..\..\t.ini" drops d and b and gives a\t.ini, while a leading
// separator keeps nothing but the drive.
TEST_F(DiskPaths, FileQualificationAgainstWorkingDirectory)
{
    MakeDirectory(L"a\\b\\d");
    std::wstring w = At(L"a\\b\\d");
    ASSERT_TRUE(SetCurrentDirectoryW(w.c_str()));
    CStdDiskObject disk;

    struct Case {
        std::wstring path;
        std::wstring qualified;
    } cases[] = {
        {L"..\\..\\t.ini", At(L"a\\t.ini")},
        {L"..\\x\\t.ini", At(L"a\\b\\x\\t.ini")},
        {L"../../t.ini", At(L"a\\t.ini")},
        {L"\\t.ini", drive + L"\\t.ini"},
        {L"/sub/t.ini", drive + L"\\sub\\t.ini"},
        {L"t.ini", w + L"\\t.ini"},
        {L"sub\\t.ini", w + L"\\sub\\t.ini"},
        {L"..\\..\\..\\..\\..\\..\\..\\t.ini", drive + L"\\t.ini"}, // the root stays the root
        {drive + L"/a/t.ini", drive + L"\\a\\t.ini"},
        {drive + L"x.ini", drive + L"x.ini"},                 // drive-relative, left alone
        {L"\\\\srv\\share\\x.ini", L"\\\\srv\\share\\x.ini"}, // network path, left alone
        {std::wstring(255, L'n') + L".ini", w + L"\\" + std::wstring(255, L'n') + L".ini"},
    };
    for (const Case& c : cases) {
        // ResolveFilePath rewrites its argument in place, so it works on a copy and the table
        // entry stays available for the failure message.
        std::wstring path = c.path;
        EXPECT_TRUE(KEEPS_W(disk.ResolveFilePath(path))) << std::string(c.path.begin(), c.path.end());
        EXPECT_EQ(path, c.qualified);
        EXPECT_EQ(disk.GetErrorText(), L"");
    }

    // A drive root as working directory gets no doubled separator.
    ASSERT_TRUE(SetCurrentDirectoryW((drive + L"\\").c_str()));
    // The root already ends in a separator, unlike a deeper working directory, so joining with
    // another would give two. Going up from the root must also stay there.
    std::wstring atRoot = L"x.ini";
    EXPECT_TRUE(KEEPS_W(disk.ResolveFilePath(atRoot)));
    EXPECT_EQ(atRoot, drive + L"\\x.ini");
    std::wstring upFromRoot = L"..\\x.ini";
    EXPECT_TRUE(KEEPS_W(disk.ResolveFilePath(upFromRoot)));
    EXPECT_EQ(upFromRoot, drive + L"\\x.ini");
}

// These paths must be refused by ResolveFilePath and FileExists alike, with InternalError as the
// text. The lengths sit one past what is accepted: a name part of 255 characters passes in the
// test above, 256 fails here.
TEST_F(DiskPaths, RefusedFilePaths)
{
    CStdDiskObject disk;
    // The last entry passes its length, 10, explicitly: five characters, the NUL and four more.
    // Built from the bare literal, the string would end at the NUL and become the valid path
    // a.ini.
    const std::wstring refused[] = {
        L"a*.ini",
        L"a?.ini",
        L"a.ini:s",                                   // a stream name
        L"x\\a:b\\c.ini",                             // colon in the directory
        std::wstring(256, L'n') + L".ini",            // name over 255
        L"x." + std::wstring(256, L'e'),              // extension over 255
        L"\\" + std::wstring(255, L'd') + L"\\x.ini", // directory over 255
        std::wstring(L"a.ini\0.exe", 10),             // a NUL would cut the path
    };
    for (const std::wstring& original : refused) {
        std::wstring path = original;
        // Every case ends with the same text, so without clearing it a result left by the previous
        // case could satisfy the next check.
        disk.ClearError();
        EXPECT_FALSE(KEEPS_W(disk.ResolveFilePath(path))) << path.size();
        EXPECT_EQ(disk.GetErrorText(), InternalError);
        EXPECT_FALSE(KEEPS_W(disk.FileExists(original)));
        EXPECT_EQ(disk.GetErrorText(), InternalError);
    }
}

TEST_F(DiskPaths, WorkingDirectoryOverItsLimit)
{
    std::wstring deep = root;
    // Each pass adds 41 characters, a separator and 40 letters, so from a root within the limit
    // the loop ends 1 to 41 characters past it. The levels are made one by one because
    // CreateDirectoryW creates only the last level of a path.
    while (deep.size() <= CStdDiskObject::WorkingDirectoryLimit) {
        deep += L"\\" + std::wstring(40, L'w');
        ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr));
    }
    ASSERT_TRUE(SetCurrentDirectoryW(deep.c_str())) << "this system keeps no working directory this long";
    CStdDiskObject disk;
    // A relative path would need the whole working directory: refused, not cut.
    std::wstring relative = L"x.ini";
    EXPECT_FALSE(KEEPS_W(disk.ResolveFilePath(relative)));
    EXPECT_EQ(disk.GetErrorText(), InternalError);
    // An absolute path does not need the working directory, so it must still resolve from the same
    // place. The text is cleared first because the refusal above left InternalError in it.
    std::wstring absolute = drive + L"\\x.ini";
    disk.ClearError();
    EXPECT_TRUE(KEEPS_W(disk.ResolveFilePath(absolute)));
    EXPECT_EQ(disk.GetErrorText(), L"");
}

// A resolved directory ends in exactly one separator, whether or not the input had one. An empty
// path stands for the working directory, which is expected to be the test root here. Unlike a file
// path, a relative directory is not made absolute, only its slashes are turned and the end closed.
TEST_F(DiskPaths, DirectoryQualificationAndParts)
{
    CStdDiskObject disk;
    struct Case {
        std::wstring path;
        std::wstring qualified;
    } cases[] = {
        {drive + L"\\a", drive + L"\\a\\"},
        {drive + L"\\a\\", drive + L"\\a\\"},
        {drive + L"/a/b", drive + L"\\a\\b\\"},
        {L"", root + L"\\"},
        {L"\\", drive + L"\\"},
        {L"/", drive + L"\\"},
        {L"rel/dir", L"rel\\dir\\"}, // a relative directory stays relative
    };
    for (const Case& c : cases) {
        std::wstring path = c.path;
        EXPECT_TRUE(KEEPS_W(disk.ResolveDirectoryPath(path)));
        EXPECT_EQ(path, c.qualified);
    }

    // GetDirectoryPart returns the directory without a closing separator, the opposite of
    // ResolveDirectoryPath. A path that ends in a separator has an empty name, and a refused path
    // gives two empty strings. The bare name shows that a relative path is qualified before it is
    // split.
    struct Parts {
        std::wstring path;
        std::wstring name;
        std::wstring directory;
    } parts[] = {
        {L"x.ini", L"x.ini", root},
        {drive + L"\\a\\b.c", L"b.c", drive + L"\\a"},
        {drive + L"/a/b/", L"", drive + L"\\a\\b"},
        {L"a*.ini", L"", L""},
    };
    for (const Parts& p : parts) {
        EXPECT_EQ(KEEPS_W(disk.GetFileNamePart(p.path)), p.name);
        EXPECT_EQ(KEEPS_W(disk.GetDirectoryPart(p.path)), p.directory);
    }

    EXPECT_TRUE(CStdDiskObject::IsValidPathPart(L"plain name.txt"));
    for (const wchar_t* bad : {L"a:b", L"a*", L"?"})
        EXPECT_FALSE(CStdDiskObject::IsValidPathPart(bad));
}

// The two tests exclude each other: a directory is not a file and a file is not a directory. A
// missing path is an ordinary answer of false and leaves the text empty.
TEST_F(DiskPaths, ExistenceTests)
{
    MakeDirectory(L"dir");
    MakeFile(L"file.txt");
    CStdDiskObject disk;
    struct Case {
        std::wstring path;
        bool file;
        bool directory;
    } cases[] = {
        {At(L"file.txt"), true, false}, {L"file.txt", true, false},     {At(L"dir"), false, true},
        {L"dir", false, true},          {At(L"missing"), false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KEEPS_W(disk.FileExists(c.path)), c.file);
        EXPECT_EQ(disk.GetErrorText(), L"");
        EXPECT_EQ(KEEPS_W(disk.DirectoryExists(c.path)), c.directory);
        EXPECT_EQ(disk.GetErrorText(), L"");
    }
    // An empty path is a misuse rather than a missing file, so false comes with InternalError
    // here. Callers can tell the two apart only by the text.
    EXPECT_FALSE(KEEPS_W(disk.FileExists(L"")));
    EXPECT_EQ(disk.GetErrorText(), InternalError);
    EXPECT_FALSE(KEEPS_W(disk.DirectoryExists(L"")));
    EXPECT_EQ(disk.GetErrorText(), InternalError);
}

TEST_F(DiskPaths, CreateDirectoryPathLevelByLevel)
{
    FeedbackRecorder recorder;
    CStdDiskObject disk(recorder.window());

    EXPECT_TRUE(KEEPS_W(disk.CreateDirectoryPath(root + L"/one/two\\three")));
    EXPECT_TRUE(IsDirectory(At(L"one\\two\\three")));
    // The root is listed although it already exists, because each level is shown as it is tried.
    // The drive is not listed, and the mixed separators of the input come out as backslashes.
    // Comparing whole vectors also fixes the order.
    std::vector<std::wstring> levels = {root, At(L"one"), At(L"one\\two"), At(L"one\\two\\three")};
    EXPECT_EQ(recorder.texts, levels);
    EXPECT_EQ(disk.GetErrorText(), L"");

    // A plain relative path lands below the working directory, not the root.
    EXPECT_TRUE(KEEPS_W(disk.CreateDirectoryPath(L"rel\\dir")));
    EXPECT_TRUE(IsDirectory(At(L"rel\\dir")));
    EXPECT_FALSE(Exists(drive + L"\\rel"));

    // A file where the last level should be.
    MakeFile(L"blocker");
    // When a file is in the way, the only sign of failure is the returned false, as the text stays
    // empty. Callers must therefore check the result and not the text.
    EXPECT_FALSE(KEEPS_W(disk.CreateDirectoryPath(At(L"blocker"))));
    EXPECT_EQ(disk.GetErrorText(), L"");
    EXPECT_FALSE(KEEPS_W(disk.CreateDirectoryPath(L"")));
    EXPECT_EQ(disk.GetErrorText(), InternalError);
}

TEST_F(DiskPaths, CreateDirectoryPathOnNetworkShare)
{
    std::wstring share = EnvironmentText(L"PELMAR_DISK_SHARE");
    ASSERT_FALSE(share.empty()) << "run the disk tests through tests/disk/disk-drive.sh";
    // The closing separator makes this ask for the root directory of the share.
    ASSERT_TRUE(IsDirectory(share + L"\\"));
    std::wstring target = share + L"\\s\\b";
    FeedbackRecorder recorder;
    CStdDiskObject disk(recorder.window());
    EXPECT_TRUE(KEEPS_W(disk.CreateDirectoryPath(target)));
    EXPECT_TRUE(IsDirectory(target));
    // The share itself is tried (and cannot be made), then each level below it.
    std::vector<std::wstring> levels = {share, share + L"\\s", target};
    EXPECT_EQ(recorder.texts, levels);

    MakeFile(L"net.ini", "net");
    // The second argument is the target directory, not a file name; the copy keeps the name of its
    // source.
    EXPECT_TRUE(KEEPS_W(disk.CopyFileInto(At(L"net.ini"), target)));
    EXPECT_EQ(ReadBytes(target + L"\\net.ini"), "net");
    RemoveTree(share + L"\\s");
}

// The program's first run: StartDirectory\config.ini into DataDirectory.
TEST_F(DiskPaths, FirstRunCopyOfTheTemplate)
{
    MakeDirectory(L"start");
    MakeFile(L"start\\config.ini", "[setting]\r\nuser=\r\n");
    wchar_t startDirectory[256];
    wchar_t dataDirectory[256];
    wcscpy(startDirectory, At(L"start").c_str());
    wcscpy(dataDirectory, At(L"appdata\\Roaming\\Pelmar").c_str());
    std::wstring source = std::wstring(startDirectory) + L"\\config.ini";

    FeedbackRecorder recorder;
    CStdDiskObject disk(recorder.window());
    // The target directory does not exist yet, so this one call has to create its three missing
    // levels before it copies.
    EXPECT_TRUE(KEEPS_W(disk.CopyFileInto(source, dataDirectory)));
    EXPECT_EQ(disk.GetErrorText(), L"");
    EXPECT_EQ(ReadBytes(std::wstring(dataDirectory) + L"\\config.ini"), "[setting]\r\nuser=\r\n");
    // Missing levels are made outermost first, then the name is shown.
    std::vector<std::wstring> shown = {root, At(L"appdata"), At(L"appdata\\Roaming"), At(L"appdata\\Roaming\\Pelmar"),
                                       L"config.ini"};
    EXPECT_EQ(recorder.texts, shown);

    // An existing settings file is replaced.
    ASSERT_TRUE(WriteBytes(std::wstring(dataDirectory) + L"\\config.ini", "old and longer content"));
    EXPECT_TRUE(KEEPS_W(disk.CopyFileInto(source, dataDirectory)));
    EXPECT_EQ(ReadBytes(std::wstring(dataDirectory) + L"\\config.ini"), "[setting]\r\nuser=\r\n");

    // No template: nothing is created and there is no text.
    CStdDiskObject plain;
    EXPECT_FALSE(KEEPS_W(plain.CopyFileInto(At(L"nowhere\\config.ini"), At(L"other\\Pelmar"))));
    EXPECT_EQ(plain.GetErrorText(), L"");
    // Checking the outer level is enough, since Pelmar could not exist without it. A failed copy
    // must not leave empty directories behind.
    EXPECT_FALSE(Exists(At(L"other")));

    EXPECT_FALSE(KEEPS_W(plain.CopyFileInto(L"", dataDirectory)));
    EXPECT_EQ(plain.GetErrorText(), InternalError);
    for (const wchar_t* bad : {L"con*.ini", L"c?nfig.ini", L"config.ini:s"}) {
        EXPECT_FALSE(KEEPS_W(plain.CopyFileInto(At(L"start\\") + bad, dataDirectory)));
        EXPECT_EQ(plain.GetErrorText(), InternalError);
    }
}

TEST_F(DiskPaths, FailedCopyNamesTheRealCause)
{
    MakeDirectory(L"start");
    MakeFile(L"start\\config.ini", "new");
    MakeDirectory(L"data");
    // A folder where the copy should go: the system refuses with access denied.
    MakeDirectory(L"data\\config.ini");
    FeedbackRecorder recorder;
    CStdDiskObject disk(recorder.window());
    // The source is given relative and with a forward slash, while the expected text holds it
    // absolute with backslashes. The message thus names the qualified source, even though the
    // obstacle is at the target.
    EXPECT_FALSE(KEEPS_W(disk.CopyFileInto(L"start/config.ini", At(L"data"))));
    std::wstring expected = L"errno: 13 " + At(L"start\\config.ini");
    EXPECT_EQ(disk.GetErrorText(), expected);
    ASSERT_FALSE(recorder.texts.empty());
    EXPECT_EQ(recorder.texts.back(), expected);
    // The file name is shown before the copy is tried, so it comes just ahead of the error text.
    EXPECT_EQ(recorder.texts[recorder.texts.size() - 2], L"config.ini");

    // Copying a file onto itself is refused and leaves it whole.
    EXPECT_FALSE(KEEPS_W(disk.CopyFileInto(At(L"start\\config.ini"), At(L"START"))));
    EXPECT_EQ(disk.GetErrorText(), InternalError);
    // Opening the target for writing could already have emptied the source, hence the check of its
    // bytes.
    EXPECT_EQ(ReadBytes(At(L"start\\config.ini")), "new");
}

} // namespace
