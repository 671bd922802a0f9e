// Looks for updates (update/updater.h) against a hostile update server
// behind a proxy of the test's own (fake_proxy.h), with a key pair the test
// makes: one run of the program walks a table of cases in turn, each
// against the state the ones before left, with the tables' changes carried
// out by a TableKeeper whose proxy answers as the test says. Each case
// checks what is in use after it, what the log says and that no .part file
// stays; every request went through the proxy, in absolute form.
#include "fake_proxy.h"
#include "globals.h"
#include "log.h"
#include "strings.h"
#include "table_keeper.h"
#include "testdir.h"
#include "updater.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

const char Base[] = "http://updates.pelmar.test/";

// A small domestic table in the converter's form.
std::string Table(const std::string& date, const std::string& name)
{
    // The two labels change places, so "baidu.com" is stored as "com.baidu". Only the first dot is
    // looked at: "a.b.c" would come out as "b.c.a", so the tests give names with a single dot.
    std::string reversed = name.substr(name.find('.') + 1) + "." + name.substr(0, name.find('.'));
    // Two 32-bit numbers, low byte first: 0 and the length of the stored name. For "com.baidu", 9
    // characters, that is 00 00 00 00 09 00 00 00. Shifting the bytes out one by one keeps the
    // layout the same however the machine stores an integer.
    std::string index;
    for (uint32_t v : {0u, static_cast<uint32_t>(reversed.size())})
        for (int i = 0; i < 4; ++i)
            index += static_cast<char>((v >> (8 * i)) & 255);
    // The byte count covers the name alone, not the 8 bytes of index before it: "bytes 9" for
    // com.baidu. The blank line parts the text head from the binary rest.
    return "pelmar-domestic-domains 1\ndate " + date + "\nsource test\nnames 1\nbytes " +
           std::to_string(reversed.size()) + "\n\n" + index + reversed;
}

std::string Narrow(const std::wstring& w)
{
    std::string out;
    for (wchar_t c : w)
        out += static_cast<char>(c);
    return out;
}

std::string Utf8(const std::wstring& w)
{
    // A length of -1 makes the call count the terminating zero too, so n is 3 for "ab". The string
    // is made that long for the second call to fill, and the zero is dropped afterwards; left in,
    // it would spoil the comparison with a line the keeper sent.
    int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, &out[0], n, nullptr, nullptr);
    out.resize(out.size() - 1);
    return out;
}

// A folder that cannot be searched also gives 0, so a check for 0 says something only when the
// folder is the right one.
int PartFiles(const std::wstring& folder)
{
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((folder + L"\\*.part").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE)
        return 0;
    int n = 0;
    // FindFirstFileW has already found one file, so that one is counted before the next is asked
    // for.
    do
        ++n;
    while (FindNextFileW(find, &found));
    FindClose(find);
    return n;
}

// Two proxies are played here: FakeProxy carries the downloads, while the program that loads the
// tables is played by the test, which hands its answers to the keeper through OnAnswer. GoogleTest
// makes a new fixture for each test, so folders, keys and state carry over between the cases of
// one test but not from test to test.
class Updates : public ::testing::Test {
protected:
    void SetUp() override
    {
        AppInstance = GetModuleHandleW(nullptr);
        // The folders are set and filled before the settings are read, since those come from the
        // site.ini written below. A failed ASSERT ends SetUp, and GoogleTest then skips the body
        // of the test.
        wcscpy(StartDirectory, start.path().c_str());
        wcscpy(DataDirectory, data.path().c_str());
        ASSERT_TRUE(NewKeyPair(privateKey, publicKey));
        ASSERT_TRUE(WriteBytes(start / L"domestic-domains.dat", Table("2026-08-02", "baidu.com")));
        ASSERT_TRUE(WriteBytes(start / L"site.ini", "[site]\r\nupdate_manifest_url=" + std::string(Base) +
                                                        "manifest.txt\r\nupdate_public_key=" +
                                                        KeyHex(publicKey.data(), publicKey.size()) + "\r\n"));
        ASSERT_EQ(ReadUpdateSettings(settings), UpdatesOff::No);
        // Set after the reading, so that these values stand: downloads go to the test's proxy, and
        // version and architecture are fixed. That makes 1.0.1 newer and setup-x86 foreign
        // whichever build runs the test.
        settings.proxy = proxy.Address();
        settings.runningVersion = "1.0.0";
        settings.arch = "x64";
        ASSERT_TRUE(UpdatesFolder(folder));
        state.Load(folder);
        // The keeper is given the state after it was loaded. Its lines go nowhere but into sent,
        // so nothing answers them unless the test does.
        keeper.Init(folder, &state, [this](const std::string& line) {
            sent.push_back(line);
            return proxyRuns;
        });
        // Shorter than the 300 ms slept by the case whose proxy never answers, so that case is
        // past the wait when it calls OnWaitOver.
        keeper.SetAnswerWait(200);
    }

