/*
 * Keeps one logged-in link to the main router and carries router messages over it. Run starts
 * Connect; a new socket becomes the link, the router's key query is answered with a proof, and its
 * login result raises FActiveRefCount to 1, which lets sends through. Incoming packets pass
 * through the dispatcher by command number to the handlers, and router messages end in FOnPacket.
 * When a link closes the count drops, its object is freed after a delay, and that free starts the
 * next Connect until Stop. TRouterMessageBatch packs many messages into a few memories, which
 * SendBatch writes in order and then recycles.
 */
#include "core/frame/IMRouterDevice.h"

#include <exception>

#include "runtime/packet/IMPacket.h"
#include "core/frame/IMRouterClientLink.h"
#include "core/frame/IMRouterConst.h"
#include "runtime/packet/IMServerBinaryPacketIO.h"
#include "runtime/packet/IMS2SProtocolBase.h"
#include "runtime/net/NetFun.h"
#include "runtime/base/SysLog.h"

TIMRouterDevice::TIMRouterDevice(TSvrCompletionPortEngine* ANetEventEngine) {
  FLife = std::make_shared<TRouterClientLife>(this);
  FLink = std::make_unique<TRouterClientLink>();
  // A passed engine is only borrowed: the destructor closes FOwnEngine alone, so the caller's
  // engine must outlive this device.
  if (!ANetEventEngine) {
    FOwnEngine = std::make_unique<TSvrCompletionPortEngine>();
    ANetEventEngine = FOwnEngine.get();
  }
  FNetEventEngine = ANetEventEngine;
  FPacketDispatchor = std::make_unique<TBinaryPacketDisptachor>();
  FPacketDispatchor->RegisterProcess(kRouterCmdKeyQuery, [this](TIMBinaryPacketIO* s, TIMBinaryPacket* p) {
    OnRouterKeyQuery(s, p);
  });
  FPacketDispatchor->RegisterProcess(kRouterCmdMessage, [this](TIMBinaryPacketIO* s, TIMBinaryPacket* p) {
    OnRouterMessage(s, p);
  });
  FPacketDispatchor->RegisterProcess(kRouterCmdLoginResult, [this](TIMBinaryPacketIO* s, TIMBinaryPacket* p) {
    OnRouterLoginResult(s, p);
  });
}

TIMRouterDevice::~TIMRouterDevice() {
  SysLog().LogByTime("TIMRouterDevice Object  not need Destroy ，严重错误 ");
  // Stop goes first, so the link is let go while its engine still exists.
  Stop();
  if (FOwnEngine) FOwnEngine->Close();
}

void TIMRouterDevice::AddToGroup(const std::string& Grp) { FGroups.push_back(Grp); }

// Host, port, name, context and groups must be set by now: their setters take no lock, and the
// handlers read them once a link is up.
void TIMRouterDevice::Run() {
  if (!FConnector) FConnector = std::make_unique<TSvrNetConnector>();
  Connect();
}

void TIMRouterDevice::Stop() {
  // Set before anything is torn down, so a free handler that still gets to Connect returns at
  // once. Nothing clears the flag, so a later Run connects nothing.
  FStopped.store(true);
  FLife->Detach();
  FConnector.reset();
  FLink->Replace(nullptr);
  FActiveRefCount.store(0);
}

void TIMRouterDevice::Connect() {
  if (FStopped.load() || !FConnector) return;
  ConnectRouterClient(*FConnector, FRouterHost, FrouterPort, FLife, FContext, kReconnectRetryMs,
                      &TIMRouterDevice::OnRouterConnect);
}

TIMBinaryPacketIO* TIMRouterDevice::OnRouterConnect(int S) {
  if (S < 0) return nullptr;
  // A link that closed before its login left the count at -1; without this reset the next login
  // would only bring it to 0 and IsReady would stay false.
  FActiveRefCount.store(0);
  FReloginRefCount.store(0);
  // A failed Open releases the object, and its free handler starts the next attempt.
  TIMBinaryPacketIO* io = OpenRouterClientLink(FNetEventEngine, S, FContext, FLife, kKeepAliveMs,
                                               &TIMRouterDevice::OnRouterPacket, &TIMRouterDevice::OnRouterClose,
                                               &TIMRouterDevice::OnRouterFree, &TIMRouterDevice::OnRouterKeepAlive);
  if (!io) return nullptr;
  FLink->Replace(io);
  // The caller's, for starting the read.
  io->AddRef();
  return io;
}

