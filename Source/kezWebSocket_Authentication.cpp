/*
 * Implements the credential helpers: path readers that split a request path at every "/" and pick
 * items by position, readers of "Authorization" values, a text comparison that hashes both sides
 * with SHA-256 before comparing them with CRYPTO_memcmp, a mutex-guarded deque of one-time
 * sessions, and a redactor for log texts. The session store drops expired entries and trims to its
 * cap on each Add, while Take removes the matching entry whether it is live or expired. The
 * redactor repeats its mask rules until the text stops changing.
 */
#include "kezWebSocket_Authentication.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <vector>

#include "SysUtils.h"
#include "kezBase_Helpers.h"

namespace {

// Its own length sets where masking resumes; a mask that is masked again yields the same text,
// which lets kezRedactCredentials detect a fixed point.
constexpr std::string_view kRedacted = "********";

// Every "/" starts a new item, so a leading "/" yields an empty first item and a trailing "/" an
// empty last one. Example: "/kez/auth/url/bob/pw" gives "", "kez", "auth", "url", "bob", "pw" (6
// items). The views point into aPath, so the caller must keep it alive while using them.
std::vector<std::string_view> SplitPath(std::string_view aPath) {
  std::vector<std::string_view> items;
  size_t start = 0;
  while (true) {
    const size_t slash = aPath.find('/', start);
    if (slash == std::string_view::npos) {
      items.push_back(aPath.substr(start));
      return items;
    }
    items.push_back(aPath.substr(start, slash - start));
    start = slash + 1;
  }
}

// Hashing first gives both sides a fixed length of 32 bytes, so the comparison below takes the
// same time for any input lengths.
std::array<unsigned char, SHA256_DIGEST_LENGTH> Digest(std::string_view aText) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(aText.data()), aText.size(), digest.data());
  return digest;
}

// Case-insensitive search from aFrom; npos when absent.
size_t FindText(std::string_view aText, std::string_view aSub, size_t aFrom) {
  // Both sides are upper-cased on every call, so each search costs the text's full length, even
  // when aFrom is near its end.
  const std::string upperText = UpperCase(aText);
  const std::string upperSub = UpperCase(aSub);
  return upperText.find(upperSub, aFrom);
}

// Replaces, after each occurrence of aPrefix, the next aItems "/"-separated items (each ends at
// "/", a blank, "?", "#", a line break or the text's end) by the mask.
void RedactPathItems(std::string& aText, std::string_view aPrefix, int aItems) {
  // Example with "GET /kez/auth/url/bob/pw HTTP": "bob" ends at "/" and becomes the mask; the "/"
  // after it is stepped over; "pw" ends at the blank and is masked. Searching then resumes after
  // the second mask.
  size_t at = FindText(aText, aPrefix, 0);
  while (at != std::string::npos) {
    size_t pos = at + aPrefix.size();
    for (int item = 0; item < aItems && pos <= aText.size(); ++item) {
      size_t end = pos;
      // "<" also ends an item. An empty item (prefix right before a stop character or the text's
      // end) has the mask inserted into it.
      while (end < aText.size() && aText[end] != '/' && aText[end] != ' ' && aText[end] != '?' &&
             aText[end] != '#' && aText[end] != '\r' && aText[end] != '\n' && aText[end] != '<') {
        ++end;
      }
      aText.replace(pos, end - pos, kRedacted);
      pos += kRedacted.size();
      // Stops early when the masked item is not followed by "/", so fewer than aItems items can be
      // masked.
      if (pos >= aText.size() || aText[pos] != '/') break;
      ++pos;
    }
    at = FindText(aText, aPrefix, pos);
  }
}

