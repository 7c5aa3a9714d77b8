// The login validation server: a device on the main router ("SystemLoginServer") that answers the
// domain main servers' "UserValidate" with the library's user validation.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "core/frame/IMDeviceBase.h"

class TIMServerPacketDisptachor;
class TIMServerPacketIO;

// Owns the event engine when the caller gives none; constructed before the device, so the device
// can run on it, and destroyed after it.
class TImLoignServerEngine {
 protected:
  explicit TImLoignServerEngine(TSvrCompletionPortEngine* AEventEngine);
  ~TImLoignServerEngine();
  TSvrCompletionPortEngine* FLoginEngine;

 private:
  std::unique_ptr<TSvrCompletionPortEngine> FOwnLoginEngine;
};

class TImLoignServer : private TImLoignServerEngine, public TIMDeviceBase {
 public:
  // Connects to the router as "SystemLoginServer". No engine: one of its own, sized with the
  // processor count.
  TImLoignServer(const std::string& RouterHost, int32_t RouterPort, TSvrCompletionPortEngine* AEventEngine = nullptr);
  ~TImLoignServer() override;

 protected:
  // Only "UserValidate" is served; anything else is ignored.
  void OnPacket(TIMPacket* Pkt) override;

 private:
  void OnUserValidate(TIMServerPacketIO* Sender, TIMPacket* Pkt);

  std::unique_ptr<TIMServerPacketDisptachor> FPacketDisptachor;
};

// The validation request handed to the library, built from the heads of "UserValidate".
std::string BuildValidateRequest(const TJson& Heads);
// The heads of "UserValidateResult" for the library's answer (null: no answer).
TJson BuildValidateResultHeads(const TJson& RequestHeads, const char* Answer);