void TIMRouterDevice::OnRouterPacket(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet) {
  DispatchRouterClientPacket(*FPacketDispatchor, Sender, Packet, FContext, "TIMRouterDevice.OnRouterPacket");
}

void TIMRouterDevice::SendKeyQueryReply(TIMBinaryPacketIO* IO, const std::string& Proof, bool WithGroups) {
  // The groups travel as a JSON array, and as an empty text when there are none or the caller
  // leaves them out.
  SendRouterKeyQueryReply(IO, Proof, kRouterClientDevice, FDeviceName,
                          WithGroups && !FGroups.empty() ? JsonToText(StringsToSuperArray(FGroups)) : "");
}

void TIMRouterDevice::OnRouterKeyQuery(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet) {
  TCMDS2SKeyQuery query = Stream2CMDS2SKeyQuery(*Packet->Head());
  std::string proof = RouterKeyProof(query.Key);
  // Kept in the link because OnRouterKeepAlive sends the same proof again for a relogin, when
  // there is no new query to compute it from.
  FLink->SetLoginKey(proof);
  SendKeyQueryReply(Sender, proof, true);
  Sender->SetKeepAlive(true);
  SysLog().LogByTime(NetFormat(
      "[%s], Socket:%d, 表示收到服务器的Key查询并回复Key( CMDS2SKeyQuery  AND SND CMDS2SKeyQueryReply)",
      FContext.c_str(), Sender->Socket()));
}

void TIMRouterDevice::OnRouterLoginResult(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet) {
  TCMDS2SLoginResult result = Stream2CMDS2SLoginResult(*Packet->Head());
  // A refused login changes nothing: the count stays as it was and sends keep being dropped.
  if (!result.ret) return;
  // The name is stored before the count is raised, so a sender that sees IsReady finds the name to
  // put in From.
  FLink->SetRegisteredName(result.ClientName);
  int32_t n = FActiveRefCount.fetch_add(1) + 1;
  SysLog().LogByTime(NetFormat(
      "[%s] RoterDevice socket:%d 表示路由服务器Key验证通过，发送消息告知客户端登录成功( CMDS2SLoginResult AND "
      "Increment FActiveRefCount=%d)",
      FContext.c_str(), Sender->Socket(), n));
}

void TIMRouterDevice::OnRouterMessage(TIMBinaryPacketIO*, TIMBinaryPacket* Packet) {
  TCMDRouterMessage msg = Stream2TCMDRouterMessage(*Packet->Head());
  if (msg.From.empty()) {
    SysLog().LogByTime("TIMRouterDevice.OnRouterMessage CBMessage.From is Empty!");
    return;
  }
  // Without a callback the message is dropped without a log line.
  if (FOnPacket) FOnPacket(msg.SysFlag, msg.From, msg.ToBodys, msg.ToGroups, Packet->Content(), msg.MessageType);
}

void TIMRouterDevice::OnRouterKeepAlive(TSvrNetIoHandler* Sender) {
  auto* io = static_cast<TIMBinaryPacketIO*>(Sender);
  // The relogin reply goes out ahead of this period's keep-alive packet, and without the groups.
  if (TakeRelogin(FReloginRefCount)) {
    SendKeyQueryReply(io, FLink->LoginKey(), false);
    SysLog().LogByTime(NetFormat("[%s] 路由客户端(Socket:%d)重新登录", FContext.c_str(), io->Socket()));
  }
  WriteEmptyPacket(io, kRouterCmdKeepAlive);
}

