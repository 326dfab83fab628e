// Lenient JSON documents: scalar values keep their source text, the parser never raises and keeps
// what it parsed before a fault, and the writer is compact (no spaces, insertion order).
//
// Lifetime is expressed with shared handles: a node belongs to its document, a nested document to
// its node, a standalone document to its factory holder, and any handle a caller keeps postpones
// destruction until the caller drops it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Variant.h"

enum TkezJSONtype : uint8_t {
  kezJSONUndefined,  // writes nothing
  kezJSONObject,
  kezJSONList,
  kezJSONString,
  kezJSONNumber,
  kezJSONBoolean,
  kezJSONNull
};

class IkezJSON;
class IkezObjectJSON;
using IkezJSONPtr = std::shared_ptr<IkezJSON>;
using IkezObjectJSONPtr = std::shared_ptr<IkezObjectJSON>;

// One member or element. Node-level GetNode/SetNode/GetItem/SetItem work on the nested document.
class IkezObjectJSON {
 public:
  virtual ~IkezObjectJSON() = default;

  // Creates an empty nested document when there is none; a node that is not a list then becomes
  // an object.
  virtual IkezJSONPtr JSONObject() = 0;
  virtual TkezJSONtype JSONType() const = 0;
  virtual void SetJSONObject(IkezJSONPtr value) = 0;
  virtual void SetJSONType(TkezJSONtype value) = 0;
  virtual IkezObjectJSONPtr GetNode(std::string_view name) = 0;
  virtual void SetNode(std::string_view name, IkezObjectJSONPtr value) = 0;
  virtual IkezObjectJSONPtr GetItem(int32_t i) = 0;
  virtual void SetItem(int32_t i, IkezObjectJSONPtr value) = 0;
  // Object: the nested document's text; list: the same written as an array; else the stored value.
  virtual Variant Value() = 0;
  virtual void SetValue(Variant value) = 0;
  virtual int32_t Count() const = 0;
  virtual const std::string& Name() const = 0;
  virtual void SetName(std::string value) = 0;
  // Drops the nested document; the next JSONObject() creates a new empty one.
  virtual void Clear() = 0;
};

// A document: the members of one object or the elements of one array.
class IkezJSON {
 public:
  virtual ~IkezJSON() = default;

  virtual int32_t Count() const = 0;
  // First node whose name matches exactly, or null.
  virtual IkezObjectJSONPtr GetNode(std::string_view name) const = 0;
  // Replaces the first node named name; does nothing when there is none.
  virtual void SetNode(std::string_view name, IkezObjectJSONPtr value) = 0;
  // Null at or beyond Count; a negative index raises EListError.
  virtual IkezObjectJSONPtr GetItem(int32_t i) const = 0;
  virtual void SetItem(int32_t i, IkezObjectJSONPtr value) = 0;
  virtual bool IsArray() const = 0;
  virtual void SetIsArray(bool value) = 0;
  // A member already named name gets the value stored as given (kind, quoting and nested document
  // unchanged); otherwise a new member of the value's kind is appended. Returns the node.
  virtual IkezObjectJSONPtr AddPair(std::string_view name, std::string_view value) = 0;
  virtual IkezObjectJSONPtr AddPair(std::string_view name, int32_t value) = 0;
  virtual IkezObjectJSONPtr AddPair(std::string_view name, int64_t value) = 0;
  virtual IkezObjectJSONPtr AddPair(std::string_view name, double value) = 0;
  virtual IkezObjectJSONPtr AddPair(std::string_view name, bool value) = 0;
  // A literal would otherwise convert to bool rather than to string_view.
  IkezObjectJSONPtr AddPair(std::string_view name, const char* value) {
    return AddPair(name, std::string_view(value));
  }
  // The nested document of the new member reads json.
  virtual IkezObjectJSONPtr AddObject(std::string_view name, std::string_view json) = 0;
  virtual IkezObjectJSONPtr AddArray(std::string_view name, std::string_view json) = 0;
  virtual void Clear() = 0;
  // Empties the document and parses text into it; never raises.
  virtual void Read(std::string_view text) = 0;
  virtual std::string Text() const = 0;
};

class TkezJSON;
class TkezObjectJSON;
using TkezJSONPtr = std::shared_ptr<TkezJSON>;
using TkezObjectJSONPtr = std::shared_ptr<TkezObjectJSON>;

class TkezObjectJSON final : public IkezObjectJSON {
 public:
  TkezObjectJSON(std::string name, TkezJSONtype type, Variant value = {});

  IkezJSONPtr JSONObject() override;
  TkezJSONtype JSONType() const override { return FJSONType; }
  void SetJSONObject(IkezJSONPtr value) override;
  void SetJSONType(TkezJSONtype value) override { FJSONType = value; }
  IkezObjectJSONPtr GetNode(std::string_view name) override;
  void SetNode(std::string_view name, IkezObjectJSONPtr value) override;
  IkezObjectJSONPtr GetItem(int32_t i) override;
  void SetItem(int32_t i, IkezObjectJSONPtr value) override;
  Variant Value() override;
  void SetValue(Variant value) override { FValue = std::move(value); }
  int32_t Count() const override;
  const std::string& Name() const override { return FName; }
  void SetName(std::string value) override { FName = std::move(value); }
  void Clear() override { FJSONObject.reset(); }

 private:
  friend class TkezJSON;
  friend class TkezJSONParser;
  friend class TkezObjectJSONList;

  TkezJSON& NestedDocument();

