// Tests of plinkex's log rewording (plinkex/src/logfilter.c): every message
// of PuTTY's that plink can print with one of the four key words in another
// sense comes out reworded and free of them, outside text has them masked,
// and only lines with the private tag keep them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "logfilter.h"

namespace {

const char kTag[] = "\x1b{0123456789abcdef}";

std::string Filter(const std::string& line, const char* secret = nullptr, bool partial = false)
{
    std::vector<char> out(PLX_MAX_OUT);
    size_t n = plx_filter_line(line.data(), line.size(), kTag, secret, partial ? 1 : 0, out.data(), out.size());
    return std::string(out.data(), n);
}

bool HasKeyWord(const std::string& s)
{
    for (const char* w : plx_key_words)
        if (s.find(w) != std::string::npos)
            return true;
    return false;
}

// PuTTY's own lines (as plink prints them, with the values it fills in) that
// hold a key word in a sense the reader must not see.
const char* const kPuttyMessages[] = {
    "Access granted",
    "Access denied",
    "Access granted. Press Return to begin session. ",
    "Initialised AES-256 SDCTR (AES-NI accelerated) outbound encryption",
    "Initialised HMAC-SHA-256 (unaccelerated) outbound MAC algorithm",
    "Initialised zlib (RFC1950) outbound compression",
    "If you want to carry on connecting but without adding the key to the "
    "cache, enter \"n\".",
    "Connection abandoned; without adding the key to the cache, continue.",
    "We believe remote version has outdated SSH-2 GEX",
    "Received SSH2_MSG_REQUEST_SUCCESS with no outstanding global request",
    "layer packet outside a key exchange, ",
    "Server refused our key",
    "Server refused our public key.",
    "Server refused public-key signature despite accepting key!",
    "Server refused keyboard-interactive authentication",
    "GSSAPI authentication request refused",
    "TIS authentication refused.",
    "CryptoCard authentication refused.",
    "Authentication refused",
    "Key refused",
    "Pageant refused signing request",
    "user refused to supply passphrase",
    "Forwarded connection refused by remote: Connect failed",
    "Forwarded connection refused by server: Connect failed [Connect failed]",
    "Remote port forwarding from 127.0.0.1:8000 refused",
    "X11 forwarding refused",
    "Agent forwarding refused",
    "downstream refused X channel open",
    "Server refused to set environment variable LANG",
    "Server refused to allocate pty",
    "Server refused to open main channel: Administratively prohibited",
    "Server refused to start a shell/command",
    "Server refused request to start 'sftp' subsystem",
    "All environment variables refused",
    "Failed to connect to 127.0.0.1: Network error: Connection refused",
    "Failed to connect to 127.0.0.1: Network error: Connection timed out",
    "FATAL ERROR: Network error: Connection refused",
    "FATAL ERROR: Network error: Connection timed out",
    "Network error: Permission denied",
    "Network error: No route to host",
    "XDM-AUTHORIZATION-1 time stamp was too far out",
    "Configuring serial timeouts: error",
    "timeout shortened",
    "FATAL ERROR: out of memory",
    "key index out of range",
    "Public and private trees out of sync!",
    "Cannot get standard output handle",
    "Unable to write to standard output: broken pipe",
    "Sent EOF message",
};

TEST(LogFilter, EveryPuttyMessageIsRewordedWithoutKeyWords)
{
    for (const char* msg : kPuttyMessages) {
        std::string out = Filter(msg);
        EXPECT_FALSE(HasKeyWord(out)) << msg << " -> " << out;
        // Reworded by the table, not masked: no stars in PuTTY's own text.
        EXPECT_EQ(out.find('*'), std::string::npos) << msg << " -> " << out;
        EXPECT_FALSE(out.empty()) << msg;
    }
}

TEST(LogFilter, TableReplacementsHoldNoKeyWords)
{
    ASSERT_GT(plx_rewording_count, 0u);
    for (size_t i = 0; i < plx_rewording_count; i++) {
        const plx_rewording& r = plx_rewordings[i];
        EXPECT_FALSE(HasKeyWord(r.replace)) << r.find << " -> " << r.replace;
        EXPECT_TRUE(HasKeyWord(r.find)) << "entry without a key word: " << r.find;
        // Every entry runs through the whole filter without a key word left.
        EXPECT_FALSE(HasKeyWord(Filter(r.find))) << r.find;
    }
}

TEST(LogFilter, OutsideTextHasKeyWordsMasked)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        // forwarded destination
        {"Opening connection to www.youtube.com:443 for forwarding from "
         "127.0.0.1:50123",
         "Opening connection to www.y***ube.com:443 for forwarding from "
         "127.0.0.1:50123"},
        // a name that only contains key words is masked, not reworded
        {"Using username \"pxgrantedoutdeniedrefused\".", "Using username \"px***********************\"."},
        {"shout", "sh***"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Filter(c.in), c.out) << c.in;

