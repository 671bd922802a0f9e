// hotkey_test.cpp: the hotkey text of the settings file, as a table of texts,
// and the setting read through the real profile functions (missing, empty,
// unparseable).
#include "hotkey.h"

#include "settings.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Runs hotkey texts through ParseHotkey and, where one is accepted, back through FormatHotkey,
// then reads such texts from a config.ini by way of ReadHotkeySetting. A row of the table holds
// the input, the expected result with its modifiers and key, and the normal form to be printed.
// The setting test points DataDirectory at a temporary directory first, since config.ini is looked
// for there.
struct HotkeyCase {
    const wchar_t* text;
    HotkeyParse result;
    UINT modifiers;
    UINT key;
    const wchar_t* shown; // FormatHotkey's text, when Ok
};

// An accepted text has Ctrl, Alt or Win plus exactly one key, in any letter case and with blanks
// allowed around the parts. Modifiers may come in another order, but the printed order is fixed: "
// Alt + Ctrl + p " comes back as "Ctrl+Alt+P". A modifier named twice, an empty part beside a plus
// sign, or a function key outside F1 to F24 or with a leading zero makes the whole text Invalid.
TEST(Hotkey, TableOfTexts)
{
    const HotkeyCase cases[] = {
        {L"Ctrl+Alt+P", HotkeyParse::Ok, MOD_CONTROL | MOD_ALT, 'P', L"Ctrl+Alt+P"},
        {L"ctrl+alt+p", HotkeyParse::Ok, MOD_CONTROL | MOD_ALT, 'P', L"Ctrl+Alt+P"},
        {L" Alt + Ctrl + p ", HotkeyParse::Ok, MOD_CONTROL | MOD_ALT, 'P', L"Ctrl+Alt+P"},
        {L"Control+Shift+F12", HotkeyParse::Ok, MOD_CONTROL | MOD_SHIFT, VK_F12, L"Ctrl+Shift+F12"},
        {L"Win+F1", HotkeyParse::Ok, MOD_WIN, VK_F1, L"Win+F1"},
        {L"Alt+F24", HotkeyParse::Ok, MOD_ALT, VK_F24, L"Alt+F24"},
        {L"Ctrl+9", HotkeyParse::Ok, MOD_CONTROL, '9', L"Ctrl+9"},
        {L"Ctrl+Alt+Space", HotkeyParse::Ok, MOD_CONTROL | MOD_ALT, VK_SPACE, L"Ctrl+Alt+Space"},
        {L"Ctrl+pagedown", HotkeyParse::Ok, MOD_CONTROL, VK_NEXT, L"Ctrl+PageDown"},
        {L"", HotkeyParse::None, 0, 0, nullptr},
        {L"   ", HotkeyParse::None, 0, 0, nullptr},
        {L"P", HotkeyParse::Invalid, 0, 0, nullptr},        // no modifier: every P of every program
        {L"Shift+P", HotkeyParse::Invalid, 0, 0, nullptr},  // Shift alone: every capital P
        {L"Ctrl+Alt", HotkeyParse::Invalid, 0, 0, nullptr}, // no key
        {L"Ctrl+Ctrl+P", HotkeyParse::Invalid, 0, 0, nullptr},
        {L"Ctrl++P", HotkeyParse::Invalid, 0, 0, nullptr},
        {L"Ctrl+P+", HotkeyParse::Invalid, 0, 0, nullptr},
        {L"+P", HotkeyParse::Invalid, 0, 0, nullptr},
        {L"Ctrl+P+Q", HotkeyParse::Invalid, 0, 0, nullptr},
        {L"Ctrl+F0", HotkeyParse::Invalid, 0, 0, nullptr},
        {L"Ctrl+F25", HotkeyParse::Invalid, 0, 0, nullptr},
        {L"Ctrl+F01", HotkeyParse::Invalid, 0, 0, nullptr},
        {L"Ctrl+Alt+PP", HotkeyParse::Invalid, 0, 0, nullptr},
        {L"Ctrl+Alt+\x00e9", HotkeyParse::Invalid, 0, 0, nullptr},
        {L"Strg+Alt+P", HotkeyParse::Invalid, 0, 0, nullptr},
        {L"Ctrl Alt P", HotkeyParse::Invalid, 0, 0, nullptr},
        {L"Ctrl+Alt+P;rm", HotkeyParse::Invalid, 0, 0, nullptr},
    };
    for (const HotkeyCase& c : cases) {
        Hotkey hotkey;
        // A start value that no row expects shows that ParseHotkey sets the modifiers itself: None
        // and Invalid must leave 0, not 77.
        hotkey.modifiers = 77;
        HotkeyParse result = ParseHotkey(c.text, hotkey);
        EXPECT_EQ(result, c.result) << "\"" << testing::PrintToString(std::wstring(c.text)) << "\"";
        EXPECT_EQ(hotkey.modifiers, c.modifiers) << testing::PrintToString(std::wstring(c.text));
        EXPECT_EQ(hotkey.key, c.key) << testing::PrintToString(std::wstring(c.text));
        if (c.shown) {
            wchar_t shown[HotkeyTextCapacity];
            ASSERT_TRUE(FormatHotkey(hotkey, shown, HotkeyTextCapacity));
            EXPECT_STREQ(shown, c.shown);
        }
    }
    EXPECT_EQ(ParseHotkey(nullptr, *std::make_unique<Hotkey>()), HotkeyParse::None);
}

