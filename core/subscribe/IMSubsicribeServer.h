// Subscription server: a device on the main router ("SystemSubscribeServer", in the
// subscription-server group) that keeps who subscribed to whose presence and forwards every
// presence notice "PNF" of a user to that user's subscribers.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/frame/IMRouterDevice.h"
#include "runtime/packet/IMServerPacketDisptachor.h"
#include "core/subscribe/IMSubscribeMap.h"
#include "runtime/base/SysQueue.h"

class TImSubscribeServer {
 public:
  // Work-queue events.
  static constexpr int64_t kEventPacket = 1;  // a text packet from the router (one reference)
  static constexpr int64_t kEventTimer = 2;   // overdue check
  static constexpr uint32_t kOverdueCheckIntervalMs = 300000;
  // Subscriptions not renewed for this long are dropped.
  static constexpr int32_t kSubscribeOverdueSeconds = 43200;

  // Builds everything and starts at once: the router device connects to the given router.
  // Null engine: the device makes one of its own.
  TImSubscribeServer(const std::string& DoMainRouterHost, int32_t DoMainRouterPort,
                     TSvrCompletionPortEngine* AEventEngine = nullptr,
                     uint32_t OverdueCheckIntervalMs = kOverdueCheckIntervalMs);
  ~TImSubscribeServer();
  TImSubscribeServer(const TImSubscribeServer&) = delete;
  TImSubscribeServer& operator=(const TImSubscribeServer&) = delete;

  TIMRouterDevice* RouterDevice() const { return FRouterDevice.get(); }
  // Runs F on the work-queue thread (the table's only thread) and waits for it (tests).
  template <typename F>
  void InQueue(F&& f) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::function<void(TIMSubscribeMap&)> job = [&](TIMSubscribeMap& map) {
      f(map);
      std::lock_guard<std::mutex> g(m);
      done = true;
      cv.notify_all();
    };
    PostJob(&job);
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return done; });
  }

 private:
  static constexpr int64_t kEventJob = 3;

  void OnRouterMessage(int32_t SysFlag, const std::string& From, TSharedMemory* Content, int32_t ContentType);
  void OnQueueData(int64_t Event, int64_t Param);
  void OnQueueDrop(int64_t Event, int64_t Param);
  void PostJob(std::function<void(TIMSubscribeMap&)>* job);

  // A user may only act for itself.
  static bool MaySpeakFor(const TIMPacket* Pkt, const std::string& Name);
  void OnSubscribe(TIMServerPacketIO* Sender, TIMPacket* Pkt);
  void OnSubscribeUpdate(TIMServerPacketIO* Sender, TIMPacket* Pkt);
  void OnUnSubscribe(TIMServerPacketIO* Sender, TIMPacket* Pkt);
  void OnSubscribeKeep(TIMServerPacketIO* Sender, TIMPacket* Pkt);
  void OnPNF(TIMServerPacketIO* Sender, TIMPacket* Pkt);

  void StartTimer();
  void StopTimer();

  uint32_t FOverdueCheckIntervalMs;
  TIMSubscribeMap FSubscribeMap;
  TIMServerPacketDisptachor FTextPacketDisptachor;
  std::unique_ptr<TSysQueue> FWorkQueue;
  std::unique_ptr<TIMRouterDevice> FRouterDevice;
  std::mutex FTimerLock;
  std::condition_variable FStopTimerEvent;
  bool FStopTimer = false;
  std::thread FTimerThread;
};
