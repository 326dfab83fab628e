/*
 * Reads and writes JSON documents as trees of named nodes. TkezJSONParser is a lenient
 * recursive-descent reader that fills a TkezJSON's node list. Under each object or array node it
 * creates a nested TkezJSON through NestedDocument. WriteText and WriteNode walk the same tree
 * back to text, writing scalar values as stored. Each document is kept alive by an owner component
 * or, when standalone, by a holder in a process-wide list until FreeJSONDocument.
 * TkezStrictJSONChecker is a separate, exact validator behind kezIsStrictJSONObject, which also
 * demands unique member names.
 */
#include "kezJSON.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "Codecs.h"
#include "Exceptions.h"
#include "SysUtils.h"

namespace {

// Deeper nesting ends the parse as a fault instead of exhausting the stack.
constexpr int kMaxNesting = 512;

// Length of the UTF-8 sequence at text[pos] and its code point. A byte that does not start a
// well-formed sequence (stray continuation, overlong, surrogate, above U+10FFFF, truncated) counts
// alone, as U+FFFD.
size_t DecodeUtf8(std::string_view text, size_t pos, char32_t& cp) {
  const TUTF8Sequence sequence =
      UTF8DecodeAt({reinterpret_cast<const uint8_t*>(text.data()) + pos, text.size() - pos});
  cp = sequence.CodePoint;
  // A zero length from UTF8DecodeAt is turned into 1 so that every loop over the text advances.
  return sequence.Length > 0 ? sequence.Length : 1;
}

void AppendUnicodeEscape(std::string& out, unsigned unit) {
  const char escape[] = {'\\',
                         'u',
                         kHexDigitsUpper[(unit >> 12) & 15],
                         kHexDigitsUpper[(unit >> 8) & 15],
                         kHexDigitsUpper[(unit >> 4) & 15],
                         kHexDigitsUpper[unit & 15]};
  out.append(escape, sizeof escape);
}

void CheckIndex(int32_t i) {
  // Only negative indices raise. An index past the end is left to the caller, where reads give
  // null and writes do nothing.
  if (i < 0) throw EListError("List index out of bounds (" + std::to_string(i) + ")");
}

TkezObjectJSONPtr AsNode(IkezObjectJSONPtr value) {
  // Only the concrete node type can be stored in a document. Any other implementation of the
  // interface, or null, raises.
  auto node = std::dynamic_pointer_cast<TkezObjectJSON>(std::move(value));
  if (!node) throw EArgumentException("Invalid JSON node");
  return node;
}

// The stored value as text, without a copy when it is text already.
std::string_view ValueText(const Variant& value, std::string& scratch) {
  if (const std::string* text = value.TextPtr()) return *text;
  // In this case the returned view points into scratch, so scratch must outlive it.
  scratch = value.AsString();
  return scratch;
}

// '"name":', nothing escaped.
void AppendPrefix(std::string& out, const std::string& name) {
  // Parsed names are the raw characters between the quotes, so their escapes are written back
  // exactly as read.
  out += '"';
  out += name;
  out += "\":";
}

// The factory's holders of standalone documents, keyed by their document.
class THolderList {
 public:
  void Add(std::unique_ptr<TkezOwnerComponent> holder) {
    // The key is read before the holder is moved into the map, which leaves the local pointer
    // empty.
    const IkezJSON* key = holder->FInstance.get();
    std::lock_guard lock(FLock);
    FHolders.emplace(key, std::move(holder));
  }

  // Null when the document was not created standalone; otherwise the holder leaves the map and
  // passes to the caller.
  std::unique_ptr<TkezOwnerComponent> Extract(const IkezJSON* document) {
    std::lock_guard lock(FLock);
    auto found = FHolders.find(document);
    if (found == FHolders.end()) return nullptr;
    auto holder = std::move(found->second);
    FHolders.erase(found);
    return holder;
  }

 private:
  std::mutex FLock;
  std::unordered_map<const IkezJSON*, std::unique_ptr<TkezOwnerComponent>> FHolders;
};

// Never destroyed, so that objects torn down at exit may still free their documents.
THolderList& Holders() {
  static auto* holders = new THolderList;
  return *holders;
}

}  // namespace