TEST(Hotkey, FormatRefusesWhatDoesNotFit)
{
    Hotkey hotkey{MOD_CONTROL | MOD_ALT, 'P'};
    wchar_t text[10];
    EXPECT_FALSE(FormatHotkey(hotkey, text, 10)); // "Ctrl+Alt+P" needs 11
    EXPECT_TRUE(FormatHotkey(hotkey, text, 11));
    EXPECT_FALSE(FormatHotkey(Hotkey{MOD_ALT, 0x07}, text, 10)) << "a key without a name";
}

class HotkeySetting : public ::testing::Test {
protected:
    void SetUp() override { wcscpy(DataDirectory, dir.path().c_str()); }
    // ASSERT_TRUE returns from the function it stands in, which must therefore be void. After a
    // failed write it leaves only Write: the failure is recorded, but the test body goes on.
    void Write(const std::string& text) { ASSERT_TRUE(WriteBytes(dir / L"config.ini", text)); }
    TempDir dir;
};

TEST_F(HotkeySetting, MissingIsTheDefaultEmptyIsNoneBadIsInvalid)
{
    Hotkey hotkey;
    wchar_t text[HotkeyTextCapacity];
    Write("[setting]\r\nuser=a\r\n");
    EXPECT_EQ(ReadHotkeySetting(hotkey, text), HotkeyParse::Ok);
    EXPECT_STREQ(text, L"Ctrl+Alt+P");
    EXPECT_EQ(hotkey.modifiers, static_cast<UINT>(MOD_CONTROL | MOD_ALT));
    EXPECT_EQ(hotkey.key, static_cast<UINT>('P'));

    // An empty value is a choice of no hotkey, unlike the missing key above, which yields
    // Ctrl+Alt+P.
    Write("[setting]\r\nhotkey=\r\n");
    EXPECT_EQ(ReadHotkeySetting(hotkey, text), HotkeyParse::None);

    Write("[setting]\r\nhotkey=Win+Shift+F5\r\n");
    EXPECT_EQ(ReadHotkeySetting(hotkey, text), HotkeyParse::Ok);
    EXPECT_EQ(hotkey.modifiers, static_cast<UINT>(MOD_WIN | MOD_SHIFT));

    Write("[setting]\r\nhotkey=Ctrl+Alt+Banana\r\n");
    EXPECT_EQ(ReadHotkeySetting(hotkey, text), HotkeyParse::Invalid);
    EXPECT_STREQ(text, L"Ctrl+Alt+Banana") << "the text read, for the log";
    // The last accepted text left the key F5 in this same object, so 0 shows that a bad text
    // clears it.
    EXPECT_EQ(hotkey.key, 0u);
}

} // namespace
