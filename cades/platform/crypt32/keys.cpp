// The key link: a certificate file's private key is the PKCS #8 file of the
// same stem with ".key" beside it, plain or encrypted under the PIN.  What
// the link names, how it reads as key provider information, and the key
// file itself are kept here alone.
#include "crypt32/keys.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "advapi32/provider_internal.h"
#include "crypt32/cert.h"
#include "kernel32/files.h"
#include "kernel32/kernel32.h"

namespace bv::platform {
namespace {

struct KeyAlgorithm {
  const char* oid;
  DWORD provider_type;
};
constexpr KeyAlgorithm kKeyAlgorithms[] = {
    {"1.2.643.2.2.19", PROV_GOST_2001_DH},
    {"1.2.643.7.1.1.1.1", PROV_GOST_2012_256},
    {"1.2.643.7.1.1.1.2", PROV_GOST_2012_512},
};

int pin_callback(char* buffer, int size, int /*writing*/, void* user) {
  const auto* pin = static_cast<const std::string*>(user);
  if (pin == nullptr || size <= 0) return -1;
  const int length = static_cast<int>(std::min<size_t>(pin->size(), static_cast<size_t>(size)));
  std::memcpy(buffer, pin->data(), static_cast<size_t>(length));
  return length;
}

}  // namespace

DWORD provider_type_for_key(const std::string& key_oid) {
  for (const KeyAlgorithm& known : kKeyAlgorithms)
    if (key_oid == known.oid) return known.provider_type;
  return 0;
}

std::string key_file_for(const std::string& certificate_file) {
  return certificate_file.substr(0, certificate_file.rfind('.')) + ".key";
}

bool key_file_prov_info(const std::string& key_file, const std::string& key_oid, KeyProvInfo& out) {
  if (key_file.empty()) return false;
  out = KeyProvInfo{};
  out.container = utf16_of(key_file);
  out.dwProvType = provider_type_for_key(key_oid);
  if (const char* name = provider_name(out.dwProvType)) {
    out.provider = utf16_of(name);
    out.has_provider = true;
  }
  // GOST keys here serve signing and key agreement alike.
  out.dwKeySpec = AT_KEYEXCHANGE;
  return true;
}

void wipe_key_prov_info(KeyProvInfo& info) {
  for (auto& param : info.params) std::fill(param.data.begin(), param.data.end(), 0);
}

KeyFileResult read_key_file(const std::string& path, const std::string* pin, bv::ossl::UniquePtr<EVP_PKEY>& key) {
  bv::ossl::gost_engine();  // GOST keys decode through the engine's methods
  key.reset();
  std::string bytes = read_whole_file(path);  // wiped below once read
  if (bytes.empty()) return KeyFileResult::kUnreadable;
  bv::ossl::UniquePtr<BIO> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  KeyFileResult result = KeyFileResult::kUnreadable;
  if (bytes.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos) {
    if (pin == nullptr) {
      result = KeyFileResult::kNeedsPin;
    } else {
      key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, pin_callback, const_cast<std::string*>(pin)));
      result = key ? KeyFileResult::kOpened : KeyFileResult::kWrongPin;
    }
  } else if (bytes.find("-----BEGIN") != std::string::npos) {
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, pin_callback, nullptr));
    result = key ? KeyFileResult::kOpened : KeyFileResult::kUnreadable;
  } else {
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(bytes.data());
    bv::ossl::UniquePtr<X509_SIG> encrypted(d2i_X509_SIG(nullptr, &cursor, static_cast<long>(bytes.size())));
    if (encrypted) {
      if (pin == nullptr) {
        result = KeyFileResult::kNeedsPin;
      } else {
        bv::ossl::UniquePtr<PKCS8_PRIV_KEY_INFO> info(
            PKCS8_decrypt(encrypted.get(), pin->data(), static_cast<int>(pin->size())));
        if (info) key.reset(EVP_PKCS82PKEY(info.get()));
        result = key ? KeyFileResult::kOpened : KeyFileResult::kWrongPin;
      }
    } else {
      cursor = reinterpret_cast<const unsigned char*>(bytes.data());
      bv::ossl::UniquePtr<PKCS8_PRIV_KEY_INFO> info(
          d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(bytes.size())));
      if (info) key.reset(EVP_PKCS82PKEY(info.get()));
      result = key ? KeyFileResult::kOpened : KeyFileResult::kUnreadable;
    }
  }
  std::fill(bytes.begin(), bytes.end(), 0);
  ERR_clear_error();
  return result;
}

bool write_key_file(const std::string& path, EVP_PKEY* key, const std::string& pin) {
  bv::ossl::UniquePtr<BIO> memory(BIO_new(BIO_s_mem()));
  if (!memory) return bv::ossl::fail(NTE_NO_MEMORY);
  const EVP_CIPHER* cipher = pin.empty() ? nullptr : EVP_aes_256_cbc();
  if (PEM_write_bio_PKCS8PrivateKey(memory.get(), key, cipher, pin.empty() ? nullptr : const_cast<char*>(pin.data()),
                                    static_cast<int>(pin.size()), nullptr, nullptr) != 1) {
    return bv::ossl::fail(NTE_BAD_KEY);
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(memory.get(), &data);
  const int error = replace_file(path, std::string_view(data, static_cast<size_t>(length)), 0600);
  if (error != 0) return bv::ossl::fail(error == EACCES ? ERROR_ACCESS_DENIED : CRYPT_E_FILE_ERROR);
  return true;
}

bool key_matches_certificate(EVP_PKEY* key, X509* certificate) {
  if (key == nullptr || certificate == nullptr) return false;
  EVP_PKEY* public_key = X509_get0_pubkey(certificate);
  const bool same = public_key != nullptr && EVP_PKEY_eq(public_key, key) == 1;
  ERR_clear_error();
  return same;
}

}  // namespace bv::platform
