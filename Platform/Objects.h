// The root object class, the enumerations of the lists and the plain notify event.
#pragma once

#include <functional>

// Every object that a list may own derives from TObject, so that an owning list can destroy an
// item through its virtual destructor without knowing its class.
class TObject {
 public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject() = default;
};

// What a list does when an item that it already holds is added again.
enum TDuplicates { dupIgnore, dupAccept, dupError };

// Where a search for an item to remove starts.
enum TDirection { FromBeginning, FromEnd };

// An event that passes only the object that raised it.
using TNotifyEvent = std::function<void(TObject* Sender)>;
