// The AppRTC protocol's handling of outside input: POST paths and bodies and WebSocket texts in
// an order the fuzzer chooses, on one protocol object without a server. Checks that every join
// response stays one line of JSON with its twenty parameters whatever was inserted into it, that
// a refusal is one of the protocol's results, and that the room limit holds.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>

#include "kezJSON.h"
#include "kezWebSocket_Protocol_AppRTC_Server.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckJoinResponse(const std::string& response) {
  Check(response.find_first_of("\r\n") == std::string::npos);
  Check(response.rfind(R"({"params": {"is_initiator": ")", 0) == 0);
  const std::string tail = R"(, "include_rtstats_js": ""}, "result": "SUCCESS"})";
  Check(response.size() > tail.size() &&
        response.compare(response.size() - tail.size(), tail.size(), tail) == 0);
  TkezJSON json;
  json.Read(response);
  Check(json.Count() == 2);
  IkezObjectJSONPtr params = json.GetNode("params");
  Check(params && params->Count() == 20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  TkezWSProtocol_AppRTC_Server protocol;
  TkezWSAppRTC_Options options;
  options.RoomLink = provider.ConsumeRandomLengthString(32);
  options.WebSocketURL = provider.ConsumeRandomLengthString(32);
  options.IceServers.SetText(provider.ConsumeRandomLengthString(64));
  protocol.SetAppRTC(options);
  TkezWSAppRTC_Limits limits;
  limits.MaxRooms = provider.ConsumeIntegralInRange<int>(0, 3);
  limits.MaxQueuedMessages = provider.ConsumeIntegralInRange<int>(0, 3);
  protocol.SetLimits(limits);
  // "iceservers" answers the configured text as it stands, which may itself start like a join.
  const std::string iceServers = options.IceServers.Text();

  std::string lastClientId;
  for (int step = 0; step < 32 && provider.remaining_bytes() > 0; ++step) {
    const std::string guid = "G" + std::to_string(provider.ConsumeIntegralInRange<int>(0, 2));
    switch (provider.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: {
        const std::string path = provider.ConsumeRandomLengthString(128);
        const std::string body = provider.ConsumeRandomLengthString(256);
        const std::string answer = protocol.DoHTTPRequest(nullptr, path, body);
        if (answer != iceServers && answer.rfind(R"({"params": )", 0) == 0) {
          CheckJoinResponse(answer);
          TkezJSON json;
          json.Read(answer);
          lastClientId = json.GetNode("params")->GetNode("client_id")->Value().AsString();
        } else if (answer != iceServers && answer.rfind(R"({"result": )", 0) == 0) {
          Check(answer == R"({"result": "SUCCESS"})" || answer == R"({"result": "QUEUE_FULL"})" ||
                answer == R"({"result": "TOO_MANY_ROOMS"})");
        }
        Check(limits.MaxRooms == 0 || protocol.RoomCount() <= static_cast<size_t>(limits.MaxRooms));
        break;
      }
      case 1: {
        const std::string room = provider.ConsumeRandomLengthString(32);
        protocol.ProcessMessage(guid, R"({"cmd":"register","roomid":")" + room +
                                          R"(","clientid":")" + lastClientId + R"("})");
        break;
      }
      case 2:
        protocol.ProcessMessage(guid, R"({"cmd":"send","msg":"{\"type\":\"bye\"}"})");
        break;
      default:
        protocol.ProcessMessage(guid, provider.ConsumeRandomLengthString(256));
        break;
    }
  }
  return 0;
}
