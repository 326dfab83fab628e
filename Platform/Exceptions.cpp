#include "Exceptions.h"

#include <new>
#include <stdexcept>
#include <system_error>

const char* ExceptionClassName(const std::exception& e) noexcept {
  if (auto* own = dynamic_cast<const Exception*>(&e)) return own->ClassName();
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "EOutOfMemory";
  if (dynamic_cast<const std::system_error*>(&e)) return "EOSError";
  if (dynamic_cast<const std::out_of_range*>(&e)) return "ERangeError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "EArgumentException";
  return "Exception";
}

std::string ExceptionText(const std::exception& e) {
  std::string text = ExceptionClassName(e);
  text += ": ";
  text += e.what();
  return text;
}
