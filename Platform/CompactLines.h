// A list of lines kept for a long time and seldom read (a request's header lines after its
// upgrade): folded into one block of text it costs one allocation instead of one per line and the
// list's own; the next read unfolds it into a list again.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "Lazy.h"

template <typename TList>
class TCompactLines {
 public:
  // aSetup(TList&) gives a new list its settings; every call passes the same one. Two threads
  // that unfold at once both build a list; one of them is kept.
  template <typename F>
  TList& Get(F&& aSetup) {
    return FList.Get([&] {
      auto list = std::make_unique<TList>();
      aSetup(*list);
      std::string_view text = FText;
      while (!text.empty()) {
        const size_t end = text.find('\n');
        list->Add(std::string(text.substr(0, end)));
        text.remove_prefix(end + 1);
      }
      return list;
    });
  }
  // Null while folded or never made.
  TList* IfMade() const noexcept { return FList.IfMade(); }

  // Folds the list, only while no other thread can be using it. A list with a line break inside
  // a line stays as it is: the text could not tell it apart from two lines.
  void Compact() {
    const TList* list = FList.IfMade();
    if (list == nullptr) return;
    std::string text;
    size_t size = 0;
    for (const std::string& line : *list) {
      if (line.find_first_of("\r\n") != std::string::npos) return;
      size += line.size() + 1;
    }
    text.reserve(size);
    for (const std::string& line : *list) {
      text += line;
      text += '\n';
    }
    FText = std::move(text);
    FList.Reset();
  }

  // Drops the lines, folded or not; only while no other thread can be using them.
  void Reset() noexcept {
    FList.Reset();
    FText = std::string();
  }

 private:
  TLazy<TList> FList;
  std::string FText;  // each line followed by '\n', while folded; kept once unfolded
};