void TIMRouterDevice::OnRouterClose(TSvrNetIoHandler* Sender) {
  // A logged-in link goes from 1 to 0, one that never logged in from 0 to -1; IsReady is false for
  // both.
  int32_t n = FActiveRefCount.fetch_sub(1) - 1;
  SysLog().LogByTime(NetFormat("[%s] RoterDevice socket:%d,设备客户端链接关闭，AND Decrement FActiveRefCount=%d",
                               FContext.c_str(), Sender->LogSocket() >= 0 ? Sender->LogSocket() : Sender->Socket(),
                               n));
  FLink->Closed(Sender, kDelayFreeMs);
}

void TIMRouterDevice::OnRouterFree(TSvrNetIoHandler* Sender) {
  SysLog().LogByTime(NetFormat(
      "[%s] RoterDevice socket:%d,设备客户端释放，现在设备客户端重新链接路由服务器[IP:%s,Port:%d]", FContext.c_str(),
      Sender->LogSocket(), FRouterHost.c_str(), FrouterPort));
  Connect();
}

TIMBinaryPacketIO* TIMRouterDevice::UserRouterConnection() { return FLink->Use(); }

std::string TIMRouterDevice::RegisterDeviceName() const { return FLink->RegisteredName(); }

void TIMRouterDevice::SendMessage(TSharedMemory* Data, const TStringArray& ToBodys, const TStringArray& ToGroups,
                                  int32_t Flag, int32_t MessageType) {
  // The link can close between the two calls, so a null from UserRouterConnection is handled like
  // not being ready.
  TIMBinaryPacketIO* io = IsReady() ? UserRouterConnection() : nullptr;
  if (!io) {
    SysLog().LogByTime(NetFormat("[%s] TIMRouterDevice.SendMessage Con is nil !", FContext.c_str()));
    return;
  }
  TCMDRouterMessage msg;
  msg.SysFlag = Flag;
  msg.From = RegisterDeviceName();
  msg.MessageType = MessageType;
  msg.ToBodys = ToBodys;
  msg.ToGroups = ToGroups;
  TIMBinaryPacket* p = new TIMBinaryPacket();
  p->SetCmd(kRouterCmdMessage);
  TCMDRouterMessage2Stream(*p->Head(), msg);
  // The packet gets a reference of its own; with null Data the message is sent with a head and no
  // content.
  if (Data) p->SetContent(Data->AddRef());
  try {
    io->WritePacket(p);
  } catch (const std::exception& e) {
    SysLog().LogByTime(NetFormat("[%s] TIMRouterDevice.SendMessage Error: %s", FContext.c_str(), e.what()));
  }
  // Placed after the catch so that both references are given back whether the write succeeded or
  // threw.
  p->Release();
  io->Release();
}

void TIMRouterDevice::SendMessage(TSharedMemory* Data, const std::string& Body) {
  SendMessage(Data, TStringArray{Body}, TStringArray{}, kRouterSysFlagNormal, kRouterMessageTextPacket);
}

void TIMRouterDevice::SendPacketEx(TIMPacket* pkt, const TStringArray* Bodys, const TStringArray* Groups) {
  TSharedMemoryPtr data = TSharedMemoryPtr::New();
  pkt->WriteToStream(data.get());
  // Writing left the position at the end; it is rewound before the memory is handed on as content.
  data->SetPosition(0);
  SendMessage(data.get(), Bodys ? *Bodys : TStringArray{}, Groups ? *Groups : TStringArray{}, kRouterSysFlagNormal,
              kRouterMessageTextPacket);
}

void TIMRouterDevice::SendPacket(TIMPacket* pkt, const std::string& Body) {
  TStringArray bodys{Body};
  SendPacketEx(pkt, &bodys, nullptr);
}

void TIMRouterDevice::SendPacketGroup(TIMPacket* pkt, const std::string& Group) {
  TStringArray groups{Group};
  SendPacketEx(pkt, nullptr, &groups);
}

// ---- batches

void TRouterMessageBatch::Begin(std::string From, size_t ExpectedBytes) {
  FFrom = std::move(From);
  FExpectedBytes = ExpectedBytes;
  // Messages added but not yet sent are discarded here, since KeepSent clears the steps.
  KeepSent();
}

