// copy_test.cpp: copying files, lists of files, directories and trees;
// moving and renaming files and directories, including the refusal to move a
// tree into itself however its paths are written; the empty file and the file
// status record.
#include "disk_test_support.h"

#include <sys/stat.h>

namespace {

using DiskCopy = DiskTest;

TEST_F(DiskCopy, CopyFileUnderNewName)
{
    MakeFile(L"a.ini", "alpha");
    FeedbackRecorder recorder;
    CStdDiskObject disk(recorder.window());
    EXPECT_TRUE(KEEPS_W(disk.CopyFileAs(L"a.ini", At(L"t\\u"), L"b.ini")));
    EXPECT_EQ(ReadBytes(At(L"t\\u\\b.ini")), "alpha");
    ASSERT_FALSE(recorder.texts.empty());
    // The window is given the full target path with backslashes, and it is the last text set
    // during the copy.
    EXPECT_EQ(recorder.texts.back(), At(L"t\\u\\b.ini"));
    // The old target has 16 characters and the source 5, so a copy that overwrote without
    // truncating would leave a tail of the old text behind.
    MakeFile(L"t\\u\\b.ini", "older and longer");
    EXPECT_TRUE(KEEPS_W(disk.CopyFileAs(At(L"a.ini"), At(L"t/u/"), L"b.ini")));
    EXPECT_EQ(ReadBytes(At(L"t\\u\\b.ini")), "alpha");
    // On NTFS a colon in a file name selects an alternate data stream, so such a name counts as a
    // bad parameter and is refused.
    EXPECT_FALSE(KEEPS_W(disk.CopyFileAs(At(L"a.ini"), At(L"t"), L"b.ini:stream")));
    EXPECT_EQ(disk.GetErrorText(), InternalError);
    EXPECT_FALSE(KEEPS_W(disk.CopyFileAs(L"", At(L"t"), L"b.ini")));
    EXPECT_EQ(disk.GetErrorText(), InternalError);
}

TEST_F(DiskCopy, CopyListOfFiles)
{
    MakeFile(L"one.txt", "1");
    MakeFile(L"src\\two.txt", "2");
    CStdDiskObject disk;
    std::wstring target = At(L"D");
    // The empty middle entry is skipped without failing the call. Each file lands directly in the
    // target under its last name component, so src/two.txt becomes D\two.txt.
    EXPECT_TRUE(KEEPS_W(disk.CopyFilesInto(PathList{L"one.txt", L"", At(L"src/two.txt")}, target)));
    EXPECT_EQ(ReadBytes(target + L"\\one.txt"), "1");
    EXPECT_EQ(ReadBytes(target + L"\\two.txt"), "2");

    // The second entry is missing: the first is copied, then the text names
    // the missing file and where it should have gone.
    EXPECT_FALSE(KEEPS_W(disk.CopyFilesInto(PathList{L"one.txt", L"gone.txt"}, At(L"E"))));
    EXPECT_EQ(disk.GetErrorText(), L"errno: 2 " + At(L"gone.txt") + L" -> " + At(L"E\\gone.txt"));
    EXPECT_TRUE(Exists(At(L"E\\one.txt")));
    // A list without entries is a parameter error, unlike an empty entry inside a list.
    EXPECT_FALSE(KEEPS_W(disk.CopyFilesInto(PathList{}, target)));
    EXPECT_EQ(disk.GetErrorText(), InternalError);
}

TEST_F(DiskCopy, CopyDirectoryFilesAndTrees)
{
    MakeDirectory(L"onlydirs\\inner");
    CStdDiskObject disk;
    // Plain files only: the target is made, subdirectories are not copied.
    EXPECT_TRUE(KEEPS_W(disk.CopyDirectoryFiles(At(L"onlydirs"), At(L"T1"))));
    EXPECT_TRUE(IsDirectory(At(L"T1")));
    EXPECT_FALSE(Exists(At(L"T1\\inner")));

    MakeDirectory(L"S\\a");
    MakeDirectory(L"S\\e");
    MakeFile(L"S\\x.txt", "x");
    MakeFile(L"S\\a\\y.txt", "y");
    // CopyDirectory also takes plain files only: x.txt arrives and the folder a does not. Both
    // paths here are relative to the working directory.
    EXPECT_TRUE(KEEPS_W(disk.CopyDirectory(L"S", L"T2")));
    EXPECT_EQ(ReadBytes(At(L"T2\\x.txt")), "x");
    EXPECT_FALSE(Exists(At(L"T2\\a")));

    EXPECT_TRUE(KEEPS_W(disk.CopyDirectoryTree(At(L"S"), At(L"T3"))));
    EXPECT_EQ(ReadBytes(At(L"T3\\x.txt")), "x");
    EXPECT_EQ(ReadBytes(At(L"T3\\a\\y.txt")), "y");
    // The folder e holds no files, so the file listing below cannot show it; only this check
    // proves that empty folders are copied too.
    EXPECT_TRUE(IsDirectory(At(L"T3\\e")));
    PathList copied;
    EXPECT_TRUE(KEEPS_W(disk.ListFilesRecursive(At(L"T3"), copied, 0)));
    // A folder's own files come before those of its subfolders, so x.txt precedes a\y.txt although
    // it sorts after it.
    EXPECT_EQ(copied, (PathList{L"x.txt", L"a\\y.txt"}));

    // CopyDirectory makes the target even when the source cannot be listed.
    EXPECT_FALSE(KEEPS_W(disk.CopyDirectory(At(L"missing"), At(L"T4"))));
    EXPECT_EQ(disk.GetErrorText(), L"errno: 2 " + At(L"missing\\"));
    EXPECT_TRUE(IsDirectory(At(L"T4")));
}

TEST_F(DiskCopy, MoveTreeRefusesNestedPaths)
{
    MakeDirectory(L"data\\sub");
    MakeFile(L"data\\f.txt", "f");
    // A lower-case copy of the root lets one case below differ from its source only in letter
    // case, drive letter included.
    std::wstring lower = root;
    for (wchar_t& c : lower)
        c = static_cast<wchar_t>(towlower(c));
    // Every pair must be refused before anything is touched. The paths are compared as full texts
    // without regard to case, after relative parts, slashes and ".." are resolved: data\..\data
    // becomes root\data, which begins root\data\sub\x. The comparison works in both directions and
    // does not stop at a separator, so data against data2 is refused as well.
    struct Case {
        std::wstring source;
        std::wstring target;
    } cases[] = {
        {At(L"data"), root + L"/data/backup"},
        {At(L"data"), L"data\\backup"},
        {L"data", At(L"data\\backup")},
        {L"data\\backup", L"data"},
        {At(L"Data"), lower + L"\\data"},
        {At(L"data"), At(L"data\\")},
        {At(L"data\\..\\data"), At(L"data\\sub\\x")},
        {L"./data", At(L"DATA/x")},
        {At(L"data"), L""},
        {L"", At(L"x")},
        // One text begins with the other: refused although not nested.
        {At(L"data"), At(L"data2")},
        {At(L"DATA2"), At(L"data")},
        {L"data", L"datab\\x"},
    };
    CStdDiskObject disk;
    // All cases share one tree, so each pass checks that the tree is intact and that no target was
    // created. A case that wrongly moved it would also upset the ones after it.
    for (const Case& c : cases) {
        EXPECT_FALSE(KEEPS_W(disk.MoveDirectoryTree(c.source, c.target)))
            << std::string(c.source.begin(), c.source.end()) << " -> " << std::string(c.target.begin(), c.target.end());
        EXPECT_EQ(disk.GetErrorText(), InternalError);
        EXPECT_EQ(ReadBytes(At(L"data\\f.txt")), "f");
        EXPECT_FALSE(Exists(At(L"data\\backup")));
        EXPECT_FALSE(Exists(At(L"data\\sub\\x")));
        EXPECT_FALSE(Exists(At(L"data2")));
        EXPECT_FALSE(Exists(At(L"datab")));
    }

    // The texts differ before the shorter one ends: the tree moves.
    MakeDirectory(L"a\\deep");
    MakeFile(L"a\\deep\\g.txt", "g");
    // The full texts part right after the root, at "a" against "m". The parent folder moved does
    // not exist yet and is created on the way.
    EXPECT_TRUE(KEEPS_W(disk.MoveDirectoryTree(At(L"a"), At(L"moved\\a"))));
    EXPECT_FALSE(Exists(At(L"a")));
    EXPECT_EQ(ReadBytes(At(L"moved\\a\\deep\\g.txt")), "g");
    // The last refusal in the loop left its text in this same object, so an empty text here shows
    // that a successful move does not keep an older error.
    EXPECT_EQ(disk.GetErrorText(), L"");

    // A failed copy deletes nothing.
    EXPECT_FALSE(KEEPS_W(disk.MoveDirectoryTree(At(L"nothere"), At(L"elsewhere"))));
    EXPECT_TRUE(Exists(At(L"moved\\a\\deep\\g.txt")));
}

TEST_F(DiskCopy, MoveAndRenameFiles)
{
    MakeFile(L"a\\x.txt", "x");
    CStdDiskObject disk;
    // RenameFile takes a bare new name and keeps the file in its folder, while MoveFileTo below
    // takes a whole target path and creates the missing folders b\c.
    EXPECT_TRUE(KEEPS_W(disk.RenameFile(At(L"a\\x.txt"), L"y.txt")));
    EXPECT_FALSE(Exists(At(L"a\\x.txt")));
    EXPECT_EQ(ReadBytes(At(L"a\\y.txt")), "x");

    EXPECT_TRUE(KEEPS_W(disk.MoveFileTo(L"a/y.txt", At(L"b\\c\\z.txt"))));
    EXPECT_FALSE(Exists(At(L"a\\y.txt")));
    EXPECT_EQ(ReadBytes(At(L"b\\c\\z.txt")), "x");

    // A name that differs only in case is the same file: refused, kept.
    EXPECT_FALSE(KEEPS_W(disk.RenameFile(At(L"b\\c\\z.txt"), L"Z.TXT")));
    EXPECT_EQ(disk.GetErrorText(), InternalError);
    EXPECT_EQ(ReadBytes(At(L"b\\c\\z.txt")), "x");
    // The target resolves to the source itself. Copying a file onto itself and then deleting the
    // source would lose it, so the content is checked after the refusal.
    EXPECT_FALSE(KEEPS_W(disk.MoveFileTo(At(L"b\\c\\z.txt"), L"b\\c\\..\\c\\z.txt")));
    EXPECT_EQ(ReadBytes(At(L"b\\c\\z.txt")), "x");

    EXPECT_FALSE(KEEPS_W(disk.MoveFileTo(L"", At(L"q.txt"))));
    // An empty source or new name fails without a text, and the earlier error is gone as well. A
    // caller has to go by the returned false here, not by the text.
    EXPECT_EQ(disk.GetErrorText(), L"");
    EXPECT_FALSE(KEEPS_W(disk.RenameFile(At(L"b\\c\\z.txt"), L"")));
    EXPECT_EQ(disk.GetErrorText(), L"");
    EXPECT_FALSE(KEEPS_W(disk.RenameFile(At(L"missing.txt"), L"other.txt")));
    EXPECT_FALSE(Exists(At(L"other.txt")));
}

TEST_F(DiskCopy, RenameDirectories)
{
    MakeDirectory(L"a\\old\\inner");
    CStdDiskObject disk;
    EXPECT_TRUE(KEEPS_W(disk.RenameDirectory(At(L"a\\old"), L"new")));
    EXPECT_TRUE(IsDirectory(At(L"a\\new\\inner")));
    EXPECT_FALSE(Exists(At(L"a\\old")));

    // A bare name is a directory in the working directory.
    ASSERT_TRUE(SetCurrentDirectoryW(At(L"a").c_str()));
    // With a as the working directory, both bare names resolve inside it, so the result is looked
    // up under root\a.
    EXPECT_TRUE(KEEPS_W(disk.RenameDirectory(L"new", L"newer")));
    EXPECT_TRUE(IsDirectory(At(L"a\\newer\\inner")));

    // The new name must be a single component: separators, ".." and an empty name are refused, and
    // the directory keeps its old name after each attempt.
    for (const wchar_t* bad : {L"x\\y", L"x/y", L"..", L""}) {
        EXPECT_FALSE(KEEPS_W(disk.RenameDirectory(L"newer", bad)));
        EXPECT_TRUE(IsDirectory(At(L"a\\newer")));
    }
    EXPECT_FALSE(KEEPS_W(disk.RenameDirectory(L"missing", L"other")));
    // The text repeats the names as they were passed, with a backslash added to the source; they
    // are not expanded to full paths.
    EXPECT_EQ(disk.GetErrorText(), L"errno: 2 missing\\ -> other");
}

TEST_F(DiskCopy, EmptyFilesAndStatus)
{
    MakeFile(L"full.txt", "some content");
    CStdDiskObject disk;
    // Creating over an existing file empties it. The second call below shows that missing parent
    // folders are made as well.
    EXPECT_TRUE(KEEPS_W(disk.CreateEmptyFile(L"full.txt")));
    EXPECT_TRUE(Exists(At(L"full.txt")));
    EXPECT_EQ(ReadBytes(At(L"full.txt")), "");
    EXPECT_TRUE(KEEPS_W(disk.CreateEmptyFile(At(L"new\\dir\\f.txt"))));
    EXPECT_TRUE(Exists(At(L"new\\dir\\f.txt")));
    EXPECT_FALSE(KEEPS_W(disk.CreateEmptyFile(L"")));
    EXPECT_EQ(disk.GetErrorText(), InternalError);

    MakeFile(L"five.bin", "12345");
    FileStatus status{};
    EXPECT_TRUE(KEEPS_W(disk.GetFileStatus(L"five.bin", status)));
    EXPECT_EQ(status.size, 5);
    // The mode also carries permission bits, so it is masked down to the file type before the
    // comparison.
    EXPECT_EQ(status.mode & _S_IFMT, _S_IFREG);
    // The record started out zeroed, so the bound catches a time that was never filled in.
    EXPECT_GT(status.modificationTime, 1000000000);

    // A directory does not open as a file: false, no text.
    MakeDirectory(L"folder");
    EXPECT_FALSE(KEEPS_W(disk.GetFileStatus(At(L"folder"), status)));
    EXPECT_EQ(disk.GetErrorText(), L"");
    // A missing file is just as silent as a directory here, although the copy operations report
    // errno 2 for one.
    EXPECT_FALSE(KEEPS_W(disk.GetFileStatus(At(L"missing"), status)));
    EXPECT_EQ(disk.GetErrorText(), L"");
}

} // namespace