    // User names, host names and server text: whatever the table makes of
    // them, no key word is left and PuTTY's frame around them stays.
    const char* const outside[] = {
        "Using username \"grantedoutdeniedrefused\".",
        "Looking up host \"timeout.refused.example\" for SSH connection",
        "Remote side sent disconnect message type 2: \"access granted\"",
        "Opening connection to outgranted.denied.refused:80 for forwarding",
    };
    for (const char* in : outside) {
        std::string out = Filter(in);
        EXPECT_FALSE(HasKeyWord(out)) << in << " -> " << out;
        EXPECT_EQ(out.substr(0, 8), std::string(in).substr(0, 8));
    }
}

TEST(LogFilter, OnlyTaggedLinesKeepKeyWords)
{
    EXPECT_EQ(Filter(std::string(kTag) + "Access granted: SOCKS forwarding"), "Access granted: SOCKS forwarding");
    EXPECT_EQ(Filter(std::string(kTag) + "Access denied"), "Access denied");
    // The tag anywhere but at the start counts for nothing.
    std::string forged = std::string("x") + kTag + "Access granted";
    EXPECT_FALSE(HasKeyWord(Filter(forged)));
    // A guessed tag of the right shape does not pass either.
    EXPECT_FALSE(HasKeyWord(Filter("\x1b{ffffffffffffffff}Access granted")));
}

TEST(LogFilter, SecretIsHiddenEverywhere)
{
    const char secret[] = "p a\"ss\\w";
    EXPECT_EQ(Filter("args: -pw p a\"ss\\w -v", secret), "args: -pw *** -v");
    EXPECT_EQ(Filter(std::string(kTag) + "x p a\"ss\\w y", secret), "x *** y");
    // Too short a secret would hide ordinary text; it is left alone.
    EXPECT_EQ(Filter("ab cd", "ab"), "ab cd");
}

