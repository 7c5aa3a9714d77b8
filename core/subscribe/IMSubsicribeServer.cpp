/*
 * Runs a router device that receives text packets and brings all work on the subscription table to
 * one queue thread. OnRouterMessage decodes a packet and posts it; OnQueueData dispatches it by
 * command to handlers that change FSubscribeMap or, for "PNF", forward the packet to the user's
 * subscribers. The overdue timer and the InQueue jobs pass through the same queue, which is why
 * the table needs no lock. The queue must exist before the device and the timer start, and must
 * outlive both.
 */
#include "core/subscribe/IMSubsicribeServer.h"

#include <chrono>
#include <exception>

#include "core/presence/IMPresence.h"
#include "runtime/base/LogText.h"
#include "runtime/packet/IMPacket.h"
#include "runtime/net/NetFun.h"
#include "runtime/base/SharedMemory.h"
#include "runtime/base/SysLog.h"
#include "core/frame/imServerEntironment.h"

namespace {

constexpr const char* kLogPrefix = "[SubscribeServer]";

void LogLine(const std::string& text) { SysLog().LogByTime(std::string(kLogPrefix) + " " + text); }

}  // namespace

TImSubscribeServer::TImSubscribeServer(const std::string& DoMainRouterHost, int32_t DoMainRouterPort,
                                       TSvrCompletionPortEngine* AEventEngine, uint32_t OverdueCheckIntervalMs)
    : FOverdueCheckIntervalMs(OverdueCheckIntervalMs) {
  FTextPacketDisptachor.RegisterProcess("Subscribe", [this](TIMServerPacketIO* s, TIMPacket* p) { OnSubscribe(s, p); });
  FTextPacketDisptachor.RegisterProcess("SubscribeUpdate",
                                        [this](TIMServerPacketIO* s, TIMPacket* p) { OnSubscribeUpdate(s, p); });
  FTextPacketDisptachor.RegisterProcess("UnSubscribe",
                                        [this](TIMServerPacketIO* s, TIMPacket* p) { OnUnSubscribe(s, p); });
  FTextPacketDisptachor.RegisterProcess("SubscribeKeep",
                                        [this](TIMServerPacketIO* s, TIMPacket* p) { OnSubscribeKeep(s, p); });
  FTextPacketDisptachor.RegisterProcess("PNF", [this](TIMServerPacketIO* s, TIMPacket* p) { OnPNF(s, p); });

  FWorkQueue = std::make_unique<TSysQueue>([this](TSysQueue*, int64_t a, int64_t b) { OnQueueData(a, b); },
                                           [this](TSysQueue*, int64_t a, int64_t b) { OnQueueDrop(a, b); });

  FRouterDevice = std::make_unique<TIMRouterDevice>(AEventEngine);
  FRouterDevice->SetRouterHost(DoMainRouterHost);
  FRouterDevice->SetRouterPort(DoMainRouterPort);
  // The plain name in every installation: requests are addressed to it without a domain.
  FRouterDevice->SetDeviceName(std::string(kSubscribeServerDeviceName));
  FRouterDevice->AddToGroup(std::string(kSubscribeServerGroup));
  FRouterDevice->SetContext(std::string(kSubscribeServerContext));
  FRouterDevice->SetOnPacket([this](int32_t SysFlag, const std::string& From, const TStringArray&,
                                    const TStringArray&, TSharedMemory* Content, int32_t ContentType) {
    OnRouterMessage(SysFlag, From, Content, ContentType);
  });
  FRouterDevice->Run();
  StartTimer();
}

TImSubscribeServer::~TImSubscribeServer() {
  // The timer thread posts to FWorkQueue, so it is joined before the queue is destroyed.
  StopTimer();
  // No router handler runs after Stop, so nothing is queued once the queue goes.
  FRouterDevice->Stop();
  FWorkQueue.reset();
  FRouterDevice.reset();
}

