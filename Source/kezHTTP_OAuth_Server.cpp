/*
 * Keeps an authorisation server's registered applications in memory and mints their credentials.
 * The RegisterApp overloads validate a record and hand it to TkezHTTPOAuthApps::Add as a shared
 * const copy. Add refuses a duplicate name. Every list operation takes the list's mutex, and
 * lookups return the shared pointer copied under that lock. kezIsUsableRedirectURI and
 * kezRandomHex are the helpers behind validation and secret generation.
 */
#include "kezHTTP_OAuth_Server.h"

#include <openssl/rand.h>

#include <algorithm>
#include <vector>

#include "Exceptions.h"
#include "SysUtils.h"
#include "kezBase_Helpers.h"

// Names are the only uniqueness key. A second application with an already registered ClientId is
// accepted, and FindClient then returns the newest of them.
bool TkezHTTPOAuthApps::Add(TkezHTTPOAuthAppPtr aApp) {
  std::lock_guard<std::mutex> guard(FLock);
  for (const TkezHTTPOAuthAppPtr& app : FItems) {
    if (app->AppName == aApp->AppName) return false;
  }
  FItems.push_back(std::move(aApp));
  return true;
}

bool TkezHTTPOAuthApps::Remove(const std::string& aName) {
  std::lock_guard<std::mutex> guard(FLock);
  const auto found = std::find_if(FItems.begin(), FItems.end(),
                                  [&aName](const auto& app) { return app->AppName == aName; });
  if (found == FItems.end()) return false;
  FItems.erase(found);
  return true;
}

TkezHTTPOAuthAppPtr TkezHTTPOAuthApps::FindClient(const std::string& aClientId) const {
  std::lock_guard<std::mutex> guard(FLock);
  for (auto app = FItems.rbegin(); app != FItems.rend(); ++app) {
    if ((*app)->ClientId == aClientId) return *app;
  }
  return nullptr;
}

TkezHTTPOAuthAppPtr TkezHTTPOAuthApps::FindName(const std::string& aName) const {
  std::lock_guard<std::mutex> guard(FLock);
  for (const TkezHTTPOAuthAppPtr& app : FItems) {
    if (app->AppName == aName) return app;
  }
  return nullptr;
}

int TkezHTTPOAuthApps::Count() const {
  std::lock_guard<std::mutex> guard(FLock);
  return static_cast<int>(FItems.size());
}

bool TkezHTTPComponentServer_OAuth::RegisterApp(const std::string& aName,
                                                const std::string& aRedirectURI,
                                                std::string& ClientId, std::string& ClientSecret) {
  TkezHTTPOAuthApp app;
  app.AppName = aName;
  app.RedirectURI = aRedirectURI;
  app.ClientId = kezNewGuidText();
  // 16 random bytes give the secret's 32 digits; kezRandomHex may raise EOSError before anything
  // is registered. The caller's strings are written only on success and are left untouched on
  // failure.
  app.ClientSecret = kezRandomHex(16, true);
  if (!RegisterApp(app)) return false;
  ClientId = app.ClientId;
  ClientSecret = app.ClientSecret;
  return true;
}

bool TkezHTTPComponentServer_OAuth::RegisterApp(const TkezHTTPOAuthApp& aApp) {
  if (aApp.ClientId.empty() || aApp.ClientSecret.empty() ||
      !kezIsUsableRedirectURI(aApp.RedirectURI)) {
    return false;
  }
  // The record is copied into a shared const object, so later changes to aApp do not reach the
  // registered application.
  return FApps.Add(std::make_shared<const TkezHTTPOAuthApp>(aApp));
}

bool TkezHTTPComponentServer_OAuth::UnRegisterApp(const std::string& aName) {
  return FApps.Remove(aName);
}

bool kezIsUsableRedirectURI(const std::string& aURI) {
  if (!kezStartsText(aURI, "https://") && !kezStartsText(aURI, "http://")) return false;
  // Rejects carriage return, line feed, tab, space, '#' and NUL. The NUL is appended separately
  // because a string literal would end at it.
  return aURI.find_first_of(std::string("\r\n\t #", 5) + '\0') == std::string::npos;
}

std::string kezRandomHex(size_t aBytes, bool aUpperCase) {
  std::vector<unsigned char> bytes(aBytes);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw EOSError("No random bytes to be had");
  const char* digits = aUpperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  text.reserve(aBytes * 2);
  for (unsigned char byte : bytes) {
    // High nibble first: the byte 0x3A becomes "3A", or "3a" in lower case.
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}