  bool FQuoted = true;  // false: a string value is written without surrounding quotes
  Variant FValue;
  std::string FName;
  TkezJSONPtr FJSONObject;
  TkezJSONtype FJSONType;
};

// The nodes of one document in insertion order; duplicate names are kept.
class TkezObjectJSONList {
 public:
  TkezObjectJSONList() = default;
  TkezObjectJSONList(TkezObjectJSONList&&) = default;
  TkezObjectJSONList& operator=(TkezObjectJSONList&&) = default;
  ~TkezObjectJSONList() { Clear(); }

  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  const TkezObjectJSONPtr& operator[](size_t i) const { return FItems[i]; }
  TkezObjectJSONPtr& operator[](size_t i) { return FItems[i]; }
  void Add(TkezObjectJSONPtr node) { FItems.push_back(std::move(node)); }
  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }
  // Releases the nodes last to first.
  void Clear() noexcept;

 private:
  std::vector<TkezObjectJSONPtr> FItems;
};

class TkezOwnerComponent;

class TkezJSON final : public IkezJSON {
 public:
  TkezJSON() = default;

  int32_t Count() const override { return FData.Count(); }
  IkezObjectJSONPtr GetNode(std::string_view name) const override;
  void SetNode(std::string_view name, IkezObjectJSONPtr value) override;
  IkezObjectJSONPtr GetItem(int32_t i) const override;
  void SetItem(int32_t i, IkezObjectJSONPtr value) override;
  bool IsArray() const override { return FIsArray; }
  void SetIsArray(bool value) override { FIsArray = value; }
  using IkezJSON::AddPair;
  IkezObjectJSONPtr AddPair(std::string_view name, std::string_view value) override;
  IkezObjectJSONPtr AddPair(std::string_view name, int32_t value) override;
  IkezObjectJSONPtr AddPair(std::string_view name, int64_t value) override;
  IkezObjectJSONPtr AddPair(std::string_view name, double value) override;
  IkezObjectJSONPtr AddPair(std::string_view name, bool value) override;
  // A member whose value is null.
  IkezObjectJSONPtr AddPair(std::string_view name);
  IkezObjectJSONPtr AddObject(std::string_view name, std::string_view json) override;
  IkezObjectJSONPtr AddArray(std::string_view name, std::string_view json) override;
  void Clear() override { FData.Clear(); }
  void Read(std::string_view text) override;
  std::string Text() const override;

  // When true, names and string values are escaped as new members are added.
  bool EscapeStrings() const { return FEscapeStrings; }
  void SetEscapeStrings(bool value) { FEscapeStrings = value; }

  // Append the document's text, or the text of one node, to out.
  void WriteText(std::string& out) const;
  static void WriteNode(std::string& out, const TkezObjectJSON& node, bool inArray);

  // The owner component given to the factory for this document, if any.
  TkezOwnerComponent* Owner() const { return FOwner; }

 private:
  friend class TkezJSONParser;
  friend class TkezObjectJSONList;
  friend class TkezOwnerComponent;

  static void WriteScalar(std::string& out, const TkezObjectJSON& node, bool inArray);
  TkezObjectJSONPtr FindNode(std::string_view name) const;
  TkezObjectJSONPtr AddMember(std::string_view name, TkezJSONtype type, Variant value);
  TkezObjectJSONPtr AppendMember(std::string_view name, TkezJSONtype type, Variant value);
  TkezObjectJSONPtr AddNested(std::string_view name, TkezJSONtype type, std::string_view json);

  bool FIsArray = false;
  TkezObjectJSONList FData;
  bool FEscapeStrings = false;
  TkezOwnerComponent* FOwner = nullptr;
};

// An owner component keeps the documents created with it alive until it is destroyed or the
// document is freed. The factory's holders are owner components of one document each (FInstance).
class TkezOwnerComponent {
 public:
  TkezOwnerComponent() = default;
  TkezOwnerComponent(const TkezOwnerComponent&) = delete;
  TkezOwnerComponent& operator=(const TkezOwnerComponent&) = delete;
  ~TkezOwnerComponent();

  void InsertComponent(const TkezJSONPtr& document);
  void RemoveComponent(const TkezJSON* document);

  IkezJSONPtr FInstance;

 private:
  std::vector<TkezJSONPtr> FComponents;
};

// Without an owner the document is standalone: a holder in the factory's locked list keeps it
// until FreeJSONDocument or the end of the process.
IkezJSONPtr CreateJSONDocument(TkezOwnerComponent* owner = nullptr);
// Releases the holder's (or else the owner's) reference; handles held elsewhere keep the document.
void FreeJSONDocument(const IkezJSONPtr& document);

// JSON string content of text: control characters, '"', '/' and '\' escaped, and every character
// from U+0080 up as \uXXXX over UTF-16 (upper-case hex). Each byte of malformed UTF-8 becomes
// \uFFFD.
std::string EscapeJSONString(std::string_view text);
// Appends text as JSON string content with the least escaping: '"', '\' and control characters
// only, so "/" and UTF-8 stay as written and no inserted value can end the string or the line.
void AppendJSONStringContent(std::string& out, std::string_view text);
std::string JSONStringContent(std::string_view text);

// Strict RFC 8259 for texts that decide something (token headers and claims): exactly one
// object with blanks only around it, well-formed UTF-8, no comments or trailing commas, no lone
// surrogate escapes, no member name twice in one object (names compared after their escapes
// are decoded), nesting at most 512 deep. The lenient parser above accepts all of these.
bool kezIsStrictJSONObject(std::string_view text);
