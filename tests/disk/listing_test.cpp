// listing_test.cpp: the listings (order, merging, full and relative forms,
// recursion) and the removals (files, one directory, a tree leaves first),
// including links inside a tree, which are never followed, and which reparse
// points count as links.
#include "disk_test_support.h"

#include "DiskSystem.h"

#include <algorithm>

namespace {

using DiskListing = DiskTest;

size_t IndexOf(const PathList& list, const std::wstring& entry)
{
    return static_cast<size_t>(std::find(list.begin(), list.end(), entry) - list.begin());
}

TEST_F(DiskListing, FilesSortedByCodeUnitAndMerged)
{
    MakeDirectory(L"dir\\sub");
    for (const wchar_t* name : {L"d.txt", L"B.txt", L"a.txt", L"a.txt.bak", L"_u.txt"})
        MakeFile(std::wstring(L"dir\\") + name);
    SetFileAttributesW(At(L"dir\\d.txt").c_str(), FILE_ATTRIBUTE_HIDDEN);
    CStdDiskObject disk;

    PathList names;
    EXPECT_TRUE(KEEPS_W(disk.ListFiles(At(L"dir"), names, 0)));
    // Capitals before '_' before small letters; a name before its longer forms;
    // hidden files included, subdirectories never.
    PathList expected = {L"B.txt", L"_u.txt", L"a.txt", L"a.txt.bak", L"d.txt"};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(disk.GetErrorText(), L"");

    PathList full;
    EXPECT_TRUE(KEEPS_W(disk.ListFiles(L"dir/", full, 1)));
    ASSERT_EQ(full.size(), expected.size());
    for (size_t i = 0; i < full.size(); ++i)
        EXPECT_EQ(full[i], L"dir\\" + expected[i]);

    // Only the flag 1 means full paths for this listing.
    PathList two;
    EXPECT_TRUE(KEEPS_W(disk.ListFiles(At(L"dir"), two, 2)));
    EXPECT_EQ(two, expected);

    // Merged into what the list held; an equal entry goes after the old one.
    PathList merged = {L"m.txt", L"a.txt"};
    EXPECT_TRUE(KEEPS_W(disk.ListFiles(L"a*.txt", At(L"dir"), merged, 0)));
    PathList mergedExpected = {L"a.txt", L"m.txt", L"a.txt"};
    EXPECT_EQ(merged, mergedExpected);
    merged = {L"m.txt"};
    MakeFile(L"dir\\z.txt");
    EXPECT_TRUE(KEEPS_W(disk.ListFiles(L"?.txt", At(L"dir"), merged, 0)));
    mergedExpected = {L"B.txt", L"a.txt", L"d.txt", L"m.txt", L"z.txt"};
    EXPECT_EQ(merged, mergedExpected);

    // A pattern that matches nothing.
    PathList none = {L"keep"};
    EXPECT_TRUE(KEEPS_W(disk.ListFiles(L"*.none", At(L"dir"), none, 0)));
    EXPECT_EQ(none, PathList{L"keep"});
    EXPECT_EQ(disk.GetErrorText(), L"");

    // An empty directory path lists the working directory.
    ASSERT_TRUE(SetCurrentDirectoryW(At(L"dir").c_str()));
    PathList here;
    EXPECT_TRUE(KEEPS_W(disk.ListFiles(L"", here, 0)));
    EXPECT_EQ(here.size(), 6u);
}

TEST_F(DiskListing, MissingDirectoryAndBadPattern)
{
    CStdDiskObject disk;
    PathList list;
    EXPECT_FALSE(KEEPS_W(disk.ListFiles(L"nothere", list, 0)));
    EXPECT_EQ(disk.GetErrorText(), L"errno: 2 nothere");
    EXPECT_FALSE(KEEPS_W(disk.ListDirectories(L"nothere", list, 0)));
    EXPECT_EQ(disk.GetErrorText(), L"errno: 2 nothere\\*.*");
    EXPECT_FALSE(KEEPS_W(disk.ListDirectoriesRecursive(At(L"nothere"), list, 1)));
    EXPECT_EQ(disk.GetErrorText(), L"errno: 2 " + At(L"nothere\\*.*"));
    EXPECT_FALSE(KEEPS_W(disk.ListFilesRecursive(At(L"nothere"), list, 1)));
    EXPECT_TRUE(list.empty());

    // A pattern may not reach outside the directory.
    MakeDirectory(L"d");
    for (const wchar_t* pattern : {L"..\\*", L"../*", L"c:*", L""}) {
        EXPECT_FALSE(KEEPS_W(disk.ListFiles(pattern, At(L"d"), list, 0)));
        EXPECT_EQ(disk.GetErrorText(), InternalError);
        EXPECT_FALSE(KEEPS_W(disk.ListFilesRecursive(pattern, At(L"d"), list, 0)));
        EXPECT_EQ(disk.GetErrorText(), InternalError);
    }
}

TEST_F(DiskListing, DirectoriesOneLevel)
{
    MakeDirectory(L"r\\one\\deep");
    MakeDirectory(L"r\\two");
    MakeFile(L"r\\file.txt");
    FeedbackRecorder recorder;
    CStdDiskObject disk(recorder.window());
    PathList names;
    EXPECT_TRUE(KEEPS_W(disk.ListDirectories(At(L"r"), names, 0)));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (PathList{L"one", L"two"}));
    std::sort(recorder.texts.begin(), recorder.texts.end());
    EXPECT_EQ(recorder.texts, names);
    PathList full;
    EXPECT_TRUE(KEEPS_W(disk.ListDirectories(At(L"r"), full, 7)));
    std::sort(full.begin(), full.end());
    EXPECT_EQ(full, (PathList{At(L"r\\one"), At(L"r\\two")}));
    // An empty directory holds only "." and "..", which are never listed.
    PathList empty;
    EXPECT_TRUE(KEEPS_W(disk.ListDirectories(At(L"r\\two"), empty, 0)));
    EXPECT_TRUE(empty.empty());
}