// Replaces the value of every "Authorization:" header up to its line's end.
void RedactAuthorizationValues(std::string& aText, std::string_view aName) {
  size_t at = FindText(aText, aName, 0);
  while (at != std::string::npos) {
    // The mask covers everything after the name, including any leading blank: "Authorization:
    // Basic abc" becomes "Authorization:********".
    const size_t pos = at + aName.size();
    size_t end = pos;
    while (end < aText.size() && aText[end] != '\r' && aText[end] != '\n' && aText[end] != '<')
      ++end;
    aText.replace(pos, end - pos, kRedacted);
    at = FindText(aText, aName, pos + kRedacted.size());
  }
}

}  // namespace

// TkezWSConnectionAuthentication

const std::string& TkezWSConnectionAuthentication::SessionID() {
  // The identifier is made once per object and kept until SetSessionID replaces it.
  if (FSessionID.empty()) FSessionID = kezNewGuidText();
  return FSessionID;
}

void TkezWSConnectionAuthentication::Reset() {
  Authenticated = false;
  AuthType = authNone;
  User.clear();
  Password.clear();
}

// TkezWSAuthenticationSessions

bool TkezWSAuthenticationSessions::Add(const std::string& aSessionID, const std::string& aUser,
                                       const std::string& aPassword, int32_t aLifeTime,
                                       int32_t aMaxSessions) {
  // The tick count is read before the lock is taken, so the time spent waiting for the lock counts
  // toward the new entry's life.
  const uint64_t now = kezTickCount();
  std::lock_guard<std::mutex> guard(FLock);
  // Each stored identifier is compared with kezSameSecret, so a duplicate check costs two SHA-256
  // hashes per stored entry.
  for (const TEntry& entry : FEntries) {
    if (kezSameSecret(entry.SessionID, aSessionID)) return false;
  }
  // Room for the new entry within the cap.
  Purge(now, aMaxSessions > 0 ? aMaxSessions - 1 : 0);
  TEntry entry;
  entry.SessionID = aSessionID;
  entry.User = aUser;
  entry.Password = aPassword;
  // aLifeTime is in seconds: 60 gives now + 60000 ms. A lifetime of 0 or less stores 0, meaning
  // the entry never expires.
  entry.Expires = aLifeTime > 0 ? now + uint64_t{1000} * static_cast<uint64_t>(aLifeTime) : 0;
  FEntries.push_back(std::move(entry));
  return true;
}

bool TkezWSAuthenticationSessions::Take(const std::string& aSessionID, TEntry& aEntry) {
  // An empty identifier never matches, even against an entry stored with an empty identifier.
  if (aSessionID.empty()) return false;
  const uint64_t now = kezTickCount();
  std::lock_guard<std::mutex> guard(FLock);
  // Every entry is compared, so the time taken does not tell how much of an identifier matched.
  auto found = FEntries.end();
  for (auto it = FEntries.begin(); it != FEntries.end(); ++it) {
    if (kezSameSecret(it->SessionID, aSessionID) && found == FEntries.end()) found = it;
  }
  if (found == FEntries.end()) return false;
  // An expired entry is still erased below, so a late use of an identifier both fails and removes
  // it; Take does not purge other expired entries.
  const bool live = found->Expires == 0 || found->Expires > now;
  if (live) aEntry = std::move(*found);
  FEntries.erase(found);
  return live;
}

int TkezWSAuthenticationSessions::Count() const {
  std::lock_guard<std::mutex> guard(FLock);
  return static_cast<int>(FEntries.size());
}

void TkezWSAuthenticationSessions::Clear() {
  std::lock_guard<std::mutex> guard(FLock);
  FEntries.clear();
}

void TkezWSAuthenticationSessions::Purge(uint64_t aNow, int32_t aMaxSessions) {
  // Expired entries go first; only then are the oldest entries (at the deque's front) dropped
  // until at most aMaxSessions remain.
  std::erase_if(FEntries, [aNow](const TEntry& entry) {
    return entry.Expires != 0 && entry.Expires <= aNow;
  });
  if (aMaxSessions <= 0) return;
  while (FEntries.size() > static_cast<size_t>(aMaxSessions)) FEntries.pop_front();
}

// Readers

