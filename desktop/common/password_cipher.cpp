/*
 * Turns web passwords into their stored text and back. setKey makes the 32-byte AES-256 key from
 * the SHA-256 digest of the key string. transform runs ECB over zero-filled 16-byte blocks, and
 * each call builds and frees its own cipher context, so the object holds nothing but key_. The two
 * free functions add the Base64 step and let the default password through unchanged.
 */
#include "desktop/common/password_cipher.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>

namespace {

// AES block size in bytes; every input is filled out to a multiple of it.
constexpr int kBlock = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

void PasswordCipher::setKey(const QString& keyString) {
  // One byte per character, as the 8-bit conversion hashes them.
  const QByteArray bytes = keyString.toLocal8Bit().left(keyString.size());
  // The digest is 32 bytes, exactly the size of key_, so the whole key is replaced on each call.
  SHA256(reinterpret_cast<const unsigned char*>(bytes.constData()),
         static_cast<size_t>(bytes.size()), key_.data());
}

void PasswordCipher::encrypt(const QByteArray& plain, QByteArray& out) const {
  transform(plain, out, true);
}

void PasswordCipher::decrypt(const QByteArray& cipher, QByteArray& out) const {
  transform(cipher, out, false);
}

// Each 16-byte block on its own, as the raw block operation does: ECB
// without padding over zero-filled blocks.
void PasswordCipher::transform(const QByteArray& in, QByteArray& out, bool encrypting) const {
  // Both early returns leave `out` as it was, so an empty input or a failed context or update adds
  // nothing.
  if (in.isEmpty()) return;
  CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!context || EVP_CipherInit_ex(context.get(), EVP_aes_256_ecb(), nullptr, key_.data(),
                                    nullptr, encrypting ? 1 : 0) != 1) {
    return;
  }
  // With padding off, an update over whole blocks writes exactly as many bytes as it reads, and no
  // final call is needed.
  EVP_CIPHER_CTX_set_padding(context.get(), 0);
  QByteArray blocks = in;
  // Zero bytes up to the next whole block: 17 bytes get 15 and become 32, while 16 bytes get (16 -
  // 0) % 16 = 0.
  blocks.append(QByteArray((kBlock - in.size() % kBlock) % kBlock, '\0'));
  QByteArray result(blocks.size(), '\0');
  int written = 0;
  if (EVP_CipherUpdate(context.get(), reinterpret_cast<unsigned char*>(result.data()), &written,
                       reinterpret_cast<const unsigned char*>(blocks.constData()),
                       blocks.size()) != 1 ||
      written != blocks.size()) {
    return;
  }
  out.append(result);
}

QString storedPasswordForm(const PasswordCipher& cipher, const QString& password,
                           const QString& defaultPassword) {
  // The default is stored as it is, so a stored text equal to the default reads back as itself in
  // passwordFromStoredForm.
  if (password == defaultPassword) return password;
  QByteArray encrypted;
  cipher.encrypt(password.toLatin1(), encrypted);
  return QString::fromLatin1(encrypted.toBase64());
}

QString passwordFromStoredForm(const PasswordCipher& cipher, const QString& stored,
                               const QString& defaultPassword) {
  if (stored == defaultPassword) return stored;
  QByteArray decrypted;
  cipher.decrypt(QByteArray::fromBase64(stored.toLatin1()), decrypted);
  // Cuts the zero fill at the first zero byte, so a password with a zero byte of its own reads
  // back only up to it.
  const int end = decrypted.indexOf('\0');
  return QString::fromLatin1(end < 0 ? decrypted : decrypted.left(end));
}
