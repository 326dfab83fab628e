#include "IdSSLOptions.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <atomic>
#include <mutex>

void TIdSSLOptions::SetMethod(TIdSSLVersion value) noexcept {
  FMethod = value;
  FSSLVersions = TIdSSLVersions{value};
}

void TIdSSLOptions::SetSSLVersions(const TIdSSLVersions& value) noexcept {
  int count = 0;
  TIdSSLVersion single = sslvSSLv23;
  for (TIdSSLVersion v : {sslvSSLv23, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3}) {
    if (value.Contains(v)) {
      ++count;
      single = v;
    }
  }
  FSSLVersions = count == 0 ? TIdSSLVersions{sslvSSLv23} : value;
  FMethod = count == 1 ? single : sslvSSLv23;
}

namespace {

std::string NameOneLine(const X509_NAME* name) {
  if (name == nullptr) return {};
  char* text = X509_NAME_oneline(name, nullptr, 0);
  if (text == nullptr) return {};
  std::string result(text);
  OPENSSL_free(text);
  return result;
}

std::mutex LibPathLock;
std::string LibPath;
std::atomic<TIdOpenSSLAPIVersion> APIVersion{osslAPI_3_0};

}  // namespace

std::string TIdX509::Subject() const {
  return NameOneLine(X509_get_subject_name(FCertificate));
}

std::string TIdX509::Issuer() const {
  return NameOneLine(X509_get_issuer_name(FCertificate));
}

void IdOpenSSLSetLibPath(const std::string& path) {
  std::lock_guard lock(LibPathLock);
  LibPath = path;
}

std::string IdOpenSSLGetLibPath() {
  std::lock_guard lock(LibPathLock);
  return LibPath;
}

void IdOpenSSLSetAPIVersion(TIdOpenSSLAPIVersion version) noexcept {
  APIVersion.store(version, std::memory_order_relaxed);
}

TIdOpenSSLAPIVersion IdOpenSSLGetAPIVersion() noexcept {
  return APIVersion.load(std::memory_order_relaxed);
}