    // A manifest of these items, signed (by the distributor unless told).
    std::string Manifest(uint64_t sequence, const std::vector<ManifestItem>& items,
                         const Ed25519PrivateKey* key = nullptr)
    {
        ::Manifest m;
        // The type above needs its :: because inside this class the bare name means the method.
        m.sequence = sequence;
        m.date = "2026-09-01";
        m.items = items;
        std::string body, text, error;
        // EXPECT and not ASSERT: ASSERT leaves by a return without a value, which does not compile
        // in a function that returns a string.
        EXPECT_TRUE(ManifestBody(m, body, error)) << error;
        EXPECT_TRUE(SignManifest(body, key ? *key : privateKey, text));
        return text;
    }

    // Size and hash are worked out from bytes, so the entry is true to them until a case spoils a
    // field. It only describes the file: what the server sends for that address is set separately
    // with Serve, and the two may differ on purpose.
    ManifestItem Item(const std::string& name, const std::string& version, const std::string& bytes,
                      const std::string& file)
    {
        return {name, version, "2026-09-01", bytes.size(), Sha256Hex(bytes), Base + file};
    }

    // mark is an offset into the log, kept by the caller. With a log of 500 bytes and a mark of
    // 300 the last 200 come back and the mark moves to 500; a mark of 0 gives the whole log.
    std::string LogSince(size_t& mark)
    {
        std::string all = ReadBytes(data / L"pelmar.log");
        std::string since = all.size() > mark ? all.substr(mark) : "";
        mark = all.size();
        return since;
    }

    // One look, and the tables it found put in use; the proxy answers each
    // table's line with `answer` (its text after "table domestic ").
    CheckOutcome Look(const std::string& answer = "ok 2026-09-01 1")
    {
        CheckOutcome outcome = CheckForUpdates(settings, state, folder, nullptr);
        for (const auto& t : outcome.tables) {
            // Emptied for each table, so a line found after Install was sent by that call and is
            // the one answered here. When Install sends nothing, no answer is made up for it.
            sent.clear();
            keeper.Install(t.kind, t.file, t.item);
            if (!sent.empty() && !answer.empty())
                keeper.OnAnswer("table domestic " + answer);
            // The previous version named again after a refusal: it loads.
            if (keeper.Waiting())
                keeper.OnAnswer("table domestic ok 2026-08-20 1");
        }
        return outcome;
    }

    // Reads the file itself, so the result does not lean on the keeper's own account of what is in
    // use.
    std::string InUse() { return ReadBytes(UpdatedTablePath(folder, TableKind::Domestic)); }

    TempDir start, data;
    FakeProxy proxy;
    Ed25519PrivateKey privateKey{};
    Ed25519PublicKey publicKey{};
    UpdateSettings settings;
    std::wstring folder;
    // Declared before the keeper, which holds a pointer to it, and so destroyed after it.
    UpdateState state;
    TableKeeper keeper;
    // Lines the keeper meant for the proxy, oldest first.
    std::vector<std::string> sent;
    bool proxyRuns = true;
};

} // namespace

