// Exceptions that know their class name: the console reports a failure as "ClassName: message".
#pragma once

#include <exception>
#include <string>

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : FMessage(std::move(message)) {}
  ~Exception() override = default;

  virtual const char* ClassName() const noexcept { return "Exception"; }
  const std::string& Message() const noexcept { return FMessage; }
  const char* what() const noexcept override { return FMessage.c_str(); }

 private:
  std::string FMessage;
};

#define KEZ_DECLARE_EXCEPTION(Name, Base)                             \
  class Name : public Base {                                          \
   public:                                                            \
    using Base::Base;                                                 \
    const char* ClassName() const noexcept override { return #Name; } \
  }

KEZ_DECLARE_EXCEPTION(EConvertError, Exception);
KEZ_DECLARE_EXCEPTION(EListError, Exception);
KEZ_DECLARE_EXCEPTION(EArgumentException, Exception);
KEZ_DECLARE_EXCEPTION(EArgumentOutOfRangeException, EArgumentException);
KEZ_DECLARE_EXCEPTION(EStreamError, Exception);
KEZ_DECLARE_EXCEPTION(EFOpenError, EStreamError);
KEZ_DECLARE_EXCEPTION(EReadError, EStreamError);
KEZ_DECLARE_EXCEPTION(EWriteError, EStreamError);
KEZ_DECLARE_EXCEPTION(EThread, Exception);
KEZ_DECLARE_EXCEPTION(EInOutError, Exception);
KEZ_DECLARE_EXCEPTION(EOSError, Exception);
KEZ_DECLARE_EXCEPTION(EVariantError, Exception);

// Class name of any exception: ours report their own; standard ones map to the nearest of ours
// (std::bad_alloc to EOutOfMemory and so on), so that the console line names a known class.
const char* ExceptionClassName(const std::exception& e) noexcept;

// "ClassName: message", the form in which the console reports an exception.
std::string ExceptionText(const std::exception& e);