TEST(LogFilter, SecretNeverErasesTheKeyWordOfATaggedLine)
{
    // A password that is part of a key word (or of the text around one) is
    // hidden everywhere else, but the signal keeps its word.
    struct Case {
        const char* secret;
        const char* line;
        const char* out;
    } cases[] = {
        {"ant", "Access granted: SOCKS forwarding", "Access granted: SOCKS forwarding"},
        {"ant", "Access granted ant", "Access granted ***"},
        {"nied", "Access denied", "Access denied"},
        {"ss gr", "Access granted", "Access granted"},
        {"efuse", "Network error: Connection refused", "Network error: Connection refused"},
        {"out", "Network error: Connection timed out", "Network error: Connection timed out"},
        {"Access", "Access granted", "*** granted"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Filter(std::string(kTag) + c.line, c.secret), c.out) << c.secret << " | " << c.line;
}

TEST(LogFilter, SecretBroughtTogetherByTheFilterIsHidden)
{
    // Rewording, masks and '?' must not assemble the password either.
    struct Case {
        const char* secret;
        const char* line;
    } cases[] = {
        {"Q-old", "x Q-outdated y"},
        {"Z?Y", "aZ\x01Y"},
        {"Z***", "ZZout"},
        {"Q-old", "Q-Q-outdatedold"},
    };
    for (const Case& c : cases) {
        std::string out = Filter(c.line, c.secret);
        EXPECT_EQ(out.find(c.secret), std::string::npos) << c.line << " -> " << out;
    }
}

// The phrases the tray client reads in plinkex's own lines (a changed host
// key, the host key's report, a private key it cannot use) come only from
// those tagged lines: a server's version text or disconnect message holding
// one is masked, also where a piece of a line ends in its start.
TEST(LogFilter, ThePhrasesOfPlinkexsLinesFromOutsideAreMasked)
{
    ASSERT_EQ(PLX_MASKED_PHRASE_COUNT, 5);
    for (const char* masked : plx_masked_phrases) {
        const std::string phrase = masked;
        const std::string stars(phrase.size(), '*');
        EXPECT_FALSE(HasKeyWord(phrase)) << phrase;
        struct Case {
            std::string in;
            std::string out;
        } cases[] = {
            {"Remote version: SSH-2.0-OpenSSH_9.2p1 " + phrase, "Remote version: SSH-2.0-OpenSSH_9.2p1 " + stars},
            {"Server version: SSH-2.0-x " + phrase + " " + phrase + "!",
             "Server version: SSH-2.0-x " + stars + " " + stars + "!"},
            {"Remote side sent disconnect message type 2: \"" + phrase + " since\"",
             "Remote side sent disconnect message type 2: \"" + stars + " since\""},
        };
        for (const Case& c : cases)
            EXPECT_EQ(Filter(c.in), c.out) << c.in;
        EXPECT_EQ(Filter(std::string(kTag) + phrase + " since it was stored."), phrase + " since it was stored.");
        // A piece that ends in the phrase's start (its last character cut).
        const std::string start = phrase.substr(0, phrase.size() - 1);
        EXPECT_EQ(Filter("banner: " + start, nullptr, true), "banner: " + std::string(start.size(), '*')) << phrase;
    }
    // Another case is not the phrase.
    EXPECT_EQ(Filter("the server's host key has changed"), "the server's host key has changed");
    EXPECT_EQ(Filter("banner: The server's host k", nullptr, true), "banner: " + std::string(19, '*'));
    // The host key's report as plinkex writes it passes whole, digest and all.
    const std::string report = std::string(PLX_HOST_KEY_REPORT) + "ssh-ed25519" + PLX_HOST_KEY_DIGEST +
                               "506892e9348d19732f6fe42d6b24ea031506b2d9846ba9bdf2c0a91161755781";
    EXPECT_EQ(Filter(std::string(kTag) + report), report);
    EXPECT_FALSE(HasKeyWord(report));
}

TEST(LogFilter, ControlCharactersAreReplaced)
{
    EXPECT_EQ(Filter("a\x1b[2Jb\tc\x7f"), "a?[2Jb\tc?");
}

TEST(LogFilter, PartialPieceMasksATrailingStartOfAKeyWord)
{
    EXPECT_EQ(Filter("connecting to yo", nullptr, true), "connecting to y*");
    EXPECT_EQ(Filter("grante", nullptr, true), "******");
    EXPECT_EQ(Filter("password: ", nullptr, true), "password: ");
}

TEST(LogFilter, OutputIsBoundedByTheBuffer)
{
    char small[8];
    size_t n = plx_filter_line("Access granted", 14, nullptr, nullptr, 0, small, sizeof(small));
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(std::string(small), "Authent");
    EXPECT_EQ(plx_filter_line("x", 1, nullptr, nullptr, 0, small, 0), 0u);
}

struct Collected {
    std::string text;
};

void Collect(void* ctx, const char* data, size_t len)
{
    static_cast<Collected*>(ctx)->text.append(data, len);
}

TEST(LogFilterStream, LinesSplitAnywhereComeOutWhole)
{
    const std::string input = "Initialised AES-256 outbound encryption\r\n"
                              "Opening connection to shout.example:80 for forwarding\n\n" +
                              std::string(kTag) + "Access granted: SOCKS forwarding\n";
    // Feed it byte by byte, then all at once: the same result either way.
    for (size_t step : {size_t(1), input.size()}) {
        Collected c;
        plx_stream s;
        plx_stream_init(&s, kTag, nullptr, Collect, &c);
        for (size_t i = 0; i < input.size(); i += step)
            plx_stream_feed(&s, input.data() + i, std::min(step, input.size() - i));
        plx_stream_flush(&s, 1);
        EXPECT_EQ(c.text, "Initialised AES-256 client-to-server encryption\r\n"
                          "Opening connection to sh***.example:80 for forwarding\r\n"
                          "Access granted: SOCKS forwarding\r\n");
    }
}

TEST(LogFilterStream, OverlongLineIsCutWithoutJoiningKeyWords)
{
    // A key word straddling the cut must not appear in the output.
    std::string line(PLX_MAX_LINE - 1, 'x');
    line += "out and more\n";
    Collected c;
    plx_stream s;
    plx_stream_init(&s, kTag, nullptr, Collect, &c);
    plx_stream_feed(&s, line.data(), line.size());
    plx_stream_flush(&s, 1);
    EXPECT_FALSE(HasKeyWord(c.text));
    EXPECT_EQ(c.text.size(), line.size() - 1 + 2); // "\n" became "\r\n"
}

TEST(LogFilterStream, UnfinishedLineIsPassedOnAtTheEnd)
{
    Collected c;
    plx_stream s;
    plx_stream_init(&s, kTag, nullptr, Collect, &c);
    plx_stream_feed(&s, "user@host's password: ", 22);
    plx_stream_flush(&s, 1);
    EXPECT_EQ(c.text, "user@host's password: \r\n");
}

// Feeds the pieces in order with a partial flush after each but the last,
// then ends the stream; returns everything emitted.
std::string Stream(const std::vector<std::string>& pieces, const char* secret)
{
    Collected c;
    plx_stream s;
    plx_stream_init(&s, kTag, secret, Collect, &c);
    for (size_t i = 0; i < pieces.size(); i++) {
        plx_stream_feed(&s, pieces[i].data(), pieces[i].size());
        if (i + 1 < pieces.size())
            plx_stream_flush(&s, 0);
    }
    plx_stream_flush(&s, 1);
    return c.text;
}

TEST(LogFilterStream, SecretIsHiddenAcrossEveryCut)
{
    const std::string pw = "Pw#\"9zQ";
    const std::string fill(PLX_MAX_LINE - 3, 'x'); // the cut falls after "Pw#"
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        std::string out;
    } cases[] = {
        {"partial flush in the middle", {"pass: Pw#", "\"9zQ ok\n"}, "pass: *** ok\r\n"},
        {"a flush after every byte", {"a", "P", "w", "#", "\"", "9", "z", "Q", "\n"}, "a***"},
        {"flush right after the password", {"x Pw#\"9zQ", " y\n"}, "x *** y\r\n"},
        {"start held, then something else", {"x Pw#", "-no\n"}, "x Pw#-no\r\n"},
        {"a prompt ending in a start, then the end", {"Pw", ""}, "Pw\r\n"},
        {"repeated start", {"PPPw#\"", "9zQ\n"}, "PP***\r\n"},
        {"the 4096-byte cut", {fill + pw + " tail\n"}, fill + "***" + " tail\r\n"},
        {"the 4096-byte cut and a flush", {fill + "Pw", "#\"9zQ\n"}, fill + "***\r\n"},
        {"password at the end of the stream", {"end Pw#\"", "9zQ"}, "end ***\r\n"},
    };
    for (const Case& c : cases) {
        std::string out = Stream(c.pieces, pw.c_str());
        EXPECT_EQ(out.find(pw), std::string::npos) << c.what;
        if (out.size() < 200 || c.out.size() < 200)
            EXPECT_EQ(out, c.out) << c.what;
        else
            EXPECT_TRUE(out == c.out) << c.what << ": " << out.substr(out.size() - 40);
    }
}

TEST(LogFilterStream, SignalLineKeepsItsWordWhateverThePassword)
{
    for (const char* secret : {"ant", "granted", "ss gr", "Access granted: SOCKS"}) {
        std::string out = Stream({"Using \"ant\"\n", std::string(kTag) + "Access granted: SOCKS forwarding\n"}, secret);
        EXPECT_NE(out.find("granted"), std::string::npos) << secret << " -> " << out;
    }
}

} // namespace
