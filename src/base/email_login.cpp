/*
 * Turns a mail login's password into hex text for the settings and back. Encryption chains AES
 * blocks with feedback and then writes the bytes as hex digits; decryption checks the hex first
 * and runs the same chain backwards. A login loaded from the settings carries just the hex form,
 * and the plain password is worked out on first request. Saving writes the hex form, so a changed
 * plain password has to be encrypted before it is saved.
 */
#include "base/email_login.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <stdexcept>

#include "base/debug_conf.h"
#include "base/settings_store.h"

namespace qmx {

namespace {

using Block = std::array<uint8_t, 16>;

// Single-block AES-128 in both directions with one key; one object per
// conversion.
class TBlockCipher {
 public:
  explicit TBlockCipher(std::string_view keyText) {
    std::array<uint8_t, 16> key{};
    // Copies at most 16 characters; a shorter key leaves the remaining bytes zero.
    std::copy_n(keyText.begin(), std::min<size_t>(keyText.size(), key.size()), key.begin());
    enc_ = EVP_CIPHER_CTX_new();
    dec_ = EVP_CIPHER_CTX_new();
    if (enc_ == nullptr || dec_ == nullptr ||
        EVP_EncryptInit_ex(enc_, EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
        EVP_DecryptInit_ex(dec_, EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1) {
      // The destructor does not run when a constructor throws, so the contexts are released here.
      // Freeing a null context does nothing, which covers the case where just one was created.
      Free();
      throw std::runtime_error("AES setup failed");
    }
    // Input arrives as whole blocks. With padding on, decryption would hold back the last block,
    // and the length check in Run would fail.
    EVP_CIPHER_CTX_set_padding(enc_, 0);
    EVP_CIPHER_CTX_set_padding(dec_, 0);
    std::fill(key.begin(), key.end(), uint8_t{0});
  }
  ~TBlockCipher() { Free(); }
  TBlockCipher(const TBlockCipher&) = delete;
  TBlockCipher& operator=(const TBlockCipher&) = delete;

  Block Encrypt(const Block& in) { return Run(enc_, in, EVP_EncryptUpdate); }
  Block Decrypt(const Block& in) { return Run(dec_, in, EVP_DecryptUpdate); }

 private:
  template <typename F>
  Block Run(EVP_CIPHER_CTX* ctx, const Block& in, F update) {
    Block out{};
    int len = 0;
    if (update(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())) != 1 ||
        len != static_cast<int>(out.size())) {
      throw std::runtime_error("AES block operation failed");
    }
    return out;
  }
  void Free() {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
    enc_ = dec_ = nullptr;
  }
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
};

// Feedback chaining: F starts as E(16 x FF); full blocks C = E(P ^ F),
// F ^= C; the tail byte by byte from E(F)[0] with F shifted and its last
// byte mixed with the cipher byte.
std::string Chain(std::string_view in, std::string_view key, bool encrypt) {
  TBlockCipher aes(key);
  Block f;
  f.fill(0xFF);
  f = aes.Encrypt(f);
  std::string out;
  out.reserve(in.size());
  size_t pos = 0;
  for (; in.size() - pos >= 16; pos += 16) {
    Block b;
    for (size_t i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(in[pos + i]);
    Block c;
    Block p;
    if (encrypt) {
      for (size_t i = 0; i < 16; ++i) p[i] = b[i] ^ f[i];
      c = aes.Encrypt(p);
      for (size_t i = 0; i < 16; ++i) out.push_back(static_cast<char>(c[i]));
    } else {
      // The feedback takes the cipher block in both directions, and here that is the input. This
      // keeps f in step with the encrypting side.
      c = b;
      p = aes.Decrypt(c);
      for (size_t i = 0; i < 16; ++i) out.push_back(static_cast<char>(p[i] ^ f[i]));
    }
    for (size_t i = 0; i < 16; ++i) f[i] ^= c[i];
  }
  for (; pos < in.size(); ++pos) {
    // The tail uses Encrypt when decrypting too, because b[0] is just a mask that XOR applies and
    // removes. Output is therefore as long as the input: 20 bytes make one block and four single
    // steps.
    const Block b = aes.Encrypt(f);
    const auto x = static_cast<uint8_t>(in[pos]);
    const auto y = static_cast<uint8_t>(x ^ b[0]);
    out.push_back(static_cast<char>(y));
    // Moves bytes 1..15 down by one. Byte 15 keeps its old value, which the next line mixes with
    // the cipher byte: y when encrypting, x when decrypting.
    std::copy(f.begin() + 1, f.end(), f.begin());
    f[15] ^= encrypt ? y : x;
  }
  f.fill(0);
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Accepts printable ASCII without the space. Bytes from 0x80 up fail whether char is signed or
// not.
bool ValidMailPassKey(std::string_view key) {
  if (key.size() != kMailPassKeyLength) return false;
  return std::all_of(key.begin(), key.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

// Gives two upper-case digits per byte, so five characters become ten digits. An empty password
// stays empty and never reaches the cipher.
std::string EncryptMailPass(std::string_view plain, std::string_view key) {
  if (plain.empty()) return {};
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const std::string bytes = Chain(plain, key, true);
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto u = static_cast<uint8_t>(c);
    hex.push_back(kDigits[u >> 4]);
    hex.push_back(kDigits[u & 15]);
  }
  return hex;
}

// An empty optional means that the text is not even-length hex; it says nothing about whether the
// key fits. Empty text is valid and gives an empty password, while a failing cipher throws.
std::optional<std::string> DecryptMailPass(std::string_view hex, std::string_view key) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexDigit(hex[i]);
    const int lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  if (bytes.empty()) return std::string{};
  return Chain(bytes, key, false);
}

std::unique_ptr<TEMailServerLogin> TEMailServerLogin::Create(std::string_view user,
                                                             std::string_view host,
                                                             std::string_view plainText,
                                                             std::string_view sender, bool auth,
                                                             std::string_view passKey) {
  auto login = std::make_unique<TEMailServerLogin>();
  login->User = user;
  login->Host = host;
  login->PlainPass = plainText;
  login->Sender = sender;
  login->Auth = auth;
  login->PassKey = passKey;
  if (!login->PlainPass.empty()) login->EncryptPass();
  return login;
}

void TEMailServerLogin::EncryptPass() {
  PassHex = EncryptMailPass(PlainPass, PassKey);
  PassUnreadable = false;
}

void TEMailServerLogin::DecryptPass() {
  auto plain = DecryptMailPass(PassHex, PassKey);
  if (!plain) {
    PlainPass.clear();
    // Stops GetPlainPass from trying again and logging the same error on each call. EncryptPass
    // lowers the flag when it stores a new hex form.
    PassUnreadable = true;
    // The stored form is not shown: it is the password in another form.
    DebugLogError(0, "TEMailServerLogin.DecryptPass: stored password of " + User + "@" + Host +
                         " is not an even-length hex text; password unreadable");
    return;
  }
  PlainPass = std::move(*plain);
  PassUnreadable = false;
}

const std::string& TEMailServerLogin::GetPlainPass() {
  // Decrypts only while no plain password is held. A PassHex changed later is not picked up until
  // PlainPass is cleared.
  if (!PassHex.empty() && PlainPass.empty() && !PassUnreadable) DecryptPass();
  return PlainPass;
}

std::unique_ptr<TEMailServerLogin> TEMailServerLogin::CreateFromSettings(
    TAppSettings& settings, std::string_view prefix, std::string_view defaultSender) {
  // Held across the reads so that the fields belong to one state of the settings. PassKey is not
  // read from them.
  std::lock_guard<std::recursive_mutex> g(settings.Lock());
  const std::string p(prefix);
  auto login = std::make_unique<TEMailServerLogin>();
  login->Host = settings.GetString(p + "Host", "");
  // A login without a host counts as not configured, and the caller gets an exception instead of
  // an object.
  if (login->Host.empty()) throw EMailServerLoginError(std::string(kEMailLoginSettingsError));
  login->User = settings.GetString(p + "User", "");
  login->PassHex = settings.GetString(p + "Pass", "");
  // User and Pass must be read before this line, because authentication defaults to on only when
  // both are present.
  login->Auth = settings.GetBool(p + "Auth", !login->User.empty() && !login->PassHex.empty());
  login->Sender = settings.GetString(p + "Sender", defaultSender);
  return login;
}

void TEMailServerLogin::SaveSettings(TAppSettings& settings, std::string_view prefix) const {
  std::lock_guard<std::recursive_mutex> g(settings.Lock());
  const std::string p(prefix);
  settings.SetString(p + "User", User);
  settings.SetString(p + "Host", Host);
  settings.SetString(p + "Pass", PassHex);
  settings.SetBool(p + "Auth", Auth);
  settings.SetString(p + "Sender", Sender);
}

}  // namespace qmx