// The order of the cases matters. The table of the first stays in use while the later ones try to
// replace it, and addresses once served stay served, so t2.dat from the replay also serves the
// wrong hash. Manifest numbers rise from case to case, except where the number itself is tested,
// so that a refusal comes from the fault the case is about.
TEST_F(Updates, AHostileServerChangesNothingAndEachRefusalIsLoggedWithItsReason)
{
    // The date in each table is also the version its manifest entry gives, which is how the log
    // lines below name it.
    const std::string t1 = Table("2026-08-20", "one.example"), t2 = Table("2026-08-21", "two.example"),
                      t3 = Table("2026-08-22", "three.example"), t4 = Table("2026-08-23", "four.example");
    const std::string url = std::string(Base) + "manifest.txt";
    Ed25519PrivateKey otherKey{};
    Ed25519PublicKey otherPublic{};
    ASSERT_TRUE(NewKeyPair(otherKey, otherPublic));
    size_t mark = 0;

    struct Case {
        const char* what;
        std::function<void()> serve;
        std::function<CheckOutcome()> look;
        // Compared byte for byte with the file, so a table that was only partly replaced would
        // show.
        std::string inUse;            // the domestic table in use afterwards ("": the built-in one)
        std::vector<std::string> log; // parts of the log's new lines
    };
    // The lambdas hold this function's locals by reference, so they may run only inside it. They
    // are stored here and run later, one case at a time, in the loop below.
    std::vector<Case> cases = {
        {"a first manifest, a new table",
         [&] {
             // Starting at 10 leaves room below for the replayed manifest with number 9.
             proxy.Serve(url, Manifest(10, {Item("domestic-domains", "2026-08-20", t1, "t1.dat")}));
             proxy.Serve(std::string(Base) + "t1.dat", t1);
         },
         [&] { return Look(); },
         t1,
         {"签名正确，序号 10", "下载了 domestic-domains 2026-08-20", "代理已重新加载"}},
        {"the same manifest again", [] {}, [&] { return Look(); }, t1, {"未变（序号 10）"}},
        {"a replayed older manifest",
         [&] {
             // Signature, hash and file are all good here, so the number alone can stop this
             // table.
             proxy.Serve(url, Manifest(9, {Item("domestic-domains", "2026-08-21", t2, "t2.dat")}));
             proxy.Serve(std::string(Base) + "t2.dat", t2);
         },
         [&] { return Look(); },
         t1,
         {"序号 9 不高于已接受的 10（重放或降级）"}},
        {"another manifest of the same number",
         [&] { proxy.Serve(url, Manifest(10, {Item("domestic-domains", "2026-08-21", t2, "t2.dat")})); },
         [&] { return Look(); },
         t1,
         {"序号 10 不高于已接受的 10"}},
        {"a signature of another key",
         [&] { proxy.Serve(url, Manifest(11, {Item("domestic-domains", "2026-08-21", t2, "t2.dat")}, &otherKey)); },
         [&] { return Look(); },
         t1,
         {"签名与发行者的公钥不符"}},
        {"a wrong hash",
         [&] {
             // The size stays that of t2, which is what the server sends, so the length fits and
             // only the hash can give the change away.
             ManifestItem item = Item("domestic-domains", "2026-08-21", t2, "t2.dat");
             item.sha256 = Sha256Hex(t3);
             proxy.Serve(url, Manifest(12, {item}));
         },
         [&] { return Look(); },
         t1,
         {"拒绝 domestic-domains 2026-08-21：SHA-256 与签名的清单不符"}},
        {"a truncated download",
         [&] {
             // The answer's -1 declares the full length of t2, but the connection closes after
             // half of it. The body therefore falls short of its own header.
             proxy.Serve(url, Manifest(13, {Item("domestic-domains", "2026-08-21", t2, "t2cut.dat")}));
             proxy.Serve(std::string(Base) + "t2cut.dat", FakeProxy::Answer{200, t2, -1, t2.size() / 2});
         },
         [&] { return Look(); },
         t1,
         {"下载不完整"}},
        {"a body without a length that ends early",
         [&] {
             // Without a Content-Length the end of the connection looks like a proper end of the
             // body, so nothing in the HTTP answer is amiss. Only the size in the manifest shows
             // that 10 bytes are too few.
             proxy.Serve(url, Manifest(14, {Item("domestic-domains", "2026-08-21", t2, "t2short.dat")}));
             proxy.Serve(std::string(Base) + "t2short.dat", FakeProxy::Answer{200, t2.substr(0, 10), -2});
         },
         [&] { return Look(); },
         t1,
         {"只收到 10 字节"}},
        {"more than the manifest says",
         [&] {
             // Here the header already declares 1 MiB more than the manifest allows (1 << 20 is
             // 1048576 extra bytes).
             proxy.Serve(url, Manifest(15, {Item("domestic-domains", "2026-08-21", t2, "t2big.dat")}));
             proxy.Serve(std::string(Base) + "t2big.dat", t2 + std::string(1 << 20, 'x'));
         },
         [&] { return Look(); },
         t1,
         {"超过允许的"}},
        {"more than the manifest says, no length given",
         [&] {
             // The same excess with no header to announce it, so it can be noticed only by
             // counting what arrives.
             proxy.Serve(url, Manifest(16, {Item("domestic-domains", "2026-08-21", t2, "t2big2.dat")}));
             proxy.Serve(std::string(Base) + "t2big2.dat", FakeProxy::Answer{200, t2 + std::string(100000, 'x'), -2});
         },
         [&] { return Look(); },
         t1,
         {"超过允许的"}},
        {"a server that answers 404",
         [&] { proxy.Serve(url, Manifest(17, {Item("domestic-domains", "2026-08-21", t2, "missing.dat")})); },
         [&] { return Look(); },
         t1,
         {"HTTP 404"}},
        {"a table the proxy does not load",
         [&] {
             // This download is good in itself: the refusal comes from the proxy's answer given
             // below. The keeper then goes back to t1 and names it again, and Look answers that
             // second line with t1's date, 2026-08-20.
             proxy.Serve(url, Manifest(18, {Item("domestic-domains", "2026-08-22", t3, "t3.dat")}));
             proxy.Serve(std::string(Base) + "t3.dat", t3);
         },
         [&] { return Look("failed the names are out of order at entry 2"); },
         t1,
         {"下载了 domestic-domains 2026-08-22",
          "代理不能加载 domestic-domains 2026-08-22（the names are out of order"}},
        {"the refused table listed again",
         [&] { proxy.Serve(url, Manifest(19, {Item("domestic-domains", "2026-08-22", t3, "t3.dat")})); },
         [&] { return Look(); },
         t1,
         {"上次被拒绝，不再下载"}},
        {"a leftover download, read-only, then a good table",
         [&] {
             // Windows does not delete a file that has the read-only attribute, so clearing this
             // leftover takes more than a plain delete. The log has to count it, and the loop's
             // check finds it gone.
             WriteBytes(folder + L"\\domestic-domains.1.2.3.part", "half a table");
             SetFileAttributesW((folder + L"\\domestic-domains.1.2.3.part").c_str(), FILE_ATTRIBUTE_READONLY);
             // A table not seen before, because t3 was refused by the proxy and would not be
             // downloaded again.
             proxy.Serve(url, Manifest(20, {Item("domestic-domains", "2026-08-23", t4, "t4.dat")}));
             proxy.Serve(std::string(Base) + "t4.dat", t4);
         },
         [&] { return Look(); },
         t4,
         {"删除了之前留下的 1 个未完成的下载文件", "domestic-domains 换为 2026-08-23"}},
        {"a proxy that never answers the table's line",
         [&] { proxy.Serve(url, Manifest(21, {Item("domestic-domains", "2026-08-20", t1, "t1.dat")})); },
         [&] {
             // Look is not used, since it would answer the line. The file comes from t1.dat, still
             // served since the first case; its date is older than that of the table in use, and
             // it is tried all the same.
             CheckOutcome o = CheckForUpdates(settings, state, folder, nullptr);
             for (const auto& t : o.tables)
                 keeper.Install(t.kind, t.file, t.item);
             EXPECT_TRUE(keeper.Waiting());
             Sleep(300);
             keeper.OnWaitOver(); // the new one goes, the previous one is named again
             // Answers the second line, the one that names t4 again, hence t4's date.
             keeper.OnAnswer("table domestic ok 2026-08-23 1");
             EXPECT_FALSE(keeper.Waiting());
             return o;
         },
         t4,
         {"代理没有回答"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Serving comes first, as the look fetches whatever the proxy holds at that moment.
        c.serve();
        c.look();
        EXPECT_EQ(InUse(), c.inUse) << c.what;
        EXPECT_EQ(PartFiles(folder), 0) << c.what << ": no download left behind";
        // The mark moves on with each case, so a message left by an earlier case cannot satisfy a
        // later one.
        std::string log = LogSince(mark);
        for (const auto& part : c.log)
            EXPECT_NE(log.find(part), std::string::npos) << c.what << ": the log says \"" << part << "\":\n" << log;
        printf("--- %s\n%s", c.what, log.c_str());
    }
    // The keeper's own account must agree with the file: the last case tried t1 and fell back to
    // t4.
    EXPECT_EQ(keeper.InUse(TableKind::Domestic).date, "2026-08-23");
    EXPECT_TRUE(keeper.InUse(TableKind::Domestic).updated);
    // Every request went to the proxy, naming its origin.
    for (const auto& r : proxy.Requests())
        EXPECT_EQ(r.rfind("GET http://updates.pelmar.test", 0), 0u) << r;
    printf("%zu requests, all through the proxy\n", proxy.Requests().size());
}

TEST_F(Updates, ANewerPelmarIsNotedAndItsSetupCheckedBeforeItIsKept)
{
    const std::string url = std::string(Base) + "manifest.txt";
    // 300002 bytes that only begin like a Windows program; the test compares the file and never
    // runs it.
    std::string setup = "MZ" + std::string(300000, 's');
    proxy.Serve(
        url, Manifest(1, {Item("setup-x64", "1.0.0", setup, "same.exe"), Item("setup-x86", "2.0", setup, "x86.exe")}));
    // Neither setup is served, so this answer rests on the manifest alone: 1.0.0 equals the
    // running version, and 2.0 is for the other architecture.
    EXPECT_EQ(CheckForUpdates(settings, state, folder, nullptr).newVersion, "") << "not newer, and x86 is not ours";

    ManifestItem item = Item("setup-x64", "1.0.1", setup, "setup.exe");
    // The manifest is properly signed and the size is right, so the look still notes 1.0.1. The
    // mismatch comes out only when FetchSetup has the bytes to hash.
    item.sha256 = Sha256Hex("another setup");
    proxy.Serve(url, Manifest(2, {item}));
    proxy.Serve(std::string(Base) + "setup.exe", setup);
    EXPECT_EQ(CheckForUpdates(settings, state, folder, nullptr).newVersion, "1.0.1");
    std::wstring path;
    HANDLE file = INVALID_HANDLE_VALUE;
    EXPECT_FALSE(FetchSetup(settings, state, folder, nullptr, path, file)) << "a wrong hash";
    EXPECT_EQ(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(PartFiles(folder), 0);

    proxy.Serve(url, Manifest(3, {Item("setup-x64", "1.0.1", setup, "setup.exe")}));
    // FetchSetup is given no manifest and works from the state, so a look has to come first to
    // replace the entry with the wrong hash.
    EXPECT_EQ(CheckForUpdates(settings, state, folder, nullptr).newVersion, "1.0.1");
    // On success the file comes back open and the caller owns the handle, which is closed below
    // once the write test is done.
    ASSERT_TRUE(FetchSetup(settings, state, folder, nullptr, path, file));
    EXPECT_EQ(path, folder + L"\\Pelmar-1.0.1-setup-x64.exe");
    EXPECT_EQ(ReadBytes(path), setup);
    // Held: nobody can change it until it runs.
    HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                0, nullptr);
    // The second open shares both reading and writing, so it is not its own share mode that
    // forbids a reader already there.
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    if (writer != INVALID_HANDLE_VALUE)
        CloseHandle(writer);
    CloseHandle(file);

    // A manifest that no longer names a newer one takes the note back, and a
    // setup that is not newer is refused even when asked for.
    proxy.Serve(url, Manifest(4, {Item("setup-x64", "0.9", setup, "old.exe")}));
    // The look takes the note back when the manifest offers only 0.9, so the four values are put
    // into the state by hand below to reach FetchSetup's own version check.
    EXPECT_EQ(CheckForUpdates(settings, state, folder, nullptr).newVersion, "");
    state.Set({{"setup.version", "0.9"},
               {"setup.sha256", Sha256Hex(setup)},
               {"setup.url", std::string(Base) + "setup.exe"},
               {"setup.size", std::to_string(setup.size())}});
    EXPECT_FALSE(FetchSetup(settings, state, folder, nullptr, path, file));
    // From 0, the log of the whole test: the second message looked for dates from the wrong hash
    // further up.
    size_t mark = 0;
    std::string log = LogSince(mark);
    EXPECT_NE(log.find("版本 0.9 不比当前的 1.0.0 新"), std::string::npos) << log;
    EXPECT_NE(log.find("拒绝 setup-x64 1.0.1：SHA-256 与签名的清单不符"), std::string::npos) << log;
}

TEST_F(Updates, UpdatesAreOffWithoutAUsableKeyAndAStateFileThatIsDamagedIsSetAside)
{
    // Replaces the site.ini from SetUp. The three variants are an address without a key, an
    // address with a key of 3 digits, and a key of 64 hex digits without an address; only the
    // second counts as a bad key.
    ASSERT_TRUE(WriteBytes(start / L"site.ini", "[site]\r\nupdate_manifest_url=http://x/m\r\n"));
    UpdateSettings s;
    EXPECT_EQ(ReadUpdateSettings(s), UpdatesOff::NotConfigured);
    ASSERT_TRUE(
        WriteBytes(start / L"site.ini", "[site]\r\nupdate_manifest_url=http://x/m\r\nupdate_public_key=abc\r\n"));
    EXPECT_EQ(ReadUpdateSettings(s), UpdatesOff::BadKey);
    ASSERT_TRUE(WriteBytes(start / L"site.ini", "[site]\r\nupdate_public_key=" + std::string(64, 'a') + "\r\n"));
    EXPECT_EQ(ReadUpdateSettings(s), UpdatesOff::NotConfigured);

    ASSERT_TRUE(state.Set("sequence", "12"));
    UpdateState again;
    // A second object reads the folder, which shows that Set has written the value to disk and not
    // just kept it in memory.
    ASSERT_TRUE(again.Load(folder));
    EXPECT_EQ(again.Number("sequence"), 12u);
    // The escape ends after 01 because j is not a hex digit. The first line is good by itself, yet
    // the whole file is refused for what follows.
    ASSERT_TRUE(WriteBytes(folder + L"\\state.txt", std::string("sequence 12\n\x01junk")));
    EXPECT_FALSE(again.Load(folder));
    // The 12 loaded before must be gone too: a failed load leaves no old values behind.
    EXPECT_EQ(again.Get("sequence"), "");
    // The damaged file is renamed with its bytes unchanged, so state.txt is free for a new one.
    EXPECT_EQ(ReadBytes(folder + L"\\state.txt.damaged"), std::string("sequence 12\n\x01junk"));
    EXPECT_FALSE(FileExists(folder + L"\\state.txt"));
}

TEST_F(Updates, ATableThatNoLongerLoadsAtAStartGivesWayToThePreviousThenToTheBuiltInOne)
{
    const std::string t1 = Table("2026-08-20", "one.example"), t2 = Table("2026-08-21", "two.example");
    // Both files are put in place directly, as if left by an earlier run, without a download.
    ASSERT_TRUE(WriteBytes(UpdatedTablePath(folder, TableKind::Domestic), t2));
    ASSERT_TRUE(WriteBytes(PreviousTablePath(folder, TableKind::Domestic), t1));
    // Init runs again because the one in SetUp saw the folder before these files were there.
    keeper.Init(folder, &state, [this](const std::string& line) {
        sent.push_back(line);
        return true;
    });
    EXPECT_EQ(keeper.InUse(TableKind::Domestic).date, "2026-08-21");
    // Init by itself sends nothing: the single line counted below comes from this call.
    keeper.ProxyStarted();
    ASSERT_EQ(sent.size(), 1u) << "only the updated table is named (no CN one was updated)";
    EXPECT_EQ(sent[0], "table domestic " + Utf8(UpdatedTablePath(folder, TableKind::Domestic)));
    keeper.OnAnswer("table domestic failed no table head");
    EXPECT_EQ(InUse(), t1) << "the previous one in use again";
    ASSERT_EQ(sent.size(), 2u) << "and named";
    // The same answer now meets the previous table. With no further one to go back to, the updated
    // file is removed and the built-in table counts, dated 2026-08-02 by SetUp.
    keeper.OnAnswer("table domestic failed no table head");
    EXPECT_FALSE(FileExists(UpdatedTablePath(folder, TableKind::Domestic))) << "then the built-in one";
    EXPECT_FALSE(keeper.InUse(TableKind::Domestic).updated);
    EXPECT_EQ(keeper.InUse(TableKind::Domestic).date, "2026-08-02");
    // After the fall back to the built-in table no answer is outstanding.
    EXPECT_FALSE(keeper.Waiting());
    // False tells the caller that the line was not an answer about a table.
    EXPECT_FALSE(keeper.OnAnswer("route 1 direct"));
    (void)Narrow;
}
