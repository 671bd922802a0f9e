// wipe_test.cpp: no block of memory is given back with the password in the
// clear in it. This program replaces the global operator new and delete: each
// block carries its size in front, and every block released is searched for
// the password (as ISO 8859-1 bytes and as UTF-16) before it goes back to the
// heap. The cipher's strings, the settings dialog's and the launcher's copies
// all come from operator new; the blocks Crypto++ keeps for its own buffers
// are cleared by Crypto++ itself.
#include "cipher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// 31 characters: the longest password the dialog keeps, too long for a
// string's inline buffer, so every copy is a block of its own.
const char Secret[] = "Wipe-Me-31-chars-long-pw-xyz01!";
const wchar_t SecretWide[] = L"Wipe-Me-31-chars-long-pw-xyz01!";
static_assert(sizeof Secret - 1 == PasswordMaxLength, "the longest password");

std::atomic<bool> Watching{false};
std::atomic<int> BlocksWithSecret{0};
std::atomic<int> BlocksReleased{0};

struct alignas(16) Header {
    size_t size;
};

bool Holds(const unsigned char* data, size_t size, const void* needle, size_t length)
{
    for (size_t i = 0; i + length <= size; ++i)
        if (memcmp(data + i, needle, length) == 0)
            return true;
    return false;
}

void Look(const unsigned char* data, size_t size)
{
    if (!Watching.load())
        return;
    BlocksReleased.fetch_add(1);
    if (Holds(data, size, Secret, sizeof Secret - 1) ||
        Holds(data, size, SecretWide, (sizeof SecretWide / sizeof(wchar_t) - 1) * sizeof(wchar_t)))
        BlocksWithSecret.fetch_add(1);
}

} // namespace

void* operator new(size_t size)
{
    Header* block = static_cast<Header*>(malloc(sizeof(Header) + (size ? size : 1)));
    if (block == nullptr)
        throw std::bad_alloc();
    block->size = size;
    return block + 1;
}

void operator delete(void* p) noexcept
{
    if (p == nullptr)
        return;
    Header* block = static_cast<Header*>(p) - 1;
    Look(static_cast<const unsigned char*>(p), block->size);
    free(block);
}

void* operator new[](size_t size)
{
    return operator new(size);
}
void operator delete[](void* p) noexcept
{
    operator delete(p);
}
void operator delete(void* p, size_t) noexcept
{
    operator delete(p);
}
void operator delete[](void* p, size_t) noexcept
{
    operator delete(p);
}

namespace {

// Counts the released blocks that held the password while the step runs.
template <class Step>
int SecretBlocksReleasedBy(Step step)
{
    BlocksWithSecret = 0;
    BlocksReleased = 0;
    Watching = true;
    step();
    Watching = false;
    printf("%d blocks released, %d of them with the password in the clear\n", BlocksReleased.load(),
           BlocksWithSecret.load());
    return BlocksWithSecret.load();
}

TEST(Wipe, TheLookingWorks)
{
    // Without wiping, a released copy is seen: the check itself is sound.
    EXPECT_GT(SecretBlocksReleasedBy([] { std::string copy(Secret); }), 0);
    EXPECT_EQ(SecretBlocksReleasedBy([] { SecretString copy(Secret); }), 0);
    EXPECT_EQ(SecretBlocksReleasedBy([] {
                  SecretString grown;
                  for (const char* p = Secret; *p; ++p)
                      grown.push_back(*p);
                  SecretString moved = std::move(grown);
              }),
              0);
}

TEST(Wipe, ThePasswordIsClearedFromEveryReleasedBlock)
{
    wchar_t stored[256];
    ASSERT_EQ(PasswordResult::Ok, EncryptPassword(SecretWide, stored, 256));
    std::string storedBytes;
    ASSERT_TRUE(WideToLatin1(stored, storedBytes));

    EXPECT_EQ(SecretBlocksReleasedBy([] {
                  wchar_t text[256];
                  EXPECT_EQ(PasswordResult::Ok, EncryptPassword(SecretWide, text, 256));
              }),
              0)
        << "encrypting";
    EXPECT_EQ(SecretBlocksReleasedBy([&] {
                  wchar_t password[256];
                  EXPECT_EQ(PasswordResult::Ok, DecryptPassword(stored, password, 256));
                  EXPECT_STREQ(password, SecretWide);
                  WipeBytes(password, sizeof password);
              }),
              0)
        << "decrypting";
    EXPECT_EQ(SecretBlocksReleasedBy([&] {
                  std::optional<SecretString> plain = DecryptString(storedBytes.c_str(), "wrong passphrase");
                  EXPECT_FALSE(plain.has_value());
              }),
              0)
        << "a passphrase that does not fit";
}

} // namespace