bool kezSameSecret(std::string_view a, std::string_view b) noexcept {
  const auto digestA = Digest(a);
  const auto digestB = Digest(b);
  return CRYPTO_memcmp(digestA.data(), digestB.data(), digestA.size()) == 0;
}

bool kezAuthURLCredentials(std::string_view aPath, std::string& aUser, std::string& aPassword) {
  const std::vector<std::string_view> items = SplitPath(aPath);
  // Items are picked by position only; the words before them are not compared. "/kez/auth/url/bob"
  // has 5 items, so it fails.
  if (items.size() <= 5) return false;
  aUser = std::string(items[4]);
  aPassword = std::string(items[5]);
  return true;
}

std::string kezAuthSessionID(std::string_view aPath) {
  const std::vector<std::string_view> items = SplitPath(aPath);
  // "/kez/auth/session/abc" splits into "", "kez", "auth", "session", "abc", so the identifier is
  // item 4.
  if (items.size() <= 4) return std::string();
  return std::string(items[4]);
}

bool kezAuthSessionRequestCredentials(std::string_view aPath, std::string& aUser,
                                      std::string& aPassword) {
  const std::vector<std::string_view> items = SplitPath(aPath);
  // The extra "req" word moves the user to item 5 and the password to item 6:
  // "/kez/req/auth/session/bob/pw" has 7 items.
  if (items.size() <= 5) return false;
  aUser = std::string(items[5]);
  aPassword = items.size() > 6 ? std::string(items[6]) : std::string();
  return true;
}

bool kezSplitBasicCredentials(std::string_view aDecoded, std::string& aUser,
                              std::string& aPassword) {
  // A text without ":" fails; ":" as the first character gives an empty user.
  const size_t colon = aDecoded.find(':');
  if (colon == std::string_view::npos) return false;
  aUser = std::string(aDecoded.substr(0, colon));
  aPassword = std::string(aDecoded.substr(colon + 1));
  return true;
}

std::string kezAuthorizationValue(const TStringList& aHeaders) {
  for (const std::string& line : aHeaders) {
    // Both prefixes are 14 characters long, so one offset serves both forms; only the first
    // matching line counts.
    if (kezStartsText(line, "Authorization:")) return Trim(std::string_view(line).substr(14));
    if (kezStartsText(line, "authorization=")) return Trim(std::string_view(line).substr(14));
  }
  return std::string();
}

void kezSplitAuthorization(std::string_view aValue, std::string& aScheme, std::string& aData) {
  const std::string value = Trim(aValue);
  const size_t space = value.find(' ');
  aScheme = value.substr(0, space);
  // Without a space the whole trimmed value is the scheme and aData is empty, so "Bearer" alone
  // gives an empty token.
  aData = space == std::string::npos ? std::string() : Trim(std::string_view(value).substr(space));
}

std::string kezBearerToken(std::string_view aValue) {
  std::string scheme;
  std::string data;
  kezSplitAuthorization(aValue, scheme, data);
  // The scheme is compared without regard to case, so "bearer xyz" also gives "xyz".
  return SameText(scheme, "Bearer") ? data : std::string();
}

std::string kezRedactCredentials(std::string_view aText) {
  std::string text(aText);
  // Texts that contain neither marker are returned unchanged without running any rule.
  if (!kezContainsText(text, "/kez/") && !kezContainsText(text, "authorization")) return text;
  // One rule's mask can join the pieces of another rule's pattern: the rules run again until
  // nothing changes (a mask masked again stays the same), with a bound for safety.
  for (int pass = 0; pass < 8; ++pass) {
    const std::string before = text;
    RedactPathItems(text, "/kez/auth/url/", 2);
    RedactPathItems(text, "/kez/req/auth/session/", 2);
    RedactPathItems(text, "/kez/auth/session/", 1);
    RedactAuthorizationValues(text, "Authorization:");
    RedactAuthorizationValues(text, "authorization=");
    if (text == before) break;
  }
  return text;
}
