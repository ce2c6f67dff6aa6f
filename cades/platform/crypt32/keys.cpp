// The private key of a certificate: found through the key provider
// information of its context (by default the key file beside the
// certificate), opened with the PIN that information carries or that the
// user gives, and proven to belong to the certificate.
#include "crypt32/keys.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "advapi32/provider_internal.h"
#include "advapi32/provider_handle.h"
#include "cryptui/terminal.h"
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

// The PIN among the provider parameters, up to its terminator.
bool pin_of(const KeyProvInfo& info, std::string& pin) {
  for (const auto& param : info.params) {
    if ((param.dwParam == PP_KEYEXCHANGE_PIN || param.dwParam == PP_SIGNATURE_PIN) && param.has_data) {
      const auto* text = reinterpret_cast<const char*>(param.data.data());
      pin.assign(text, strnlen(text, param.data.size()));
      return true;
    }
  }
  return false;
}

void wipe(std::string& secret) { std::fill(secret.begin(), secret.end(), ' '); }

}  // namespace

DWORD provider_type_for_key(const std::string& key_oid) {
  for (const KeyAlgorithm& known : kKeyAlgorithms)
    if (key_oid == known.oid) return known.provider_type;
  return 0;
}

const char* key_provider_name(DWORD type) { return provider_name(type); }

bool key_file_prov_info(const ParsedCertificate& certificate, KeyProvInfo& out) {
  if (certificate.key_file.empty()) return false;
  out = KeyProvInfo{};
  out.container = utf16_of(certificate.key_file);
  out.dwProvType = provider_type_for_key(certificate.key_oid);
  if (const char* name = key_provider_name(out.dwProvType)) {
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
  std::string bytes;
  {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return KeyFileResult::kUnreadable;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(n));
    close(fd);
  }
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
  const std::string temporary = path + ".tmp";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return bv::ossl::fail(errno == EACCES ? ERROR_ACCESS_DENIED : CRYPT_E_FILE_ERROR);
  const bool written = write(fd, data, static_cast<size_t>(length)) == length;
  close(fd);
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return bv::ossl::fail(CRYPT_E_FILE_ERROR);
  }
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

using namespace bv::platform;

BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags, void* /*pvParameters*/,
                                       HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* phCryptProvOrNCryptKey, DWORD* pdwKeySpec,
                                       BOOL* pfCallerFreeProvOrNCryptKey) {
  CertElement* element = element_from_context(pCert);
  if (element == nullptr || phCryptProvOrNCryptKey == nullptr) {
    SetLastError(E_INVALIDARG);
    return FALSE;
  }
  const bool cache = (dwFlags & CRYPT_ACQUIRE_CACHE_FLAG) != 0;

  // 1. A key this context already holds.
  if (cache) {
    std::lock_guard<std::mutex> lock(element->mutex);
    if (element->cached_provider != 0) {
      *phCryptProvOrNCryptKey = element->cached_provider;
      if (pdwKeySpec != nullptr) *pdwKeySpec = element->cached_key_spec;
      if (pfCallerFreeProvOrNCryptKey != nullptr) *pfCallerFreeProvOrNCryptKey = FALSE;
      return TRUE;
    }
  }

  // 2. Where the key is and which PIN comes with it.
  KeyProvInfo info;
  if (!effective_key_prov_info(*element, info)) {
    SetLastError(CRYPT_E_NO_KEY_PROPERTY);
    return FALSE;
  }
  const std::string key_path = utf8_of(info.container.c_str());
  std::string pin;
  const bool pin_given = pin_of(info, pin);
  wipe_key_prov_info(info);

  // 3. Open the container.  A wrong PIN still gives a handle, as a provider
  // does; the key then is not open and parameter 109 says so.
  bv::ossl::UniquePtr<EVP_PKEY> key;
  KeyFileResult opened = read_key_file(key_path, pin_given ? &pin : nullptr, key);
  if (opened == KeyFileResult::kNeedsPin && !(dwFlags & CRYPT_ACQUIRE_SILENT_FLAG)) {
    if (!ask_pin("PIN for key container " + key_path + ": ", pin)) {
      wipe(pin);
      return FALSE;  // ask_pin set the last error
    }
    opened = read_key_file(key_path, &pin, key);
  }
  if (opened == KeyFileResult::kUnreadable) {
    wipe(pin);
    SetLastError(NTE_BAD_KEYSET);
    return FALSE;
  }

  // 4. The key must be the certificate's.
  if (key && !key_matches_certificate(key.get(), element->parsed->x509.get())) {
    if (dwFlags & CRYPT_ACQUIRE_COMPARE_KEY_FLAG) {
      wipe(pin);
      SetLastError(NTE_BAD_PUBLIC_KEY);
      return FALSE;
    }
    key.reset();
  }

  auto provider = std::make_unique<CryptProvider>();
  provider->type = info.dwProvType != 0 ? info.dwProvType : provider_type_for_key(element->parsed->key_oid);
  provider->container = key_path;
  provider->key = std::move(key);
  provider->pin = pin;
  wipe(pin);
  const HCRYPTPROV handle = new_provider_handle(std::move(provider));
  const DWORD key_spec = info.dwKeySpec != 0 ? info.dwKeySpec : AT_KEYEXCHANGE;

  // 5. With the cache flag the handle goes with the context.
  if (cache) {
    std::lock_guard<std::mutex> lock(element->mutex);
    if (element->cached_provider != 0) element->retired_providers.push_back(element->cached_provider);
    element->cached_provider = handle;
    element->cached_key_spec = key_spec;
  }
  *phCryptProvOrNCryptKey = handle;
  if (pdwKeySpec != nullptr) *pdwKeySpec = key_spec;
  if (pfCallerFreeProvOrNCryptKey != nullptr) *pfCallerFreeProvOrNCryptKey = cache ? FALSE : TRUE;
  return TRUE;
}
