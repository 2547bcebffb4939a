// PasswordCipher: the stored form of the web password.
//
// AES-256 in ECB mode under the SHA-256 digest of a key string; the last
// block is filled with zero bytes; no length, padding count or check value.
// The stored text is the Base64 of the cipher text, except for the default
// password, which is stored as it is. This is an obfuscation that the
// stored values depend on, not protection: whoever has the key string reads
// the password, so the store's file that holds it is kept from other users
// (settings_key.h).
//
// Thread-safety: an object belongs to one thread; no shared state.
#pragma once

#include <QByteArray>
#include <QString>
#include <array>

class PasswordCipher {
 public:
  // A zero key until setKey.
  PasswordCipher() = default;

  // The key becomes the SHA-256 digest of the key string's 8-bit bytes.
  void setKey(const QString& keyString);

  // Append the cipher text of `plain` (16 * ceil(n / 16) bytes) to `out`,
  // or the decrypted blocks of `cipher`, zero fill included. An empty input
  // appends nothing; a trailing partial block is zero-filled first.
  void encrypt(const QByteArray& plain, QByteArray& out) const;
  void decrypt(const QByteArray& cipher, QByteArray& out) const;

 private:
  void transform(const QByteArray& in, QByteArray& out, bool encrypting) const;

  std::array<unsigned char, 32> key_{};
};

// The text stored for `password`: `defaultPassword` unchanged, any other
// password (the empty one included) as Base64 of the cipher text of its
// Latin-1 bytes (characters outside Latin-1 become "?").
QString storedPasswordForm(const PasswordCipher& cipher, const QString& password,
                           const QString& defaultPassword);
// The password a stored text stands for: `defaultPassword` when the text is
// it; else Base64-decoded (bytes outside the alphabet skipped), decrypted
// and read as Latin-1 up to the first zero byte.
QString passwordFromStoredForm(const PasswordCipher& cipher, const QString& stored,
                               const QString& defaultPassword);