// Recursive descent over the whole text, one function per production. A fault anywhere fails
// every enclosing body, so the parse simply stops: nodes completed before it stay, and the cursor
// is never rewound. Tokens are taken as views and copied once into their node.
class TkezJSONParser {
 public:
  // Only a view is kept, so the text must outlive the parser; every token and node name is taken
  // from it.
  explicit TkezJSONParser(std::string_view text) : FText(text) {}

  void ParseDocument(TkezJSON& document) {
    // Only the very first character decides the kind. Text that opens with blanks before '[' goes
    // to ParseObjectBody and stops there.
    document.FIsArray = !FText.empty() && FText[0] == '[';
    if (document.FIsArray)
      ParseListBody(document);
    else
      ParseObjectBody(document);
  }

 private:
  bool AtEnd() const { return FPos >= FText.size(); }
  bool At(char c) const { return FPos < FText.size() && FText[FPos] == c; }

  // Tab, line feed, form feed, carriage return, space, and "#" comments up to a line feed.
  void SkipWhitespace() {
    while (!AtEnd()) {
      switch (FText[FPos]) {
        case '\t':
        case '\n':
        case '\f':
        case '\r':
        case ' ':
          ++FPos;
          break;
        case '#': {
          // The line feed itself is left for the next pass of the loop; a comment without one runs
          // to the end of the text.
          const size_t lineFeed = FText.find('\n', FPos);
          FPos = lineFeed == std::string_view::npos ? FText.size() : lineFeed;
          break;
        }
        default:
          return;
      }
    }
  }

  bool ParseObjectBody(TkezJSON& document) {
    SkipWhitespace();
    if (!At('{')) return false;
    ++FPos;
    for (;;) {
      if (AtEnd()) return false;
      SkipWhitespace();
      if (At('}')) {
        ++FPos;
        return true;
      }
      if (!ScanStringToken()) return false;
      // A view into the text, not into FToken, so it stays valid while later scans overwrite
      // FToken.
      const std::string_view name = FToken;
      SkipWhitespace();
      if (!At(':')) return false;
      ++FPos;
      SkipWhitespace();
      if (!ParseValue(document, name)) return false;
      SkipWhitespace();
      // Trailing commas are tolerated as well: {"a":1 "b":2,} yields two members.
      if (At(',')) ++FPos;  // a missing comma is tolerated
    }
  }

  bool ParseListBody(TkezJSON& document) {
    SkipWhitespace();
    if (!At('[')) return false;
    ++FPos;
    for (;;) {
      if (AtEnd()) return false;
      SkipWhitespace();
      if (At(']')) {
        ++FPos;
        return true;
      }
      // List items are stored with empty names.
      if (!ParseValue(document, {})) return false;
      SkipWhitespace();
      if (At(',')) ++FPos;
    }
  }

  // Parses one value and appends its node, named name, to document.
  bool ParseValue(TkezJSON& document, std::string_view name) {
    SkipWhitespace();
    if (AtEnd()) return false;
    if (At('[')) return ParseContainer(document, name, kezJSONList);
    if (At('{')) return ParseContainer(document, name, kezJSONObject);
    return ParseScalar(document, name);
  }

  // Out of line, like the appends below, so that each nesting level costs little stack.
  [[gnu::noinline]] bool ParseScalar(TkezJSON& document, std::string_view name) {
    const size_t start = FPos;
    switch (FText[FPos]) {
      case '"':
        // String values are stored as the raw token, escapes included.
        return ScanStringToken() && Append(document, name, kezJSONString, FToken);
      case 'f':
      case 'F':
        return ScanWord("false") && Append(document, name, kezJSONBoolean, "false");
      case 't':
      case 'T':
        // The word is matched in any letter case but stored in lower case, so TRUE is kept as
        // true.
        return ScanWord("true") && Append(document, name, kezJSONBoolean, "true");
      case 'n':
      case 'N':
        return ScanWord("null") && Append(document, name, kezJSONNull, "null");
      default:
        // The number's text is stored as written, for example +007 or -1.5e3.
        return IsNumberStart(FText[FPos]) && ScanNumber() &&
               Append(document, name, kezJSONNumber, FText.substr(start, FPos - start));
    }
  }

