// Tests of host_keys.cpp: the fingerprints of keys in PuTTY's cache, taken
// from real servers (a throw-away sshd of each key type, its key stored by
// plinkex.exe, beside the fingerprint ssh-keygen -l printed for it), the
// fingerprint texts, and the cache read from the registry of the test prefix.
#include "host_keys.h"

#include "handles.h"

#include <gtest/gtest.h>

#include <map>

namespace {

struct CachedKey {
    const wchar_t* type;
    const wchar_t* value;
    const wchar_t* fingerprint; // ssh-keygen -l -E sha256
};

// Public host keys of throw-away test servers.
const CachedKey Fixtures[] = {
    {L"ssh-ed25519",
     L"0x1211aec826d4f9a45f5ae0437f994326beb21bad4e6a39e7edbcb9a7f8027832,"
     L"0x6a509dd71ab34c8b9f66bf9bd940bd85cdbaafaff90a3bcaa4975175333f4959",
     L"SHA256:MMt2CrLGVEpRmHzYB1jQjYQb7Mzy6ryiDdcUTkouwHk"},
    {L"ecdsa-sha2-nistp256",
     L"nistp256,0x7569380361e1d220a6d58b4be521b539c745a0ed1f0d8e5d46b0b6c19467223e,"
     L"0xc82ecfd2dd819f97974ec3021d4f5570281214138b2e0ab3b8f7277e8b4c219d",
     L"SHA256:/QCjoLHetWDpicYyZmrVk5aYJhWHnfY4uPdY9L7oQGs"},
    {L"ecdsa-sha2-nistp384",
     L"nistp384,0xf9d802e5716f671e5713dfaeb9846bda8d6e410fd68d04f4b1b1aa6135c49428f06968462917b014892e1e72bc9e5162,"
     L"0x47be3593594dd98ae8ab18082b8cc65305bab2b59cfdd27c668bec50926df82e31035fd4928376e643adedb56e685ff4",
     L"SHA256:ycus3QR5a6Cw3azCN3++B+Gntc+HLM4r+3ud+NJoIfE"},
    // x has 131 digits: the point's coordinates are 66 bytes wide.
    {L"ecdsa-sha2-nistp521",
     L"nistp521,0x19779b7d6968f160866df215d494974ce89e5ec9b7b5b995945092191b717c659bfa925689c1e130ccc9b932815f70d4e"
     L"d46f732d8c927f04d5b18ffc6e271c9ab6,0x3b4c12b654ccb45dd68d4931ad9a4d2a4b5e525908cfdcd8a88d05baec47a8f46b605b945"
     L"b2f1a02a077c56b80216fb569daedd9f0b5949fcb15b2cb9d5f073002",
     L"SHA256:kqgg9B/DrFhmAx92Mr94B0zO3s4Gd5Qekf6KO7z4Zk8"},
    {L"rsa2",
     L"0x10001,0xc44357a0133dbfcfd4348588ef7b3d8a9ee3c77af210f010b57d55b10f76a4328018c7bd3aa0b50b52fb1341db835f51fea87"
     L"56c68bac4b8965081acab8716269e2c1fe31b47ff1d5397149277811970ac212322dc17ebebe76920feab2ad34e95e92d492441f5414e1"
     L"acbfa6a73c3a6f78e974075de12272b7084a33f43c9a5601af57c974fd6daccbc2f1acd90333c8789bc0d7e44ea59692d398ff854aead"
     L"8ab906f569e53351cd5e5ea721fe6b9274f9b99784d46441d54a57d1c3765376b34affda1115a4a4397f59d404953a35a91757464d3049"
     L"9cbe8bcceedfc67778b3dae118df00e6d69c8ce7b6fce09eac1a6874a3637e0386ff09efb3dfe9bf63",
     L"SHA256:mKAaqeliykFilk7Vz9zMhsXZ1f/DbCH+WMa08UFvX6E"},
    {L"dss",
     L"0xcfc69f26de17bb2b456bf0d14b188eac5d075b9cfa0347ba09663d51e21c2dbf1396f6d52edf70d4e19c33e1c43beb6d5fae91a611f"
     L"a02ccfd12bf95619bb84686659a7bf0de6581298cf81f408cdfa04860200335c4e96fe80cc0cab525a39943d723c54d08e4de0aedc04e"
     L"8e59400e263884b9b016af5c6b7fc4f60eaeb381,0xbdd40aeda8d61fce91db3090912bb682642fe527,0x155e2866525a66a2ec94c44a"
     L"427ad9890595ec1b813e26a9323ad007cdcb680e2ad5ffef4dc848129dc0f47c551356d2dad489aa6fba5d2ee1629bd645bec5fd1de2b1"
     L"ceb563c40b25b9dde219a65e7c7e6d2fad5afe8928b7708620363045a82bead7bce4e37ed3e49a3245e76d25bf862f90e9fa676205d10c"
     L"72d744c0b5cc,0x9608f26a65799cea33546e4bfaf78cff8044737f132ac450a9cbd9612ee794cc8a26bcf6ccf7b802b1936f128ebec64"
     L"14e629ab527a9babf3eddcdba62b3fa5e46661b66d2a908a781712703f6906740aa0d2bd5b8926be608784c651141b94a6e609b1e9d3ba"
     L"b953795e625227a4f760d6505344d4c9771400d1151424bf22c",
     L"SHA256:nTF9QjJQQ9P5iMmjvLqKtSwGVE9szarqn2grd+6b2TI"},
};

TEST(HostKeys, FingerprintsOfCachedKeysAreThoseSshKeygenPrints)
{
    for (const CachedKey& key : Fixtures) {
        HostKeyDigest digest{};
        ASSERT_TRUE(CachedHostKeyDigest(key.type, key.value, digest)) << key.type;
        EXPECT_EQ(FingerprintText(digest), key.fingerprint) << key.type;
    }
}

TEST(HostKeys, UnreadableCacheValues)
{
    const CachedKey bad[] = {
        {L"ssh-ed25519", L"0x12", nullptr},
        {L"ssh-ed25519", L"0x12,0xzz", nullptr},
        {L"ssh-ed25519", L"12,34", nullptr},
        // y wider than the point.
        {L"ssh-ed25519",
         L"0x1,0x1"
         L"0000000000000000000000000000000000000000000000000000000000000000",
         nullptr},
        {L"ecdsa-sha2-nistp256", L"nistp384,0x1,0x2", nullptr},
        {L"ecdsa-sha2-nistp999", L"nistp999,0x1,0x2", nullptr},
        {L"rsa2", L"0x10001", nullptr},
        {L"dss", L"0x1,0x2,0x3", nullptr},
        {L"rsa", L"0x10001,0x1234", nullptr}, // PuTTY's oldest form
        {L"", L"", nullptr},
    };
    for (const CachedKey& key : bad) {
        HostKeyDigest digest{};
        EXPECT_FALSE(CachedHostKeyDigest(key.type, key.value, digest)) << key.type << L" " << key.value;
    }
}

TEST(HostKeys, FingerprintTexts)
{
    HostKeyDigest digest{};
    ASSERT_TRUE(ParseFingerprint(L"SHA256:MMt2CrLGVEpRmHzYB1jQjYQb7Mzy6ryiDdcUTkouwHk", digest));
    EXPECT_EQ(FingerprintText(digest), L"SHA256:MMt2CrLGVEpRmHzYB1jQjYQb7Mzy6ryiDdcUTkouwHk");
    HostKeyDigest again{};
    ASSERT_TRUE(ParseFingerprint(L"  sha256:MMt2CrLGVEpRmHzYB1jQjYQb7Mzy6ryiDdcUTkouwHk= ", again));
    EXPECT_EQ(digest, again);
    for (const wchar_t* text : {L"MMt2CrLGVEpRmHzYB1jQjYQb7Mzy6ryiDdcUTkouwHk", L"SHA256:MMt2CrLGVEpRmHz",
                                L"SHA256:MMt2CrLGVEpRmHzYB1jQjYQb7Mzy6ryiDdcUTkouwHl",
                                L"SHA256:MMt2CrLGVEpRmHzYB1jQjY"
                                L"Qb7Mzy6ryiDdcUTkouwH!",
                                L"MD5:3a:4b", L""})
        EXPECT_FALSE(ParseFingerprint(text, again)) << text;
    HostKeyDigest hex{};
    ASSERT_TRUE(ParseHexDigest("30cb760ab2c6544a51987cd80758d08d841becccf2eabca20dd7144e4a2ec079", hex));
    EXPECT_EQ(hex, digest);
    EXPECT_FALSE(ParseHexDigest("30cb760ab2c6544a51987cd80758d08d841becccf2eabca20dd7144e4a2ec07", hex));
    EXPECT_FALSE(ParseHexDigest("x0cb760ab2c6544a51987cd80758d08d841becccf2eabca20dd7144e4a2ec079", hex));
    EXPECT_EQ(HostKeyTypeName(L"rsa2"), L"ssh-rsa");
    EXPECT_EQ(HostKeyTypeName(L"dss"), L"ssh-dss");
    EXPECT_EQ(HostKeyTypeName(L"ssh-ed25519"), L"ssh-ed25519");
}

TEST(HostKeys, ValueNamesEscapeAsPuttyDoes)
{
    EXPECT_EQ(HostKeyValueName(L"ssh-ed25519", 22, L"ssh.example.net"), L"ssh-ed25519@22:ssh.example.net");
    EXPECT_EQ(HostKeyValueName(L"rsa2", 443, L".a b\\c*d?e%f\x7f\xe9"), L"rsa2@443:%2Ea%20b%5Cc%2Ad%3Fe%25f%7F%E9");
    EXPECT_EQ(HostKeyValueName(L"dss", 1, L"::1"), L"dss@1:::1");
}

// The registry of the test prefix: keys of several hosts and types, and
// only those of the host and port asked for come back.
TEST(HostKeys, StoredKeysOfOneHostAndPort)
{
    const wchar_t cachePath[] = L"Software\\SimonTatham\\PuTTY\\SshHostKeys";
    UniqueRegistryKey cache;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_CURRENT_USER, cachePath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, cache.put(), nullptr),
        ERROR_SUCCESS);
    struct Value {
        const wchar_t* name;
        const wchar_t* data;
    } values[] = {
        {L"ssh-ed25519@2222:Keys.Example", Fixtures[0].value},       {L"rsa2@2222:keys.example", Fixtures[4].value},
        {L"ecdsa-sha2-nistp256@2222:keys.example", L"nistp256,0x1"}, // damaged
        {L"ssh-ed25519@22:keys.example", Fixtures[0].value},         // another port
        {L"ssh-ed25519@2222:other.keys.example", Fixtures[0].value}, // another host
        {L"ssh-ed25519@2222:%2Ekeys.example", Fixtures[0].value},    // another host
    };
    for (const Value& v : values)
        RegSetValueExW(cache.get(), v.name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.data),
                       static_cast<DWORD>((wcslen(v.data) + 1) * sizeof(wchar_t)));
    std::vector<StoredHostKey> keys = StoredHostKeys(L"keys.example", 2222);
    for (const Value& v : values)
        RegDeleteValueW(cache.get(), v.name);
    ASSERT_EQ(keys.size(), 3u);
    std::map<std::wstring, StoredHostKey> byType;
    for (const StoredHostKey& key : keys)
        byType[key.type] = key;
    ASSERT_EQ(byType.size(), 3u);
    EXPECT_TRUE(byType[L"ssh-ed25519"].readable);
    EXPECT_EQ(FingerprintText(byType[L"ssh-ed25519"].digest), Fixtures[0].fingerprint);
    EXPECT_TRUE(byType[L"rsa2"].readable);
    EXPECT_EQ(FingerprintText(byType[L"rsa2"].digest), Fixtures[4].fingerprint);
    EXPECT_FALSE(byType[L"ecdsa-sha2-nistp256"].readable);
    EXPECT_FALSE(HostKeyStored(L"keys.example", 2222));
    EXPECT_FALSE(HostKeyStored(L"nothing.example", 22));
}

} // namespace
