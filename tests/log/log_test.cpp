// log_test.cpp: the log under Wine on its real file system: the line format
// (timestamp, UTF-8, byte-order mark), what a text may not smuggle in, the
// size limit with its one older file (also while a reader holds the log open),
// the collector that turns another program's output into lines, and many
// threads writing at once.
#include "handles.h"
#include "log.h"
#include "resource.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string Bom = "\xEF\xBB\xBF";

class LogFile : public ::testing::Test {
protected:
    TempDir dir;
    void SetUp() override { wcscpy(DataDirectory, dir.path().c_str()); }
    void TearDown() override { DataDirectory[0] = L'\0'; }

    std::string Log() const { return ReadBytes(dir / LogFileName); }
    std::string Older() const { return ReadBytes(dir / OlderLogFileName); }

    // The texts of the log's lines, without their timestamps; every line must
    // have one and end in CR LF.
    std::vector<std::string> Texts(const std::string& bytes) const
    {
        std::vector<std::string> texts;
        std::string body = bytes.compare(0, 3, Bom) == 0 ? bytes.substr(3) : bytes;
        static const std::regex line(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) ([^\r\n]*)\r\n)");
        size_t matched = 0;
        for (std::sregex_iterator it(body.begin(), body.end(), line), end; it != end; ++it) {
            EXPECT_EQ(static_cast<size_t>(it->position()), matched) << "a line without a timestamp";
            matched += it->length();
            texts.push_back((*it)[2]);
        }
        EXPECT_EQ(matched, body.size()) << "trailing bytes outside a whole line";
        return texts;
    }
};

TEST_F(LogFile, PathIsDataDirectoryPlusPelmarLog)
{
    wchar_t path[PathCapacity];
    ASSERT_TRUE(LogFilePath(path));
    EXPECT_EQ(std::wstring(path), dir / L"pelmar.log");

    // No folder, or one whose log path would not fit: nothing is written anywhere.
    DataDirectory[0] = L'\0';
    EXPECT_FALSE(LogFilePath(path));
    EXPECT_FALSE(LogText(L"nowhere"));
    std::wstring longDir = dir.path() + L"\\" + std::wstring(PathCapacity - dir.path().size() - 8, L'd');
    wcscpy(DataDirectory, longDir.c_str());
    EXPECT_FALSE(LogFilePath(path));
    EXPECT_FALSE(LogText(L"too long"));
}

TEST_F(LogFile, LinesAreTimestampedUtf8WithOneMarkAtTheStart)
{
    struct Case {
        const wchar_t* text;
        std::string expected;
    };
    const Case cases[] = {
        {L"plain", "plain"},
        {L"连接尝试：服务器 127.0.0.1", u8"连接尝试：服务器 127.0.0.1"},
        // A line break inside a text cannot start a forged line of its own.
        {L"user\r\n2026-01-01 00:00:00.000 forged", "user  2026-01-01 00:00:00.000 forged"},
        {L"tab\there\x1b[31m", "tab here [31m"},
        {L"\x2028sep\x85", " sep "},
        // Half a surrogate pair has no UTF-8 form; a whole pair keeps its.
        {L"half \xD83D end", "half \xEF\xBF\xBD end"},
        {L"pair \xD83D\xDE00", "pair \xF0\x9F\x98\x80"},
        {L"", ""},
    };
    for (const auto& c : cases)
        ASSERT_TRUE(LogText(c.text));
    std::string bytes = Log();
    ASSERT_EQ(bytes.compare(0, 3, Bom), 0);
    EXPECT_EQ(bytes.find(Bom, 3), std::string::npos);
    std::vector<std::string> texts = Texts(bytes);
    ASSERT_EQ(texts.size(), std::size(cases));
    for (size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(texts[i], cases[i].expected) << "case " << i;
}

TEST_F(LogFile, LongTextIsCutAndMarked)
{
    ASSERT_TRUE(LogText(std::wstring(LogLineMaxChars * 3, L'x').c_str()));
    std::vector<std::string> texts = Texts(Log());
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], std::string(LogLineMaxChars, 'x') + "\xE2\x80\xA6");
}