void TImSubscribeServer::OnRouterMessage(int32_t, const std::string& From, TSharedMemory* Content,
                                         int32_t ContentType) {
  if (ContentType != kRouterMessageTextPacket || !Content) return;
  Content->SetPosition(0);
  TIMPacketRef pkt(StreamToIMPacket(Content));
  if (!pkt) return;
  // The sender named by the router is put on the packet; MaySpeakFor and OnPNF judge by it.
  pkt->SetFrom(From);
  // Detach hands the reference to the queue; OnQueueData or OnQueueDrop gives it back.
  FWorkQueue->PostQueueData(kEventPacket, reinterpret_cast<int64_t>(pkt.Detach()));
}

void TImSubscribeServer::PostJob(std::function<void(TIMSubscribeMap&)>* job) {
  // The job is not owned here: InQueue keeps it on its stack until it has run.
  FWorkQueue->PostQueueData(kEventJob, reinterpret_cast<int64_t>(job));
}

void TImSubscribeServer::OnQueueData(int64_t Event, int64_t Param) {
  try {
    switch (Event) {
      case kEventPacket: {
        // Takes over the posted reference and releases it at the end of the scope, also when a
        // handler throws.
        TIMPacketRef pkt(reinterpret_cast<TIMPacket*>(Param));
        FTextPacketDisptachor.PacketDispatch(nullptr, pkt.get());
        break;
      }
      case kEventTimer:
        // The limit of 43200 s is 12 hours; with the default interval of 300000 ms a silent user's
        // subscriptions go at the first check after that, normally within about 5 minutes.
        FSubscribeMap.CheckOverdueSubscribe(kSubscribeOverdueSeconds);
        break;
      case kEventJob:
        (*reinterpret_cast<std::function<void(TIMSubscribeMap&)>*>(Param))(FSubscribeMap);
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    // A standard exception ends here, so a failing packet or job costs only its own event.
    LogLine(NetFormat("work event %lld failed: %s", static_cast<long long>(Event), e.what()));
  }
}

void TImSubscribeServer::OnQueueDrop(int64_t Event, int64_t Param) {
  // Only a packet carries a reference; the timer event has no parameter and a job belongs to its
  // caller.
  if (Event == kEventPacket) TIMPacket::Release(reinterpret_cast<TIMPacket*>(Param));
}

bool TImSubscribeServer::MaySpeakFor(const TIMPacket* Pkt, const std::string& Name) {
  // A sender that is not a user body name may act for any name; a user passes only when From
  // equals Name exactly, letter case included.
  if (!IsUserBodyName(Pkt->GetFrom()) || Pkt->GetFrom() == Name) return true;
  LogLine(NetFormat("%s from %s for \"%s\" refused", LogText(Pkt->GetCmd()).c_str(), LogText(Pkt->GetFrom()).c_str(),
                    LogText(Name).c_str()));
  return false;
}

void TImSubscribeServer::OnSubscribe(TIMServerPacketIO*, TIMPacket* Pkt) {
  const TJson& heads = Pkt->GetHeads();
  std::string name = AsText(heads, "Name");
  if (!MaySpeakFor(Pkt, name)) return;
  TImSubscribeItem* item = FSubscribeMap.CreateSubscribe(name);
  // The old list goes first, so Bodys replaces it: {a, b} with Bodys ["c"] becomes {c}. The item
  // itself stays in the table, so the pointer remains valid.
  item->ClearSubscribe();
  const TJson* bodys = FindMember(heads, "Bodys");
  item->AddSubScriberSuperArray(bodys ? *bodys : TJson());
}

void TImSubscribeServer::OnSubscribeUpdate(TIMServerPacketIO*, TIMPacket* Pkt) {
  const TJson& heads = Pkt->GetHeads();
  std::string name = AsText(heads, "Name");
  if (!MaySpeakFor(Pkt, name)) return;
  TImSubscribeItem* item = FSubscribeMap.CreateSubscribe(name);
  const TJson* bodys = FindMember(heads, "Bodys");
  // Nothing is cleared, so Bodys adds to the list: {a, b} with ["b", "c"] becomes {a, b, c}.
  // Without Bodys a JSON null is passed, which only renews the time.
  item->AddSubScriberSuperArray(bodys ? *bodys : TJson());
}

void TImSubscribeServer::OnUnSubscribe(TIMServerPacketIO*, TIMPacket* Pkt) {
  std::string name = AsText(Pkt->GetHeads(), "Name");
  if (!MaySpeakFor(Pkt, name)) return;
  TImSubscribeItem* item = FSubscribeMap.FindSubscribe(name);
  if (!item) return;
  item->ClearSubscribe();
  // An item that others subscribe to has to stay, since its PublishMap is where OnPNF finds them.
  if (item->CanFree()) FSubscribeMap.RemoveSubscribe(item);
}

void TImSubscribeServer::OnSubscribeKeep(TIMServerPacketIO*, TIMPacket* Pkt) {
  std::string name = AsText(Pkt->GetHeads(), "Name");
  if (!MaySpeakFor(Pkt, name)) return;
  // A keep-alive for an unknown name makes no item.
  if (TImSubscribeItem* item = FSubscribeMap.FindSubscribe(name)) item->KeepAlive();
}

void TImSubscribeServer::OnPNF(TIMServerPacketIO*, TIMPacket* Pkt) {
  const TJson& heads = Pkt->GetHeads();
  std::string name = AsText(heads, "nm");
  // Only the user's own domain main server publishes for it, with the user as From.
  if (Pkt->GetFrom() != name) {
    LogLine(NetFormat("PNF for \"%s\" from %s refused", LogText(name).c_str(), LogText(Pkt->GetFrom()).c_str()));
    return;
  }
  TImSubscribeItem* item = FSubscribeMap.FindSubscribe(name);
  if (!item || item->PublishMap().Empty()) return;
  // The record travels to the subscribers as it came: it must be the user's own.
  TIMPresence record;
  bool valid = false;
  if (Pkt->HasContent()) {
    Pkt->GetContent()->SetPosition(0);
    valid = StreamToIMPresence(*Pkt->GetContent(), record);
    // Decoding moved the position; it is rewound so the content stands at its start for the send.
    Pkt->GetContent()->SetPosition(0);
  }
  if (!valid || record.Name != name) {
    LogLine(NetFormat("PNF for \"%s\" carrying the record of \"%s\" refused", LogText(name).c_str(),
                      LogText(record.Name).c_str()));
    return;
  }
  TStringArray bodys = item->PublishMap().Items();
  FRouterDevice->SendPacketEx(Pkt, &bodys, nullptr);
  // Drops what this user subscribed to; its own PublishMap is kept for later notices, apart from a
  // subscription to itself.
  if (AsBoolean(heads, "ol")) item->ClearSubscribe();
}

void TImSubscribeServer::StartTimer() {
  FTimerThread = std::thread([this] {
    std::unique_lock<std::mutex> l(FTimerLock);
    for (;;) {
      // True only once FStopTimer is set; a timeout gives false and posts a check, while a
      // spurious wake-up just resumes the wait. The first check comes one full interval after the
      // start.
      if (FStopTimerEvent.wait_for(l, std::chrono::milliseconds(FOverdueCheckIntervalMs), [this] { return FStopTimer; }))
        return;
      FWorkQueue->PostQueueData(kEventTimer, 0);
    }
  });
}

void TImSubscribeServer::StopTimer() {
  {
    std::lock_guard<std::mutex> g(FTimerLock);
    // Set under the lock, so the timer thread cannot test the flag, miss the notification and then
    // sleep a whole interval.
    FStopTimer = true;
  }
  FStopTimerEvent.notify_all();
  if (FTimerThread.joinable()) FTimerThread.join();
}
