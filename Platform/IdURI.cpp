#include "IdURI.h"

#include <algorithm>

#include "Codecs.h"
#include "SysUtils.h"

namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool IsSubDelimiter(unsigned char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

template <class KeepPredicate>
std::string PercentEncode(std::string_view text, KeepPredicate keep) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHexDigitsUpper[c >> 4];
      out += kHexDigitsUpper[c & 0x0F];
    }
  }
  return out;
}

// Splits "text#bookmark" at the first "#".
void SplitBookmark(std::string& text, std::string& bookmark) {
  size_t hash = text.find('#');
  if (hash == std::string::npos) return;
  bookmark = text.substr(hash + 1);
  text.resize(hash);
}

// Splits "text?params#bookmark" into its three parts.
void SplitParams(std::string& text, std::string& params, std::string& bookmark) {
  size_t question = text.find('?');
  if (question == std::string::npos) {
    SplitBookmark(text, bookmark);
    return;
  }
  params = text.substr(question + 1);
  text.resize(question);
  SplitBookmark(params, bookmark);
}

}  // namespace

void TIdURI::SetURI(std::string_view uri) {
  FURI.assign(uri);
  for (char& c : FURI)
    if (c == '\\') c = '/';
  Protocol.clear();
  Username.clear();
  Password.clear();
  Host.clear();
  Port.clear();
  Path.clear();
  Document.clear();
  Params.clear();
  Bookmark.clear();
  IPVersion = Id_IPv4;

  std::string rest = FURI;
  // "://" inside a path or query ("/go?to=http://x") does not make a protocol.
  size_t scheme = rest.find("://");
  if (scheme != std::string::npos && rest.find_first_of("/?#") < scheme) scheme = std::string::npos;
  if (scheme != std::string::npos) {
    Protocol = rest.substr(0, scheme);
    rest.erase(0, scheme + 3);
    SplitParams(rest, Params, Bookmark);

    size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    rest = slash == std::string::npos ? std::string() : rest.substr(slash + 1);

    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
      std::string userInfo = authority.substr(0, at);
      authority.erase(0, at + 1);
      size_t colon = userInfo.find(':');
      Username = userInfo.substr(0, colon);
      if (colon != std::string::npos) Password = userInfo.substr(colon + 1);
      if (Username.empty()) Password.clear();
    }

    size_t open = authority.find('[');
    size_t close = authority.find(']');
    if (open != std::string::npos && close != std::string::npos && close > open) {
      Host = authority.substr(open + 1, close - open - 1);
      std::string afterHost = authority.substr(close + 1);
      size_t colon = afterHost.find(':');
      Port = colon == std::string::npos ? std::string() : afterHost.substr(colon + 1);
      IPVersion = Id_IPv6;
    } else {
      size_t colon = authority.find(':');
      Host = authority.substr(0, colon);
      if (colon != std::string::npos) Port = authority.substr(colon + 1);
    }

    size_t lastSlash = rest.rfind('/');
    if (lastSlash != std::string::npos) {
      Path = "/" + rest.substr(0, lastSlash + 1);
      rest.erase(0, lastSlash + 1);
    } else {
      Path = "/";
    }
  } else {
    SplitParams(rest, Params, Bookmark);
    size_t lastSlash = rest.rfind('/');
    if (lastSlash != std::string::npos) {
      Path = rest.substr(0, lastSlash + 1);
      rest.erase(0, lastSlash + 1);
    }
  }
  Document = std::move(rest);
}

std::string TIdURI::GetPathAndParams() const {
  std::string result = Path + Document;
  if (!Params.empty()) result += "?" + Params;
  return result;
}

std::string TIdURI::GetFullURI(bool withAuthInfo, bool withBookmark) const {
  if (Protocol.empty()) throw EIdURIException("Protocol field is empty");
  if (Host.empty()) throw EIdURIException("Host field is empty");
  std::string result = Protocol + "://";
  if (withAuthInfo && !Username.empty()) {
    result += Username;
    if (!Password.empty()) result += ":" + Password;
    result += "@";
  }
  result += IPVersion == Id_IPv6 ? "[" + Host + "]" : Host;
  if (!Port.empty()) {
    const bool isDefault = (SameText(Protocol, "http") && Port == "80") ||
                           (SameText(Protocol, "https") && Port == "443") ||
                           (SameText(Protocol, "ftp") && Port == "21");
    if (!isDefault) result += ":" + Port;
  }
  result += GetPathAndParams();
  if (withBookmark && !Bookmark.empty()) result += "#" + Bookmark;
  return result;
}

std::string TIdURI::URLDecode(std::string_view text) {
  return PercentDecode(text, pfBytesAndUnicode);
}

void TIdURI::DecodeTargetPath(std::string_view target, std::string& out) {
  out.clear();
  target = target.substr(0, target.find('?'));
  target = target.substr(0, target.find('#'));
  // No escape can span the split between Path and Document (a "/"), so decoding them apart or
  // together is the same.
  if (target.find('\\') == std::string_view::npos) {
    PercentDecodeAppend(target, pfBytesAndUnicode, out);
    return;
  }
  std::string slashed(target);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  PercentDecodeAppend(slashed, pfBytesAndUnicode, out);
}

std::string TIdURI::PathEncode(std::string_view path) {
  return PercentEncode(path, [](unsigned char c) {
    return IsUnreserved(c) || IsSubDelimiter(c) || c == ':' || c == '@' || c == '/';
  });
}

std::string TIdURI::ParamsEncode(std::string_view params) {
  return PercentEncode(params, [](unsigned char c) {
    return IsUnreserved(c) || (IsSubDelimiter(c) && c != '+') || c == ':' || c == '@' || c == '/' ||
           c == '?';
  });
}

std::string TIdURI::URLEncode(std::string_view uri) {
  TIdURI parsed(uri);
  parsed.Path = PathEncode(parsed.Path);
  parsed.Document = PathEncode(parsed.Document);
  parsed.Params = ParamsEncode(parsed.Params);
  if (parsed.Protocol.empty()) {
    std::string result = parsed.GetPathAndParams();
    if (!parsed.Bookmark.empty()) result += "#" + parsed.Bookmark;
    return result;
  }
  return parsed.GetFullURI();
}