  // The container's node is kept whatever its body's outcome.
  bool ParseContainer(TkezJSON& document, std::string_view name, TkezJSONtype type) {
    // FDepth starts at 1 for the document itself, so at most 511 containers may nest inside it.
    // The 511th is checked at depth 511; the next one, at 512, fails.
    if (FDepth >= kMaxNesting) return false;
    TkezJSON& nested = AppendContainer(document, name, type);
    ++FDepth;
    const bool parsed = type == kezJSONList ? ParseListBody(nested) : ParseObjectBody(nested);
    --FDepth;
    return parsed;
  }

  [[gnu::noinline]] static TkezJSON& AppendContainer(TkezJSON& document, std::string_view name,
                                                     TkezJSONtype type) {
    // NestedDocument leaves a list node's type as it is. The nested document's own array flag is
    // not set here: WriteNode writes list nodes from their items, and Value sets the flag before
    // producing text.
    auto node = std::make_shared<TkezObjectJSON>(std::string(name), type);
    TkezJSON& nested = node->NestedDocument();
    document.FData.Add(std::move(node));
    return nested;
  }

  [[gnu::noinline]] static bool Append(TkezJSON& document, std::string_view name, TkezJSONtype type,
                                       std::string_view text) {
    document.FData.Add(
        std::make_shared<TkezObjectJSON>(std::string(name), type, Variant(std::string(text))));
    return true;
  }

