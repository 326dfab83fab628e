// The registry of built-in files: descriptor objects that name a file a browser may ask for and
// the program resource that holds its content. Units that bring files register them when the
// program starts; the HTTP front-end looks them up by name.
#pragma once

#include <memory>
#include <string>
#include <vector>

class TkezWSHTTPResponse_Base {
 public:
  virtual ~TkezWSHTTPResponse_Base() = default;

  // The file name it answers to.
  virtual std::string GetFileName() const { return std::string(); }
  // The name of the program resource that holds the content.
  virtual std::string GetResource() const { return std::string(); }
  // The resource's bytes as 8-bit text; EResNotFound when the resource is not built in.
  virtual std::string GetContent() const;
};

class TkezWSHTTPResponse {
 public:
  // Appends a descriptor; the registry keeps it until the program ends.
  static void RegisterFileName(std::unique_ptr<TkezWSHTTPResponse_Base> aClass);
  template <class T>
  static void RegisterFileName() {
    RegisterFileName(std::make_unique<T>());
  }
  // For each comma-separated name in order, the first registered descriptor whose file name
  // equals it (letter case ignored): its content followed by CR LF. Unknown names add nothing.
  static std::string GetResponseMessage(const std::string& aFileName);
  // The registered file names in registration order.
  static std::vector<std::string> RegisteredFileNames();
};
