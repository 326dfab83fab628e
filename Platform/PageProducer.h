// The page producer of the signalling page: an HTML template whose "<#name param=value ...>"
// tags are replaced by the text an event returns, all other text passing through unchanged.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "Classes.h"
#include "Objects.h"

// The kind of a tag, from its name (letter case ignored): "LINK", "IMAGE", "TABLE",
// "IMAGEMAP", "OBJECT", "EMBED"; any other name is tgCustom.
enum TTag { tgCustom, tgLink, tgImage, tgTable, tgImageMap, tgObject, tgEmbed };

// TagString is the tag's name; TagParams holds one "name=value" line per parameter (quotes
// removed; a parameter without "=" is the line as written). ReplaceText starts empty.
using THTMLTagEvent = std::function<void(TObject* Sender, TTag Tag, const std::string& TagString,
                                         TStringList& TagParams, std::string& ReplaceText)>;

class TPageProducer : public TObject {
 public:
  // The template: the file HTMLFile names, read at every Content() call, when it is not
  // empty; HTMLDoc's text otherwise.
  std::string HTMLFile;
  TStringList HTMLDoc;
  THTMLTagEvent OnHTMLTag;

  // Reads a file into HTMLDoc once (HTMLDoc is left empty when it cannot be read: EFOpenError).
  void LoadFromFile(const std::string& fileName);

  // Raises EFOpenError when HTMLFile cannot be read.
  std::string Content();
  std::string ContentFromString(std::string_view text);
  std::string ContentFromStream(TStream& stream);

  // Parameter text of a tag (what follows its name) as "name=value" lines. Blanks separate
  // parameters; a value in double or single quotes may hold blanks.
  static void ParseTagParams(std::string_view text, TStringList& params);
  static TTag TagOfName(std::string_view name);

 protected:
  virtual std::string HandleTag(const std::string& tagString, TStringList& tagParams);
};
