/*
 * Checks the hand-written SHA-256 and HMAC-SHA-256 against fixed known digests and, for many input
 * lengths, against OpenSSL's HMAC. Every comparison goes through the hex helper, so a mismatch
 * prints as two readable hex strings.
 */
#include "platform/sha256.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

namespace platform {
namespace {

// Turns each byte into two lowercase digits, high nibble first: 0xa5 gives "a5", so a 32-byte
// digest gives 64 characters.
std::string hex(const Sha256Digest& digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

TEST(Sha256Test, KnownDigests) {
  struct Case {
    const char* name;
    std::string data;
    const char* digest;
  };
  // The 56-byte input cannot fit its padding and length in one 64-byte block, so it needs a second
  // block; the million-byte input runs through many blocks.
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(sha256(c.data)), c.digest);
  }
}

// RFC 4231 test cases 1, 2 and 6 (a key longer than a block).
TEST(Sha256Test, HmacKnownAnswers) {
  EXPECT_EQ(hex(hmacSha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex(hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hex(hmacSha256(std::string(131, '\xaa'),
                           "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// Every length around the padding edges, against the system's crypto
// library.
TEST(Sha256Test, HmacMatchesTheCryptoLibraryAtEveryPaddingEdge) {
  const std::string key = "a key of some length";
  // Lengths 0 to 200 cross each point where the padding spills into an extra block, such as 55 to
  // 56 and 119 to 120.
  for (size_t length = 0; length <= 200; ++length) {
    std::string data(length, '\0');
    // The bytes wrap modulo 256 and vary, so a dropped or swapped byte shows up: i = 40 gives 283,
    // which wraps to 27.
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<char>(i * 7 + 3);
    Sha256Digest expected{};
    unsigned int size = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), expected.data(), &size);
    // ASSERT ends the loop at the first failing length, after checking that OpenSSL wrote all 32
    // bytes.
    ASSERT_EQ(size, expected.size());
    ASSERT_EQ(hex(hmacSha256(key, data)), hex(expected)) << "length " << length;
  }
}

}  // namespace
}  // namespace platform