  // Sets FToken: the raw characters between the quotes of a string. Member names may also be the
  // bare word true or false in any letter case, which yields the word as written.
  bool ScanStringToken() {
    SkipWhitespace();
    if (AtEnd()) return false;
    if (!At('"')) {
      // A bare word can only be a member name, because ParseScalar calls this scanner only when it
      // sees a quote.
      for (std::string_view word : {"true", "false"}) {
        if (SameText(FText.substr(FPos, word.size()), word)) {
          FToken = FText.substr(FPos, word.size());
          FPos += word.size();
          return true;
        }
      }
      return false;
    }
    const size_t start = ++FPos;
    while (!AtEnd()) {
      if (At('"')) {
        // Escape pairs are consumed whole, so a quote after a backslash here follows an escaped
        // backslash; it still closes the string when a closer follows.
        const bool afterBackslash = FText[FPos - 1] == '\\';
        // In {"k":"a\\"} the final quote follows an escaped backslash and is followed by '}', so
        // it closes the string with the token a\\.
        if (!afterBackslash || (FPos + 1 < FText.size() && IsCloser(FText[FPos + 1]))) {
          FToken = FText.substr(start, FPos - start);
          ++FPos;
          return true;
        }
        // A quote that does not close the string is taken as content, and scanning goes on.
        ++FPos;
      }
      if (!ScanCharacterUnit()) return false;
    }
    return false;
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static bool IsNumberStart(char c) { return c == '+' || c == '-' || IsDigit(c); }
  static bool IsCloser(char c) { return c == '}' || c == ']' || c == ','; }

  // "\u" with four more characters (UTF-16 units, not necessarily hex digits), a backslash with
  // any other character, or one character.
  bool ScanCharacterUnit() {
    if (AtEnd()) return false;
    if (FText[FPos] != '\\') {
      ++FPos;
      return true;
    }
    // A backslash as the last character fails the string.
    if (FPos + 1 >= FText.size()) return false;
    if (FText[FPos + 1] == 'u') {
      size_t pos = FPos + 2;
      int units = 0;
      while (units < 4 && pos < FText.size()) {
        char32_t cp;
        pos += DecodeUtf8(FText, pos, cp);
        units += cp >= 0x10000 ? 2 : 1;
      }
      if (units >= 4) {
        FPos = pos;
        return true;
      }
    }
    FPos += 2;
    return true;
  }

  // The next word.size() characters equal word in any letter case.
  bool ScanWord(std::string_view word) {
    // substr clips at the end of the text, so a word cut short by the end never matches.
    if (!SameText(FText.substr(FPos, word.size()), word)) return false;
    FPos += word.size();
    return true;
  }

  // [+-] digits [. digits] [(e|E) [+-] digits]
  bool ScanNumber() {
    // Looser than JSON: a leading plus sign and leading zeros are accepted. A fraction or exponent
    // still needs digits, so 1. and 1e fail.
    if (At('+') || At('-')) ++FPos;
    if (!ScanDigits()) return false;
    if (At('.')) {
      ++FPos;
      if (!ScanDigits()) return false;
    }
    if (At('e') || At('E')) {
      ++FPos;
      if (At('+') || At('-')) ++FPos;
      if (!ScanDigits()) return false;
    }
    return true;
  }

  bool ScanDigits() {
    const size_t start = FPos;
    while (!AtEnd() && IsDigit(FText[FPos])) ++FPos;
    return FPos > start;
  }

  std::string_view FText;
  std::string_view FToken;  // the last string token scanned
  size_t FPos = 0;
  // Counts the document itself as the first level.
  int FDepth = 1;
};

// --- TkezObjectJSONList ---

// Nested nodes that nobody else holds are taken over and released here too, so that tearing
// down a deep tree needs no deep recursion.
void TkezObjectJSONList::Clear() noexcept {
  std::vector<TkezObjectJSONPtr> pending;
  // FItems is emptied first, so the list is already empty while the nodes are released.
  pending.swap(FItems);
  while (!pending.empty()) {
    TkezObjectJSONPtr node = std::move(pending.back());
    pending.pop_back();
    // This only applies to a node held by nothing but this list, whose nested document is held
    // only by that node. Its children are moved here, so freeing the node finds an empty nested
    // list, and a tree of any depth is released without deep recursion. Nodes shared elsewhere are
    // just released and freed by their last holder.
    if (node.use_count() == 1 && node->FJSONObject.use_count() == 1) {
      auto& nested = node->FJSONObject->FData.FItems;
      try {
        pending.insert(pending.end(), std::make_move_iterator(nested.begin()),
                       std::make_move_iterator(nested.end()));
        nested.clear();
      } catch (const std::bad_alloc&) {
        // Released by recursion instead.
      }
    }
  }
}

// --- TkezObjectJSON ---

TkezObjectJSON::TkezObjectJSON(std::string name, TkezJSONtype type, Variant value)
    : FValue(std::move(value)), FName(std::move(name)), FJSONType(type) {}

TkezJSON& TkezObjectJSON::NestedDocument() {
  // Created on first use. A scalar node that gains a nested document becomes an object node, so
  // calling GetNode on a string node makes it be written as an object from then on. A list node
  // stays a list.
  if (!FJSONObject) {
    FJSONObject = std::make_shared<TkezJSON>();
    if (FJSONType != kezJSONList) FJSONType = kezJSONObject;
  }
  return *FJSONObject;
}

IkezJSONPtr TkezObjectJSON::JSONObject() {
  NestedDocument();
  return FJSONObject;
}

// Null clears the nested document; any other document must be the concrete type. The node's type
// is not changed.
void TkezObjectJSON::SetJSONObject(IkezJSONPtr value) {
  auto document = std::dynamic_pointer_cast<TkezJSON>(value);
  if (value && !document) throw EArgumentException("Invalid JSON document");
  FJSONObject = std::move(document);
}

// These forwarders go through NestedDocument, so they too create the nested document and may turn
// a scalar node into an object.
IkezObjectJSONPtr TkezObjectJSON::GetNode(std::string_view name) {
  return NestedDocument().GetNode(name);
}

void TkezObjectJSON::SetNode(std::string_view name, IkezObjectJSONPtr value) {
  NestedDocument().SetNode(name, std::move(value));
}

IkezObjectJSONPtr TkezObjectJSON::GetItem(int32_t i) {
  return NestedDocument().GetItem(i);
}

void TkezObjectJSON::SetItem(int32_t i, IkezObjectJSONPtr value) {
  NestedDocument().SetItem(i, std::move(value));
}

Variant TkezObjectJSON::Value() {
  switch (FJSONType) {
    case kezJSONObject:
      return NestedDocument().Text();
    case kezJSONList: {
      TkezJSON& document = NestedDocument();
      // The getter sets the nested document's array flag so that Text writes square brackets.
      document.SetIsArray(true);
      return document.Text();
    }
    default:
      return FValue;
  }
}

int32_t TkezObjectJSON::Count() const {
  // Reading the count never creates a nested document; a node without one counts 0.
  return FJSONObject ? FJSONObject->Count() : 0;
}

// --- TkezJSON ---

TkezObjectJSONPtr TkezJSON::FindNode(std::string_view name) const {
  // Linear scan: with repeated names, the first match wins.
  for (const auto& node : FData)
    if (node->FName == name) return node;
  return nullptr;
}

IkezObjectJSONPtr TkezJSON::GetNode(std::string_view name) const {
  return FindNode(name);
}

void TkezJSON::SetNode(std::string_view name, IkezObjectJSONPtr value) {
  // Replaces the first node of that name. When no node has that name, nothing is added and value
  // is not checked.
  for (int32_t i = 0; i < FData.Count(); ++i) {
    if (FData[i]->FName == name) {
      FData[i] = AsNode(std::move(value));
      return;
    }
  }
}

IkezObjectJSONPtr TkezJSON::GetItem(int32_t i) const {
  CheckIndex(i);
  return i < FData.Count() ? FData[i] : nullptr;
}

void TkezJSON::SetItem(int32_t i, IkezObjectJSONPtr value) {
  CheckIndex(i);
  if (i < FData.Count()) FData[i] = AsNode(std::move(value));
}

TkezObjectJSONPtr TkezJSON::AddMember(std::string_view name, TkezJSONtype type, Variant value) {
  // An existing member keeps its node and type and only takes the new value. AddPair("n", 1) then
  // AddPair("n", true) leaves a number node whose text is true.
  if (auto node = FindNode(name)) {
    node->FValue = std::move(value);
    return node;
  }
  return AppendMember(name, type, std::move(value));
}

TkezObjectJSONPtr TkezJSON::AppendMember(std::string_view name, TkezJSONtype type, Variant value) {
  auto node = std::make_shared<TkezObjectJSON>(
      FEscapeStrings ? EscapeJSONString(name) : std::string(name), type, std::move(value));
  FData.Add(node);
  return node;
}

IkezObjectJSONPtr TkezJSON::AddPair(std::string_view name, std::string_view value) {
  if (auto node = FindNode(name)) {
    // An existing member takes the text unescaped, and its quoting flag keeps its old setting.
    node->FValue = std::string(value);
    return node;
  }
  auto node = AppendMember(name, kezJSONString,
                           FEscapeStrings ? EscapeJSONString(value) : std::string(value));
  // Text that starts like an object or array is written as raw JSON.
  if (!value.empty() && (value[0] == '{' || value[0] == '[')) node->FQuoted = false;
  return node;
}

IkezObjectJSONPtr TkezJSON::AddPair(std::string_view name, int32_t value) {
  // Numbers are kept as variants and turned into text only when written.
  return AddMember(name, kezJSONNumber, value);
}

IkezObjectJSONPtr TkezJSON::AddPair(std::string_view name, int64_t value) {
  return AddMember(name, kezJSONNumber, value);
}

IkezObjectJSONPtr TkezJSON::AddPair(std::string_view name, double value) {
  return AddMember(name, kezJSONNumber, value);
}

// Stored as the words JSON uses, also when an existing member takes the value, so that
// BoolToStr's "True"/"False" never reaches the output.
IkezObjectJSONPtr TkezJSON::AddPair(std::string_view name, bool value) {
  return AddMember(name, kezJSONBoolean, value ? "true" : "false");
}

IkezObjectJSONPtr TkezJSON::AddPair(std::string_view name) {
  // A named null never writes this empty value: WriteScalar writes the word null for it.
  return AddMember(name, kezJSONNull, std::string());
}

IkezObjectJSONPtr TkezJSON::AddObject(std::string_view name, std::string_view json) {
  return AddNested(name, kezJSONObject, json);
}

IkezObjectJSONPtr TkezJSON::AddArray(std::string_view name, std::string_view json) {
  return AddNested(name, kezJSONList, json);
}

TkezObjectJSONPtr TkezJSON::AddNested(std::string_view name, TkezJSONtype type,
                                      std::string_view json) {
  if (auto node = FindNode(name)) {
    node->FValue = std::string(json);
    return node;
  }
  // The node is appended empty, and then its nested document is read from json.
  auto node = AppendMember(name, type, {});
  node->NestedDocument().Read(json);
  return node;
}

void TkezJSON::Read(std::string_view text) {
  // The previous nodes live until the parse ends, in case text points into one of them.
  TkezObjectJSONList previous = std::move(FData);
  FData = TkezObjectJSONList();
  // Parse faults are not reported; the document keeps whatever was read before the fault.
  TkezJSONParser(text).ParseDocument(*this);
}

std::string TkezJSON::Text() const {
  std::string out;
  WriteText(out);
  return out;
}

void TkezJSON::WriteText(std::string& out) const {
  if (FData.Count() == 0) {
    out += FIsArray ? "[]" : "{}";
    return;
  }
  out += FIsArray ? '[' : '{';
  bool first = true;
  for (const auto& node : FData) {
    // A node that wrote nothing leaves the previous comma to serve as the separator.
    if (!first && out.back() != ',') out += ',';
    first = false;
    // For [1, undefined, 2] the output is [1,2]: the undefined node writes nothing, and the comma
    // after 1 serves.
    WriteNode(out, *node, FIsArray);
  }
  out += FIsArray ? ']' : '}';
}

void TkezJSON::WriteNode(std::string& out, const TkezObjectJSON& node, bool inArray) {
  switch (node.FJSONType) {
    case kezJSONObject:
      // An object node inside an array drops its name; a missing nested document is written as {}.
      if (!inArray) AppendPrefix(out, node.FName);
      if (node.FJSONObject)
        node.FJSONObject->WriteText(out);
      else
        out += "{}";
      return;
    case kezJSONList:
      // A list node writes its name whenever it has one, whatever inArray says; parsed array items
      // have empty names.
      if (!node.FName.empty()) AppendPrefix(out, node.FName);
      out += '[';
      // Items are written here directly, with a comma between each, so the nested document's array
      // flag does not matter.
      if (node.FJSONObject) {
        bool first = true;
        for (const auto& item : node.FJSONObject->FData) {
          if (!first) out += ',';
          first = false;
          WriteNode(out, *item, true);
        }
      }
      out += ']';
      return;
    default:
      WriteScalar(out, node, inArray);
  }
}

// Out of line so that the recursion through containers costs little stack per level.
[[gnu::noinline]] void TkezJSON::WriteScalar(std::string& out, const TkezObjectJSON& node,
                                             bool inArray) {
  std::string scratch;
  const std::string_view text = ValueText(node.FValue, scratch);
  switch (node.FJSONType) {
    case kezJSONString: {
      if (!inArray) AppendPrefix(out, node.FName);
      // Text that already starts with a quote is written as is, and nodes marked unquoted by
      // AddPair are written raw.
      const bool quote = node.FQuoted && (text.empty() || text[0] != '"');
      if (quote) out += '"';
      out += text;
      if (quote) out += '"';
      return;
    }
    case kezJSONNumber: {
      if (!inArray) AppendPrefix(out, node.FName);
      const size_t from = out.size();
      out += text;
      // Only the newly appended text is touched: a number stored as 3,5 is written as 3.5.
      std::replace(out.begin() + from, out.end(), ',', '.');
      return;
    }
    case kezJSONBoolean:
      if (!inArray) AppendPrefix(out, node.FName);
      out += text;
      return;
    case kezJSONNull:
      // An array item writes its stored text, which the parser sets to null; a member always
      // writes the word itself.
      if (inArray) {
        out += text;
      } else {
        AppendPrefix(out, node.FName);
        out += "null";
      }
      return;
    default:  // undefined writes nothing
      return;
  }
}

// --- owner components and the factory ---

TkezOwnerComponent::~TkezOwnerComponent() {
  // Owners hold shared references, so documents may outlive their owner. Clearing the
  // back-pointers keeps them from pointing at it afterwards.
  for (const auto& document : FComponents) document->FOwner = nullptr;
}

void TkezOwnerComponent::InsertComponent(const TkezJSONPtr& document) {
  // Adding a document twice to the same owner does nothing, and a document moves from any previous
  // owner rather than being held by two.
  if (document->FOwner == this) return;
  if (document->FOwner) document->FOwner->RemoveComponent(document.get());
  document->FOwner = this;
  FComponents.push_back(document);
}

void TkezOwnerComponent::RemoveComponent(const TkezJSON* document) {
  auto found = std::find_if(FComponents.begin(), FComponents.end(),
                            [&](const TkezJSONPtr& owned) { return owned.get() == document; });
  if (found == FComponents.end()) return;
  (*found)->FOwner = nullptr;
  FComponents.erase(found);
}

IkezJSONPtr CreateJSONDocument(TkezOwnerComponent* owner) {
  auto document = std::make_shared<TkezJSON>();
  if (owner) {
    owner->InsertComponent(document);
    return document;
  }
  // A standalone document gets its own holder. The holder's FInstance keeps the document alive in
  // the global list until FreeJSONDocument, and the caller's pointer is a second reference.
  auto holder = std::make_unique<TkezOwnerComponent>();
  holder->FInstance = document;
  Holders().Add(std::move(holder));
  return document;
}

void FreeJSONDocument(const IkezJSONPtr& document) {
  if (!document) return;
  // The holder is destroyed outside the list's lock.
  if (Holders().Extract(document.get())) return;
  // A document with an owner is only detached; the caller's own pointer still keeps it alive.
  auto* owned = dynamic_cast<TkezJSON*>(document.get());
  if (owned && owned->Owner()) owned->Owner()->RemoveComponent(owned);
}

void AppendJSONStringContent(std::string& out, std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      AppendUnicodeEscape(out, byte);
    } else {
      out += c;
    }
  }
}