TEST_F(LogFile, FormatsComeFromTheStringTable)
{
    ASSERT_TRUE(LogFormat(IDS_LOG_ATTEMPT, L"example.org", 2222, L"alice"));
    ASSERT_TRUE(LogFormat(IDS_LOG_STOPPED));
    EXPECT_FALSE(LogFormat(4000)); // no such string: nothing written
    std::vector<std::string> texts = Texts(Log());
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[0].find("example.org"), std::string::npos);
    EXPECT_NE(texts[0].find("2222"), std::string::npos);
    EXPECT_NE(texts[0].find("alice"), std::string::npos);
    EXPECT_EQ(texts[1], u8"Pelmar 已退出");
}

TEST_F(LogFile, EnsureMakesAnEmptyLogOnceAndKeepsAWrittenOne)
{
    ASSERT_TRUE(EnsureLogFile());
    EXPECT_EQ(Log(), Bom);
    ASSERT_TRUE(LogText(L"kept"));
    ASSERT_TRUE(EnsureLogFile());
    EXPECT_EQ(Texts(Log()), std::vector<std::string>{"kept"});
}

// Writes lines of about 200 bytes until the log has rotated `rotations`
// times; returns the texts written, in order.
std::vector<std::string> FillUntilRotated(const std::wstring& log, int rotations)
{
    std::vector<std::string> written;
    unsigned long long last = 0;
    int seen = 0;
    for (int i = 0; seen < rotations && i < 100000; ++i) {
        char text[32];
        snprintf(text, sizeof text, "line %06d ", i);
        std::string line = text + std::string(180, 'a' + i % 26);
        EXPECT_TRUE(LogText(std::wstring(line.begin(), line.end()).c_str()));
        written.push_back(line);
        WIN32_FILE_ATTRIBUTE_DATA data;
        EXPECT_TRUE(GetFileAttributesExW(log.c_str(), GetFileExInfoStandard, &data));
        unsigned long long size = data.nFileSizeLow;
        EXPECT_LE(size, LogSizeLimit);
        EXPECT_EQ(data.nFileSizeHigh, 0u);
        if (size < last)
            ++seen;
        last = size;
    }
    return written;
}

TEST_F(LogFile, AtTheLimitTheLogBecomesTheOlderFileAndNothingIsLost)
{
    std::vector<std::string> written = FillUntilRotated(dir / LogFileName, 2);
    std::vector<std::string> older = Texts(Older());
    std::vector<std::string> current = Texts(Log());
    ASSERT_FALSE(older.empty());
    ASSERT_FALSE(current.empty());
    EXPECT_LE(Older().size(), LogSizeLimit);
    EXPECT_GT(Older().size(), LogSizeLimit - 300); // rotated only when the next line would not fit
    // The two files hold the last lines written, in order, without a gap:
    // the older file ends where the log begins.
    std::vector<std::string> both = older;
    both.insert(both.end(), current.begin(), current.end());
    ASSERT_LE(both.size(), written.size());
    std::vector<std::string> tail(written.end() - static_cast<long>(both.size()), written.end());
    EXPECT_EQ(both, tail);
    printf("%zu lines written, %zu in pelmar.log.1 (%zu bytes), %zu in pelmar.log\n", written.size(), older.size(),
           Older().size(), current.size());
}

