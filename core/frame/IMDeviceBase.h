// Base of every logical server attached to the main router as a device: turns router messages
// that carry text packets back into packets for OnPacket, and sends text packets through it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/packet/IMPacket.h"
#include "core/frame/IMRouterDevice.h"
#include "runtime/base/SuperObjectEx.h"

// Commands meant for servers only (refused when From is a user body).
bool IsServerOnlyCommand(std::string_view Cmd);

// The text packet a router message carries, with From set and a "ZIP" body inflated; null when it
// carries none, when it is a server-only command from a user body, or when its body does not
// inflate within GetMaxInflateSize() (each refusal logged under Context).
TIMPacketRef RouterMessagePacket(const std::string& From, TSharedMemory* Content, int32_t ContentType,
                                 std::string_view Context);

class TIMDeviceBase {
 public:
  // Creates and runs the router device (connect, key query, login) on AEventEngine, or on an
  // engine of its own when none is given. DeviceName empty: a new GUID. GroupsArray: JSON array
  // of router group names. RouterPort 0: no router device at all.
  TIMDeviceBase(const std::string& RouterHost, int32_t RouterPort, const std::string& DeviceName,
                const std::string& Context, TSvrCompletionPortEngine* AEventEngine, const TJson& GroupsArray);
  virtual ~TIMDeviceBase();
  TIMDeviceBase(const TIMDeviceBase&) = delete;
  TIMDeviceBase& operator=(const TIMDeviceBase&) = delete;

  // Pkt in its frame as a router message to one body / to a list of bodies / to a router group.
  void SendPacket(const std::string& Reciver, TIMPacket* Pkt);
  void SendPacket(const std::vector<std::string>& Recivers, TIMPacket* Pkt);
  void SendGroupPacket(const std::string& Group, TIMPacket* Pkt);

  // Null when built with router port 0.
  TIMRouterDevice* DeviceRouter() const { return FDeviceRouter.get(); }
  TSvrCompletionPortEngine* EventEngine() const { return FEventEngine; }

 protected:
  // A text packet that arrived through the router; Pkt->GetFrom() is the sender's name.
  // Runs on the engine's worker thread.
  virtual void OnPacket(TIMPacket* Pkt) = 0;
  // A first look at the text frame of a router message (Content: the whole frame), on the same
  // thread as OnPacket: true when the server took it as it is, and no packet is made of it.
  virtual bool OnRouterText(const std::string& From, TSharedMemory* Content) { return false; }
  // Only ContentType 0 (a text packet) is handled.
  void OnMessage(int32_t SysFlag, const std::string& From, const TStringArray& ToBodys,
                 const TStringArray& ToGroups, TSharedMemory* Content, int32_t ContentType);
  // Stops the device: no OnPacket after it returns. Derived destructors call it first, so no
  // router message reaches a half-destroyed object.
  void ShutdownDevice();

 private:
  std::unique_ptr<TSvrCompletionPortEngine> FOwnEngine;
  TSvrCompletionPortEngine* FEventEngine = nullptr;
  std::unique_ptr<TIMRouterDevice> FDeviceRouter;
};