std::string JSONStringContent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendJSONStringContent(out, text);
  return out;
}

std::string EscapeJSONString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      char32_t cp;
      i += DecodeUtf8(text, i, cp);
      if (cp >= 0x10000) {
        cp -= 0x10000;
        AppendUnicodeEscape(out, 0xD800 + (cp >> 10));
        AppendUnicodeEscape(out, 0xDC00 + (cp & 0x3FF));
      } else {
        AppendUnicodeEscape(out, cp);
      }
      continue;
    }
    ++i;
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
      // The solidus is escaped too, so a/b becomes a\/b.
      case '/':
      case '\\':
        out += '\\';
        out += static_cast<char>(c);
        break;
      default:
        if (c < 0x20)
          AppendUnicodeEscape(out, c);
        else
          out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {

// One pass over the text; each object keeps the decoded names it has seen.
class TkezStrictJSONChecker {
 public:
  explicit TkezStrictJSONChecker(std::string_view text) : FText(text) {}

  bool CheckObjectDocument() {
    SkipBlanks();
    if (!At('{') || !Object()) return false;
    SkipBlanks();
    // Anything after the object other than blanks fails the check.
    return FPos == FText.size();
  }

 private:
  bool At(char c) const { return FPos < FText.size() && FText[FPos] == c; }

  // Only the four JSON blanks count here. Unlike the lenient parser, form feeds and '#' comments
  // are not accepted.
  void SkipBlanks() {
    while (FPos < FText.size() && (FText[FPos] == ' ' || FText[FPos] == '\t' ||
                                   FText[FPos] == '\n' || FText[FPos] == '\r')) {
      ++FPos;
    }
  }

  bool Value() {
    SkipBlanks();
    if (FPos >= FText.size()) return false;
    switch (FText[FPos]) {
      case '{':
        return Object();
      case '[':
        return Array();
      case '"': {
        std::string ignored;
        return String(ignored);
      }
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default:
        // Anything else must be a number; Number fails on characters that cannot start one.
        return Number();
    }
  }

  bool Object() {
    // FDepth starts at 0 and counts this object, so 512 nested containers pass and the 513th
    // fails. A failed level is never decremented, since the whole check ends.
    if (++FDepth > kMaxNesting) return false;
    ++FPos;
    std::unordered_set<std::string> names;
    SkipBlanks();
    if (At('}')) {
      ++FPos;
      --FDepth;
      return true;
    }
    for (;;) {
      SkipBlanks();
      std::string name;
      if (!At('"') || !String(name)) return false;
      if (!names.insert(std::move(name)).second) return false;
      SkipBlanks();
      if (!At(':')) return false;
      ++FPos;
      if (!Value()) return false;
      SkipBlanks();
      if (At('}')) {
        ++FPos;
        --FDepth;
        return true;
      }
      // A comma must be followed by another member: {"a":1,} fails at the '}' after the comma.
      if (!At(',')) return false;
      ++FPos;
    }
  }

  bool Array() {
    if (++FDepth > kMaxNesting) return false;
    ++FPos;
    SkipBlanks();
    if (At(']')) {
      ++FPos;
      --FDepth;
      return true;
    }
    for (;;) {
      // [1,] fails because Value sends the ']' to Number.
      if (!Value()) return false;
      SkipBlanks();
      if (At(']')) {
        ++FPos;
        --FDepth;
        return true;
      }
      if (!At(',')) return false;
      ++FPos;
    }
  }

  bool Word(std::string_view word) {
    // Matches exact lower case only, unlike the lenient parser.
    if (FText.substr(FPos, word.size()) != word) return false;
    FPos += word.size();
    return true;
  }

  bool Digits() {
    const size_t start = FPos;
    while (FPos < FText.size() && FText[FPos] >= '0' && FText[FPos] <= '9') ++FPos;
    return FPos > start;
  }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  bool Number() {
    if (At('-')) ++FPos;
    // A leading 0 ends the integer part. In 01 the 1 is left over, and the enclosing object or
    // array then fails on it.
    if (At('0')) {
      ++FPos;
    } else if (!Digits()) {
      return false;
    }
    if (At('.')) {
      ++FPos;
      if (!Digits()) return false;
    }
    if (At('e') || At('E')) {
      ++FPos;
      if (At('+') || At('-')) ++FPos;
      if (!Digits()) return false;
    }
    return true;
  }

  // Four hexadecimal digits after "\u".
  bool HexUnit(uint32_t& unit) {
    if (FPos + 4 > FText.size()) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = HexDigitValue(FText[FPos++]);
      if (digit < 0) return false;
      unit = (unit << 4) | static_cast<uint32_t>(digit);
    }
    return true;
  }

  bool Escape(std::string& decoded) {
    if (FPos >= FText.size()) return false;
    const char c = FText[FPos++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        decoded += c;
        return true;
      case 'b':
        decoded += '\b';
        return true;
      case 'f':
        decoded += '\f';
        return true;
      case 'n':
        decoded += '\n';
        return true;
      case 'r':
        decoded += '\r';
        return true;
      case 't':
        decoded += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    uint32_t unit = 0;
    if (!HexUnit(unit)) return false;
    // A low surrogate may not come first or stand alone.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      uint32_t low = 0;
      if (FText.substr(FPos, 2) != "\\u") return false;
      FPos += 2;
      if (!HexUnit(low) || low < 0xDC00 || low > 0xDFFF) return false;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    AppendUTF8(decoded, unit);
    return true;
  }

  bool String(std::string& decoded) {
    ++FPos;
    while (FPos < FText.size()) {
      const auto c = static_cast<unsigned char>(FText[FPos]);
      if (c == '"') {
        ++FPos;
        return true;
      }
      // Raw control characters are not allowed inside strings. Bytes from 0x80 are copied as they
      // are, since their UTF-8 was checked over the whole text beforehand.
      if (c < 0x20) return false;
      ++FPos;
      if (c == '\\') {
        if (!Escape(decoded)) return false;
      } else {
        decoded += static_cast<char>(c);
      }
    }
    return false;
  }

  std::string_view FText;
  size_t FPos = 0;
  int FDepth = 0;
};

}  // namespace

bool kezIsStrictJSONObject(std::string_view text) {
  // UTF-8 is validated once over the whole text, so the checker itself never has to decode
  // multi-byte characters.
  if (!IsValidUTF8(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()))) {
    return false;
  }
  return TkezStrictJSONChecker(text).CheckObjectDocument();
}
