#include "kezCommand.h"

#include "Console.h"
#include "SysUtils.h"

TkezCommandLog::TkezCommandLog() = default;

TkezCommandLog::~TkezCommandLog() = default;

bool TkezCommandLog::IsOFF(const std::string& Value) {
  return UpperCase(Value) == "OFF";
}

bool TkezCommandLog::IsON(const std::string& Value) {
  return UpperCase(Value) == "ON";
}

void TkezCommandLog::DoLog(const std::string& Text) {
  WriteConsoleLine(Text);
}

IkezJSONPtr TkezCommandLog::GetJSON() {
  if (!FJSON) FJSON = CreateJSONDocument();
  return FJSON;
}

void TkezCommandLog::DoJSON(const std::string& aJSON) {
  std::lock_guard<std::recursive_mutex> guard(FCommandLock);
  GetJSON()->Read(aJSON);
  DoProcessJSON();
}

IkezObjectJSONPtr TkezCommandLog::GetParams() {
  return GetJSON()->GetNode("params");
}

Variant TkezCommandLog::GetJSONValue(const std::string& Name, const IkezObjectJSONPtr& Node) {
  try {
    IkezJSONPtr document = Node ? Node->JSONObject() : GetJSON();
    IkezObjectJSONPtr member = document->GetNode(Name);
    if (!member) return Variant();
    if (member->JSONType() == kezJSONObject) return Variant(member->JSONObject()->Text());
    // A list's Value sets its document's IsArray before writing it.
    return member->Value();
  } catch (...) {
    return Variant(std::string());
  }
}

void TkezCommandLog::DoHelp() {
  static const char* const kLines[] = {
      "***TCP Server***",
      "***Start application using the following parameters***",
      "[enable server on port 8080] -server",
      "[enable server on port 4000] -server -server.port 4000",
      ("[enable server on ip 192.168.1.1 and port 5000] -server -server.ip 192.168.1.1 "
       "-server.port 5000"),
      "",
      ""};
  for (const char* line : kLines) WriteConsoleLine(line);
}

void TkezCommandLog::Initialize() {}