TEST_F(DiskListing, RecursiveListingsInPreOrder)
{
    MakeDirectory(L"R\\a\\b");
    MakeDirectory(L"R\\e");
    MakeFile(L"R\\x.txt");
    MakeFile(L"R\\a\\y.txt");
    MakeFile(L"R\\a\\b\\c.txt");
    MakeFile(L"R\\a\\b\\B.txt");
    CStdDiskObject disk;
    std::wstring r = At(L"R");

    PathList full;
    EXPECT_TRUE(KEEPS_W(disk.ListDirectoriesRecursive(r, full, 1)));
    ASSERT_EQ(full.size(), 3u);
    // Each directory directly before its descendants; siblings in search order.
    size_t a = IndexOf(full, r + L"\\a\\");
    ASSERT_LT(a, 3u);
    EXPECT_EQ(full[a + 1], r + L"\\a\\b\\");
    EXPECT_LT(IndexOf(full, r + L"\\e\\"), 3u);

    PathList relative;
    EXPECT_TRUE(KEEPS_W(disk.ListDirectoriesRecursive(r, relative, 0)));
    ASSERT_EQ(relative.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(relative[i], full[i].substr(r.size() + 1, full[i].size() - r.size() - 2));

    PathList files;
    EXPECT_TRUE(KEEPS_W(disk.ListFilesRecursive(r, files, 0)));
    EXPECT_EQ(files, (PathList{L"x.txt", L"a\\y.txt", L"a\\b\\B.txt", L"a\\b\\c.txt"}));
    PathList fullFiles;
    EXPECT_TRUE(KEEPS_W(disk.ListFilesRecursive(L"?.txt", r, fullFiles, 1)));
    EXPECT_EQ(fullFiles, (PathList{r + L"\\x.txt", r + L"\\a\\y.txt", r + L"\\a\\b\\B.txt", r + L"\\a\\b\\c.txt"}));
    PathList some;
    EXPECT_TRUE(KEEPS_W(disk.ListFilesRecursive(L"y.*", r, some, 0)));
    EXPECT_EQ(some, PathList{L"a\\y.txt"});
}

TEST_F(DiskListing, TreeRemovedLeavesFirst)
{
    MakeDirectory(L"R\\a\\b");
    MakeDirectory(L"R\\e");
    MakeFile(L"R\\x.txt");
    MakeFile(L"R\\a\\y.txt");
    MakeFile(L"R\\a\\b\\z.txt");
    MakeFile(L"R\\e\\w.txt");
    std::wstring r = At(L"R");
    PathList order;
    CStdDiskObject lister;
    ASSERT_TRUE(KEEPS_W(lister.ListDirectoriesRecursive(r, order, 1)));
    ASSERT_EQ(order.size(), 3u);

    FeedbackRecorder recorder;
    CStdDiskObject disk(recorder.window());
    EXPECT_TRUE(KEEPS_W(disk.RemoveDirectoryTree(r)));
    EXPECT_FALSE(Exists(r));
    EXPECT_EQ(disk.GetErrorText(), L"");

    // Directories go in reverse pre-order, the top last, each one's files
    // just before it.
    PathList expected(order.rbegin(), order.rend());
    expected.push_back(r + L"\\");
    PathList removed;
    for (size_t i = 0; i < recorder.texts.size(); ++i) {
        const std::wstring& text = recorder.texts[i];
        if (std::find(expected.begin(), expected.end(), text) == expected.end())
            continue;
        removed.push_back(text);
        ASSERT_GT(i, 0u);
    }
    EXPECT_EQ(removed, expected);
    auto shownBefore = [&](const std::wstring& file, const std::wstring& directory) {
        size_t f = IndexOf(recorder.texts, file);
        size_t d = IndexOf(recorder.texts, directory);
        return f < d && d - f <= 2;
    };
    EXPECT_TRUE(shownBefore(L"z.txt", r + L"\\a\\b\\"));
    EXPECT_TRUE(shownBefore(L"y.txt", r + L"\\a\\"));
    EXPECT_TRUE(shownBefore(L"w.txt", r + L"\\e\\"));
    EXPECT_TRUE(shownBefore(L"x.txt", r + L"\\"));
}

TEST_F(DiskListing, PartialRemovals)
{
    MakeDirectory(L"R\\a\\b");
    MakeFile(L"R\\x.txt");
    MakeFile(L"R\\a\\y.txt");
    MakeFile(L"R\\a\\b\\z.txt");
    CStdDiskObject disk;
    std::wstring r = At(L"R");

    // Every file of the tree goes, every directory stays.
    EXPECT_TRUE(KEEPS_W(disk.RemoveTreeFiles(r)));
    PathList left;
    EXPECT_TRUE(KEEPS_W(disk.ListFilesRecursive(r, left, 0)));
    EXPECT_TRUE(left.empty());
    EXPECT_TRUE(IsDirectory(At(L"R\\a\\b")));

    // One directory: its files go, then it cannot go while it holds a folder.
    MakeFile(L"R\\a\\y.txt");
    EXPECT_FALSE(KEEPS_W(disk.RemoveSingleDirectory(At(L"R/a"))));
    EXPECT_EQ(disk.GetErrorText(), L"errno: 41 " + At(L"R\\a\\"));
    EXPECT_FALSE(Exists(At(L"R\\a\\y.txt")));
    EXPECT_TRUE(IsDirectory(At(L"R\\a\\b")));
    EXPECT_TRUE(KEEPS_W(disk.RemoveSingleDirectory(At(L"R\\a\\b"))));
    EXPECT_FALSE(Exists(At(L"R\\a\\b")));

    // Files one at a time, relative to the working directory.
    MakeFile(L"R\\gone.txt");
    EXPECT_TRUE(KEEPS_W(disk.RemoveFile(L"R\\gone.txt")));
    EXPECT_FALSE(Exists(At(L"R\\gone.txt")));
    EXPECT_FALSE(KEEPS_W(disk.RemoveFile(L"R\\gone.txt")));
    EXPECT_EQ(disk.GetErrorText(), L"errno: 2 " + At(L"R\\gone.txt"));
    MakeFile(L"R\\only.txt");
    EXPECT_TRUE(KEEPS_W(disk.RemoveDirectoryFiles(L"R")));
    EXPECT_FALSE(Exists(At(L"R\\only.txt")));
    EXPECT_TRUE(IsDirectory(At(L"R\\a")));

    // An empty path removes nothing, although the working directory holds files.
    MakeFile(L"R\\a\\stay.txt");
    ASSERT_TRUE(SetCurrentDirectoryW(At(L"R\\a").c_str()));
    for (auto remove :
         {&CStdDiskObject::RemoveFile, &CStdDiskObject::RemoveDirectoryFiles, &CStdDiskObject::RemoveTreeFiles,
          &CStdDiskObject::RemoveSingleDirectory, &CStdDiskObject::RemoveDirectoryTree}) {
        disk.ClearError();
        EXPECT_FALSE(KEEPS_W((disk.*remove)(L"")));
        EXPECT_EQ(disk.GetErrorText(), InternalError);
    }
    EXPECT_TRUE(Exists(At(L"R\\a\\stay.txt")));
}

TEST_F(DiskListing, RemovalStopsAtAFileThatCannotGo)
{
    MakeFile(L"R\\sub\\a.txt");
    MakeFile(L"R\\sub\\b.txt");
    MakeFile(L"R\\sub\\c.txt");
    ASSERT_TRUE(SetFileAttributesW(At(L"R\\sub\\b.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    CStdDiskObject disk;
    EXPECT_FALSE(KEEPS_W(disk.RemoveDirectoryTree(At(L"R"))));
    EXPECT_EQ(disk.GetErrorText(), L"errno: 13 " + At(L"R\\sub\\b.txt"));
    EXPECT_FALSE(Exists(At(L"R\\sub\\a.txt")));
    EXPECT_TRUE(Exists(At(L"R\\sub\\b.txt")));
    EXPECT_TRUE(Exists(At(L"R\\sub\\c.txt")));
}

// disk-drive.sh made links/remove/tree with a link "link" to links/remove/outside
// (which holds keep.txt), and links/loop/tree/sub/back leading back to the tree.
TEST_F(DiskListing, LinksAreNeverFollowed)
{
    std::wstring links = drive + L"\\links";
    std::wstring tree = links + L"\\remove\\tree";
    std::wstring outside = links + L"\\remove\\outside";
    DWORD attributes = GetFileAttributesW((tree + L"\\link").c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << "the link fixture is missing";
    ASSERT_TRUE(attributes & FILE_ATTRIBUTE_REPARSE_POINT) << "the fixture is not seen as a link";
    CStdDiskObject disk;

    // A loop ends: the link is listed once, as a directory, and not entered.
    std::wstring loop = links + L"\\loop\\tree";
    PathList directories;
    EXPECT_TRUE(KEEPS_W(disk.ListDirectoriesRecursive(loop, directories, 0)));
    std::sort(directories.begin(), directories.end());
    EXPECT_EQ(directories, (PathList{L"sub", L"sub\\back"}));
    PathList files;
    EXPECT_TRUE(KEEPS_W(disk.ListFilesRecursive(loop, files, 0)));
    EXPECT_EQ(files, PathList{L"sub\\x.txt"});

    // Given the link itself, the file removals refuse: its files are not its own.
    for (auto remove : {&CStdDiskObject::RemoveDirectoryFiles, &CStdDiskObject::RemoveTreeFiles}) {
        for (const std::wstring& link : {tree + L"\\link", tree + L"/link/"}) {
            disk.ClearError();
            EXPECT_FALSE(KEEPS_W((disk.*remove)(link)));
            EXPECT_EQ(disk.GetErrorText(), InternalError);
            EXPECT_EQ(ReadBytes(outside + L"\\keep.txt"), "keep\n");
        }
    }

    // Emptying the tree leaves the files behind the link alone.
    EXPECT_TRUE(KEEPS_W(disk.RemoveTreeFiles(tree)));
    EXPECT_FALSE(Exists(tree + L"\\z.txt"));
    EXPECT_FALSE(Exists(tree + L"\\a\\f.txt"));
    EXPECT_EQ(ReadBytes(outside + L"\\keep.txt"), "keep\n");

    // Removing the tree removes the link, never what it leads to. (Wine 8
    // cannot remove a link to a folder that holds files and reports that;
    // Windows removes the link.)
    bool removed = KEEPS_W(disk.RemoveDirectoryTree(tree));
    EXPECT_EQ(ReadBytes(outside + L"\\keep.txt"), "keep\n");
    EXPECT_TRUE(IsDirectory(outside));
    if (removed) {
        EXPECT_FALSE(Exists(tree));
    } else {
        EXPECT_EQ(disk.GetErrorText(), L"errno: 41 " + tree + L"\\link\\");
    }
}

// What the walks take for a link, from a search's attributes and reparse tag.
TEST(DiskLinkEntries, OnlyNameSurrogatesAreLinks)
{
    const DWORD reparse = FILE_ATTRIBUTE_REPARSE_POINT;
    const DWORD folder = FILE_ATTRIBUTE_DIRECTORY | reparse;
    const DWORD LxSymlink = 0xA000001D; // IO_REPARSE_TAG_LX_SYMLINK, a WSL symbolic link
    struct Case {
        const char* what;
        DWORD attributes;
        DWORD tag;
        bool link;
    } cases[] = {
        {"symbolic link", folder, IO_REPARSE_TAG_SYMLINK, true},
        {"symbolic link to a file", FILE_ATTRIBUTE_ARCHIVE | reparse, IO_REPARSE_TAG_SYMLINK, true},
        {"junction or mount point", folder, IO_REPARSE_TAG_MOUNT_POINT, true},
        {"WSL symbolic link", reparse, LxSymlink, true},
        {"Wine's link without a tag", folder, 0, true},
        {"OneDrive folder (cloud)", folder, IO_REPARSE_TAG_CLOUD, false},
        {"deduplicated file", FILE_ATTRIBUTE_ARCHIVE | reparse, IO_REPARSE_TAG_DEDUP, false},
        {"compressed file (WOF)", reparse, IO_REPARSE_TAG_WOF, false},
        {"app execution alias", reparse, IO_REPARSE_TAG_APPEXECLINK, false},
        {"AF_UNIX socket", reparse, IO_REPARSE_TAG_AF_UNIX, false},
        {"OneDrive file", reparse, IO_REPARSE_TAG_ONEDRIVE, false},
        {"projected folder", folder, IO_REPARSE_TAG_PROJFS, false},
        {"NFS special file", reparse, IO_REPARSE_TAG_NFS, false},
        {"storage sync", folder, IO_REPARSE_TAG_STORAGE_SYNC, false},
        {"HSM", reparse, IO_REPARSE_TAG_HSM, false},
        // Without the reparse attribute the tag field means nothing.
        {"plain folder", FILE_ATTRIBUTE_DIRECTORY, IO_REPARSE_TAG_SYMLINK, false},
        {"plain file", FILE_ATTRIBUTE_ARCHIVE, IO_REPARSE_TAG_MOUNT_POINT, false},
        {"plain folder, zero", FILE_ATTRIBUTE_DIRECTORY, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(disk_system::IsLinkEntry(c.attributes, c.tag), c.link) << c.what;
        WIN32_FIND_DATAW data{};
        data.dwFileAttributes = c.attributes;
        data.dwReserved0 = c.tag;
        EXPECT_EQ(disk_system::IsLinkEntry(data), c.link) << c.what << " (find data)";
    }
    // Every cloud placeholder form, CLOUD_1 to CLOUD_F, is an ordinary folder.
    for (DWORD n = 1; n <= 0xF; ++n) {
        DWORD tag = IO_REPARSE_TAG_CLOUD | (n << 12);
        EXPECT_EQ(tag & IO_REPARSE_TAG_CLOUD_MASK, n << 12);
        EXPECT_FALSE(disk_system::IsLinkEntry(folder, tag)) << std::hex << tag;
    }
    EXPECT_EQ(IO_REPARSE_TAG_CLOUD | (0xFu << 12), static_cast<DWORD>(IO_REPARSE_TAG_CLOUD_F));
}

} // namespace