TEST_F(LogFile, AReaderHoldingTheLogOpenDoesNotStopTheLimit)
{
    // An editor that opened the log without sharing deletion: the log cannot
    // be moved aside, so it is copied aside and emptied in place.
    ASSERT_TRUE(LogText(L"first"));
    UniqueFileHandle reader(CreateFileW((dir / LogFileName).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(reader);
    FillUntilRotated(dir / LogFileName, 1);
    EXPECT_EQ(Texts(Older()).front(), "first");
    EXPECT_FALSE(Texts(Log()).empty());
}

TEST_F(LogFile, ManyThreadsWriteWholeLines)
{
    constexpr int Threads = 8;
    constexpr int Lines = 300;
    std::vector<std::thread> writers;
    for (int t = 0; t < Threads; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < Lines; ++i) {
                wchar_t text[64];
                swprintf(text, 64, L"thread %d line %d 线程", t, i);
                LogText(text);
            }
        });
    for (auto& w : writers)
        w.join();
    std::vector<std::string> texts = Texts(Log());
    ASSERT_EQ(texts.size(), static_cast<size_t>(Threads * Lines));
    // Each thread's lines arrive complete and in its own order.
    std::vector<int> next(Threads, 0);
    for (const auto& text : texts) {
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(text.c_str(), "thread %d line %d", &t, &i), 2) << text;
        ASSERT_GE(t, 0);
        ASSERT_LT(t, Threads);
        EXPECT_EQ(i, next[t]++);
    }
}

TEST_F(LogFile, CollectorTurnsOutputPiecesIntoLines)
{
    struct Case {
        std::vector<std::string> pieces; // handed to Add one by one
        bool flush;
        std::vector<std::string> expected;
    };
    const std::string latin1 = "caf\xE9";                // not UTF-8: read in the ANSI code page
    const std::string utf8 = "\xE5\xAF\x86\xE7\xA0\x81"; // UTF-8 kept
    const Case cases[] = {
        {{"Looking up host\r\nConnecting to 127.0.0.1 port 22\r\n"},
         false,
         {"p: Looking up host", "p: Connecting to 127.0.0.1 port 22"}},
        // A line cut between reads is written once, whole.
        {{"Access gra", "nted\r", "\nnext"}, true, {"p: Access granted", "p: next"}},
        // Empty and blank lines are skipped; LF alone ends a line too.
        {{"\r\n\r\n  \t\nx\n"}, false, {"p: x"}},
        // Without Flush an unfinished line stays back.
        {{"unfinished"}, false, {}},
        {{latin1 + "\n", utf8 + "\n"}, false, {"p: caf\xC3\xA9", "p: " + utf8}},
        // A zero byte ends a line rather than cutting the rest away.
        {{std::string("a\0b\n", 4)}, false, {"p: a", "p: b"}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        DeleteFileW((dir / LogFileName).c_str());
        {
            LogLineCollector lines(L"p: ");
            for (const auto& piece : cases[i].pieces)
                lines.Add(piece.data(), piece.size());
            if (cases[i].flush)
                lines.Flush();
        }
        EXPECT_EQ(Texts(Log()), cases[i].expected) << "case " << i;
    }
}

TEST_F(LogFile, CollectorBoundsALineThatNeverEndsAndCutsItBetweenCharacters)
{
    struct Case {
        const char* what;
        std::string unit; // repeated into a line ten times as long as the log's lines
    };
    const Case cases[] = {
        {"ASCII", "z"},
        {"UTF-8 of three bytes", "\xE5\xAF\x86"},
        {"UTF-8 of two and four bytes", "\xC3\xA9\xF0\x9F\x94\x91"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeleteFileW((dir / LogFileName).c_str());
        std::string endless;
        while (endless.size() < LogLineMaxChars * 10)
            endless += c.unit;
        {
            LogLineCollector lines(L"p: ");
            for (size_t at = 0; at < endless.size(); at += 999)
                lines.Add(endless.data() + at, std::min<size_t>(999, endless.size() - at));
            lines.Flush();
        }
        std::vector<std::string> texts = Texts(Log());
        ASSERT_GE(texts.size(), 10u);
        std::string joined;
        for (const auto& text : texts) {
            EXPECT_LE(text.size(), LogLineMaxChars + 3);
            ASSERT_EQ(text.compare(0, 3, "p: "), 0) << text;
            joined += text.substr(3);
        }
        EXPECT_EQ(joined, endless); // cut into lines, no character split, nothing dropped
    }
}

} // namespace
