/*
 * Checks the password cipher against fixed vectors and their read-back, the independence of blocks
 * and the length of the Base64, the loss of characters outside Latin-1, and what a zero key,
 * partial blocks, empty input and text that is not Base64 give.
 */
#include "desktop/common/password_cipher.h"

#include <gtest/gtest.h>

namespace {

// The same key string as SettingsKey's default, so the vectors also hold for the stored values.
PasswordCipher keyed(const char* key = "GZRW_v3") {
  PasswordCipher cipher;
  cipher.setKey(QString::fromLatin1(key));
  return cipher;
}

// Vectors made independently with the openssl command line:
// AES-256-ECB, no padding, zero-filled blocks, key SHA-256("GZRW_v3").
TEST(PasswordCipher, StoredFormsMatchIndependentVectorsAndReadBack) {
  // Each password should give its stored text, and that text should read back to the password. The
  // empty password gives no blocks and so an empty text, which decodes to nothing and reads back
  // empty.
  struct Case {
    const char* password;
    const char* stored;
  } cases[] = {
      {"secret", "xcJlFg5c12BtR3sbPtBhGE=="},
      {"0123456789abcdef", "mGifp0DfMuXZ9b1dqTUnPA=="},     // one block, no extra one
      {"0123456789abcdefX", "mGifp0DfMuXZ9b1dqTUnPPbXI2I3gpDp8gdG73U7IA0="},  // two blocks
      {"", ""},                                              // empty stays empty
      {"kesto947", "kesto947"},                              // the default, unchanged
  };
  const PasswordCipher cipher = keyed();
  const QString defaultPassword = QStringLiteral("kesto947");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    const QString stored = storedPasswordForm(cipher, QString::fromLatin1(c.password), defaultPassword);
    EXPECT_EQ(stored.toStdString(), c.stored);
    EXPECT_EQ(passwordFromStoredForm(cipher, stored, defaultPassword).toStdString(), c.password);
  }
}

TEST(PasswordCipher, BlocksIndependentBase64WithoutBreaks) {
  const PasswordCipher cipher = keyed();
  const QString a = storedPasswordForm(cipher, QStringLiteral("0123456789abcdefAAAA"), "d");
  const QString b = storedPasswordForm(cipher, QStringLiteral("0123456789abcdefBBBB"), "d");
  // 21 Base64 characters carry 126 bits, all from the first 16-byte block, so they match when only
  // the second block differs; the 22nd character already mixes in second-block bits.
  EXPECT_EQ(a.left(21), b.left(21));
  EXPECT_NE(a, b);
  const QString longOne = storedPasswordForm(cipher, QString(200, QLatin1Char('p')), "d");
  // 200 bytes are filled out to 13 blocks, 208 bytes, whose Base64 is 4 * 70 = 280 characters.
  EXPECT_EQ(longOne.size(), 4 * ((208 + 2) / 3));
  // toBase64 puts no line breaks in long output.
  EXPECT_FALSE(longOne.contains(QLatin1Char('\n')));
}

TEST(PasswordCipher, NonLatin1ReadsBackAsQuestionMarks) {
  const PasswordCipher cipher = keyed();
  // The character outside Latin-1 becomes "?" through toLatin1, while the last character, which is
  // in Latin-1, survives.
  const QString stored = storedPasswordForm(cipher, QString::fromUtf8("pass\xd0\x96word\xc3\xa9"), "d");
  EXPECT_EQ(passwordFromStoredForm(cipher, stored, "d"), QString::fromUtf8("pass?word\xc3\xa9"));
}

TEST(PasswordCipher, ZeroKeyAndPartialBlocksStillGiveWholeBlocks) {
  PasswordCipher unkeyed;
  QByteArray out;
  // Three bytes are filled out to one whole block of 16.
  unkeyed.encrypt("abc", out);
  EXPECT_EQ(out.size(), 16);
  QByteArray back;
  // Ten cipher bytes are zero-filled to one block before decryption, so 16 bytes come back.
  unkeyed.decrypt(out.left(10), back);  // a partial block is zero-filled
  EXPECT_EQ(back.size(), 16);
  QByteArray none;
  unkeyed.encrypt(QByteArray(), none);
  EXPECT_TRUE(none.isEmpty());
  // A hand-edited text decodes to something, never to a failure.
  const PasswordCipher cipher = keyed();
  // Characters outside the Base64 alphabet are skipped and the rest is decrypted, so the result is
  // some other text.
  EXPECT_NE(passwordFromStoredForm(cipher, QStringLiteral("not base64 at all!"), "d"),
            QStringLiteral("not base64 at all!"));
}

}  // namespace