TSharedMemoryPtr TRouterMessageBatch::FreshMemory() {
  for (size_t i = 0; i < FKept.size(); ++i) {
    // Only this batch holds it: the connection has sent it and let go.
    if (FKept[i]->RefCount() != 1) continue;
    TSharedMemoryPtr memory = std::move(FKept[i]);
    FKept.erase(FKept.begin() + static_cast<std::ptrdiff_t>(i));
    // Add appends at Size(), so old bytes left here would be sent in front of the new frames.
    memory->SetSize(0);
    memory->SetPosition(0);
    return memory;
  }
  return TSharedMemoryPtr::New();
}

// The connection may still be sending these memories, which is why FreshMemory checks the
// reference count before reuse. Memories beyond the bounds, and all contents held by reference,
// are let go when the steps are cleared.
void TRouterMessageBatch::KeepSent() {
  for (TStep& step : FSteps)
    if (FKept.size() < kKeptMemories && step.Frames->Capacity() <= kKeptMemoryMaxBytes)
      FKept.push_back(std::move(step.Frames));
  FSteps.clear();
  FCount = 0;
}

TSharedMemory& TRouterMessageBatch::Open() {
  // A step is sent as Frames, then Content, so nothing may be appended to Frames once Content is
  // set. With small A, large B and small C, step one holds A's frame plus B's header and head,
  // with B as Content; C opens step two.
  if (FSteps.empty() || FSteps.back().Content) {
    FSteps.push_back({FreshMemory(), {}});
    if (FSteps.size() == 1) FSteps.back().Frames->Reserve(FExpectedBytes);
  }
  return *FSteps.back().Frames;
}

void TRouterMessageBatch::Add(std::span<const std::string_view> ToBodys, std::string_view Frame, TSharedMemory* Whole) {
  TSharedMemory& out = Open();
  const int64_t start = out.Size();
  out.SetPosition(start);
  // The header comes first but needs the head's length, so zeros hold its place until the head is
  // written. If start is 500 and the head ends 60 bytes past the header, Size() - 500 - header
  // size gives 60.
  unsigned char header[kBinaryFrameHeaderSize] = {};
  out.Write(header, sizeof header);
  RouterMessageToBodies2Stream(out, kRouterSysFlagNormal, FFrom, kRouterMessageTextPacket, ToBodys);
  const int64_t head = out.Size() - start - kBinaryFrameHeaderSize;
  EncodeBinaryFrameHeader({kRouterCmdMessage, static_cast<int32_t>(head), static_cast<int32_t>(Frame.size())},
                          out.Memory() + start);
  // Whole is queued in full, so it must be the very bytes of Frame, same address and same length;
  // otherwise the header's content length would not match what follows. A frame of exactly
  // kInlineBodyMax bytes is still copied.
  const bool byReference = Frame.size() > TSvrNetIoHandler::kInlineBodyMax && Whole &&
                           Whole->View().data() == Frame.data() && static_cast<size_t>(Whole->Size()) == Frame.size();
  if (byReference)
    FSteps.back().Content = TSharedMemoryPtr::Share(Whole);
  else
    out.Write(Frame);
  ++FCount;
}

void TIMRouterDevice::SendBatch(TRouterMessageBatch& Batch) {
  if (Batch.Empty()) return;
  TIMBinaryPacketIO* io = IsReady() ? UserRouterConnection() : nullptr;
  if (!io) {
    // One line per lost message, as if each had gone through SendMessage.
    for (size_t i = 0; i < Batch.Count(); ++i)
      SysLog().LogByTime(NetFormat("[%s] TIMRouterDevice.SendMessage Con is nil !", FContext.c_str()));
  } else {
    try {
      for (TRouterMessageBatch::TStep& step : Batch.FSteps) {
        if (step.Content)
          io->WriteMems({{step.Frames.get(), 0}, {step.Content.get(), 0}});
        else
          io->WriteMem(step.Frames.get());
      }
    } catch (const std::exception& e) {
      SysLog().LogByTime(NetFormat("[%s] TIMRouterDevice.SendMessage Error: %s", FContext.c_str(), e.what()));
    }
    io->Release();
  }
  // Runs on every path past the empty check: messages that found no link, or followed a failed
  // write, are dropped and not retried.
  Batch.KeepSent();
}
