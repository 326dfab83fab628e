// The base of the command host: the command document, the log writer and the help text.
#pragma once

#include <mutex>
#include <string>

#include "Variant.h"
#include "kezJSON.h"

class TkezCommandLog {
 public:
  TkezCommandLog();
  virtual ~TkezCommandLog();
  TkezCommandLog(const TkezCommandLog&) = delete;
  TkezCommandLog& operator=(const TkezCommandLog&) = delete;

  virtual bool IsOFF(const std::string& Value);
  virtual bool IsON(const std::string& Value);
  // One line to standard output, written whole even when several threads log at once.
  virtual void DoLog(const std::string& Text);
  // Parses and executes one command; commands run one at a time on the command document.
  virtual void DoJSON(const std::string& aJSON);
  virtual void DoHelp();
  virtual void Initialize();

  // True while a server of this host listens; the console keeps the process up after the end of
  // its input as long as this holds.
  virtual bool IsServing() { return false; }

  IkezJSONPtr GetJSON();
  // The first member named Name of Node's nested document (or of the command document): an
  // object or list as JSON text, a scalar as its raw text; unassigned when absent. Never raises.
  Variant GetJSONValue(const std::string& Name, const IkezObjectJSONPtr& Node = nullptr);

 protected:
  virtual void DoProcessJSON() = 0;
  // The command document's "params" member, or none.
  IkezObjectJSONPtr GetParams();

 private:
  IkezJSONPtr FJSON;
  std::recursive_mutex FCommandLock;
};
