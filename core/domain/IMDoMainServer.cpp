/*
 * Serves client connections: greets them, has their logins checked by the login server, registers
 * their user names with the router, and delivers messages between local connections, groups and
 * the router. Client commands arrive with a sending connection, server commands through the router
 * with a null sender, and one dispatcher handles both. A connection goes from new to logged in to
 * registered, and the commands other than LOGIN test that state. Changes to the connection, user
 * and group maps run on two queues; a connection is filed there before its first packet is read.
 */
#include "core/domain/IMDoMainServer.h"

#include <unistd.h>

#include <exception>
#include <unordered_set>

#include "runtime/packet/IMPacket.h"
#include "core/presence/IMPresence.h"
#include "core/presence/IMPresenceAgent.h"
#include "core/presence/IMPresenceMap.h"
#include "runtime/packet/IMServerPacketDisptachor.h"
#include "runtime/packet/IMServerPacketIO.h"
#include "runtime/net/NetFun.h"
#include "runtime/base/PubConfiger.h"
#include "runtime/base/LogText.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SettingCache.h"
#include "runtime/base/SysLog.h"
#include "runtime/base/TimeUtilsEx.h"
#include "core/frame/imServerEntironment.h"

namespace {

constexpr const char* kLogTag = "[域名主服务器]";
// Publish lists grow only by the client's own requests; this bounds what one connection may hold.
constexpr size_t kMaxPublishListItems = 10000;

// Group names of the servers: clients may not join them.
bool IsReservedGroupName(std::string_view Name) {
  // PresencePublish addresses kSubscribeServerGroup, so a client admitted there would receive
  // other users' presence records. OnGroupRequest applies this test to additions only.
  return Name == kPresenceServerGroup || Name == kDomainMainServerGroup || Name == kSubscribeServerGroup ||
         Name == kDynamicDataServerGroup || Name == kGroupChatServerGroup;
}

// The result holds the finished bytes, so one serialised packet can be written to many
// connections, as FKeepAlivePacket and FServerConfigPacket are.
TSharedMemoryPtr PacketToMemory(TIMPacket* Packet) {
  TSharedMemoryPtr m = TSharedMemoryPtr::New();
  Packet->WriteToStream(m.get());
  return m;
}

void Log(const std::string& Line) { SysLog().LogByTime(Line); }

// The "MSG" {"From"} head of one message's deliveries, written once for all its receivers into a
// buffer of the thread's own (unless one further up the same thread's stack is using it).
class TDeliveryHead {
 public:
  // From is kept as a view, not copied, so the sender's text must outlive this object.
  TDeliveryHead(std::string_view From, int64_t BodySize) : FFrom(From), FBodySize(BodySize) {}
  ~TDeliveryHead() {
    // Only the object that took the thread's buffer gives it back; one that fell back on FOwn must
    // leave the flag set for the object still using Scratch.
    if (FText == &Scratch) ScratchBusy = false;
  }
  TDeliveryHead(const TDeliveryHead&) = delete;
  TDeliveryHead& operator=(const TDeliveryHead&) = delete;

  // The head is built at the first call, so a message without local receivers costs no formatting,
  // and later calls return the same text. The view ends with this object, because the next one on
  // the thread overwrites Scratch.
  std::string_view Text() {
    if (!FText) {
      FText = ScratchBusy ? &FOwn : &Scratch;
      if (FText == &Scratch) ScratchBusy = true;
      FText->clear();
      AppendCommandHeadsStr(*FText, "MSG", FBodySize, {{"From", FFrom}});
    }
    return *FText;
  }

 private:
  static thread_local std::string Scratch;
  static thread_local bool ScratchBusy;
  std::string_view FFrom;
  int64_t FBodySize;
  std::string* FText = nullptr;
  std::string FOwn;
};

thread_local std::string TDeliveryHead::Scratch;
thread_local bool TDeliveryHead::ScratchBusy = false;

// A plain one-to-one "MSG" ("Flag" 0 or none, one text in "Bodys", "groups" empty or none) read
// from the heads' text, so the common message builds no heads object; false sends it the long way.
bool IsPlainOneToOne(const TIMPacket* Packet, std::string_view& To) {
  // Unknown is not an error here: it means the raw text could not settle the question, and
  // DoMessage then parses the heads in full. A missing "Flag" counts as 0.
  std::string_view raw;
  size_t count = 0;
  switch (Packet->FindRawHead("Flag", raw)) {
    case TRawHead::Unknown:
      return false;
    case TRawHead::Found: {
      int64_t flag = 0;
      if (!RawHeadInteger(raw, flag) || flag != 0) return false;
      break;
    }
    case TRawHead::Absent:
      break;
  }
  // One slot is offered for the receiver, so two names in "Bodys" fail the test and the message
  // goes through SystemSendMessage. To is a view, used by DoMessage while it still holds the
  // packet.
  if (Packet->FindRawHead("Bodys", raw) != TRawHead::Found || !RawHeadPlainStrings(raw, &To, 1, count) || count != 1)
    return false;
  switch (Packet->FindRawHead("groups", raw)) {
    case TRawHead::Unknown:
      return false;
    case TRawHead::Found:
      return RawHeadPlainStrings(raw, nullptr, 0, count);
    case TRawHead::Absent:
      return true;
  }
  return false;
}

// Runs a callback of the runtime only while its server exists.
template <typename TLifePtr, typename F>
void Guarded(const TLifePtr& Life, F&& Body) {
  // Callbacks from different threads run one at a time. The lock is recursive so that a callback
  // raised inside another on the same thread, such as a close, does not block on itself. The
  // destructor clears Owner under this lock, so a body that passed the test ends before the
  // server's members go.
  std::lock_guard<std::recursive_mutex> g(Life->Lock);
  if (!Life->Owner) return;
  try {
    Body(Life->Owner);
  } catch (const std::exception& e) {
    Log(NetFormat("%s callback failed: %s", kLogTag, e.what()));
  }
}

}  // namespace

// ---------------------------------------------------------------- construction

TIMDoMainServer::TIMDoMainServer(TSvrCompletionPortEngine* AEventEngine) {
  FLife->Owner = this;
  // A connection can be freed after the server is gone. Its OnFree handler reaches the tickets
  // through the life object, so it works even when Owner is already null.
  FLife->Keys = FLoginKeyMap;
  if (!AEventEngine) {
    FOwnEngine = std::make_unique<TSvrCompletionPortEngine>();
    AEventEngine = FOwnEngine.get();
  }
  FEventEngine = AEventEngine;
  // Events carry objects and references as plain numbers. The first callback handles an event and
  // the second disposes of one that is dropped; whoever adds an event kind that owns something
  // must release it in both.
  FIOMapUpdateQueue = std::make_unique<TSysQueue>(
      [this](TSysQueue*, int64_t A, int64_t B) { OnIOMapQueue(A, B); },
      [this](TSysQueue*, int64_t A, int64_t B) { OnIOMapQueueDrop(A, B); });
  FRouterMapUpdateQueue = std::make_unique<TSysQueue>(
      [this](TSysQueue*, int64_t A, int64_t B) { OnRouterMapQueue(A, B); },
      [this](TSysQueue*, int64_t A, int64_t B) { OnRouterMapQueueDrop(A, B); });

  std::shared_ptr<TLife> life = FLife;
  FRouterDevice = std::make_unique<TIMRouterDevice>(FEventEngine);
  FRouterDevice->SetOnPacket([life](int32_t SysFlag, const std::string& From, const TStringArray& ToBodys,
                                    const TStringArray& ToGroups, TSharedMemory* Content, int32_t ContentType) {
    Guarded(life, [&](TIMDoMainServer* s) { s->OnDeviceMessage(SysFlag, From, ToBodys, ToGroups, Content, ContentType); });
  });

  FPacketDispatchor = std::make_unique<TIMServerPacketDisptachor>();
  RegisterCommands();
  MakeClientEvents();

  FRouterAgent = std::make_unique<TIMRouterAgent>(FEventEngine);
  FRouterAgent->SetOnAgentBodyOverdue([](TIMRouterAgent*, const TStringArray&) {});
  FRouterAgent->SetOnAgentBodyRegister(
      [life](TIMRouterAgent*, const std::string& Name, const std::string& Guid, bool Ok, int32_t Wait) {
        Guarded(life, [&](TIMDoMainServer* s) { s->OnAgentBodyRegister(Name, Guid, Ok, Wait); });
      });
  FRouterAgent->SetOnAgentBodyForceOffLine([life](TIMRouterAgent*, const std::string& Body, const std::string& IP) {
    Guarded(life, [&](TIMDoMainServer* s) { s->OnAgentBodyForceOffLine(Body, IP); });
  });
  FRouterAgent->SetOnPacket([life](int32_t SysFlag, const std::string& From, const TStringArray& ToBodys,
                                   const TStringArray& ToGroups, TSharedMemory* Content, int32_t ContentType) {
    Guarded(life, [&](TIMDoMainServer* s) { s->OnAgentMessage(SysFlag, From, ToBodys, ToGroups, Content, ContentType); });
  });
  FRouterAgent->SetContext(std::string(kDomainMainAgentContext));

  // A group lives on the router while at least one local connection is a member.
  TIMRouterAgent* agent = FRouterAgent.get();
  // Any event other than geAdd is taken as the group's end on this server and removes it from the
  // router.
  FGroupMap.SetOnGroupEvent([agent](TIMGroupManager*, const std::string& GroupName, TGroupEvent Event) {
    if (Event == geAdd)
      agent->RegisterGroup(GroupName);
    else
      agent->UnRegisterGroup(GroupName);
  });

  FGroupMap.SetMaxGroupsPerDevice(kMaxGroupsPerConnection);

  FPresenceAgent = std::make_unique<TIMPresenceAgent>(FEventEngine);

  TIMPacketRef heat(new TIMPacket());
  heat->SetCmd("HEATRSP");
  FKeepAlivePacket = PacketToMemory(heat.get());
  FServerConfigPacket = BuildServerConfigPacket();
}

// The order keeps sources of work from outliving their targets. The timer stops posting first,
// then no new sockets are accepted, then the two router clients stop. Only then are the queues
// closed and the remaining connections shut. Owner is cleared last among these, so a callback
// arriving later finds no server and does nothing.
TIMDoMainServer::~TIMDoMainServer() {
  StopTimer();
  FAcceptor.reset();
  FRouterDevice->Stop();
  FRouterAgent->Stop();
  // Queued events are dropped from here on, their references released.
  FIOMapUpdateQueue->Close();
  FRouterMapUpdateQueue->Close();
  // Read_AllIO hands out a reference for each connection, which keeps them valid while they are
  // being closed; ReleaseNetIoArray gives the references back.
  TNetIOArray all = FIOMap.Read_AllIO();
  for (TSvrNetIoHandler* io : all) io->Close();
  ReleaseNetIoArray(all);
  {
    std::lock_guard<std::recursive_mutex> g(FLife->Lock);
    FLife->Owner = nullptr;
  }
  if (FOwnEngine) FOwnEngine->Close();
  FPresenceAgent.reset();
  // The router-map queue first: its consumer posts to the IO-map queue.
  FRouterMapUpdateQueue.reset();
  FIOMapUpdateQueue.reset();
}

void TIMDoMainServer::RegisterClientCommand(const std::string& Cmd, TClientHandler Handler) {
  // Client commands are served only when they come from a client connection.
  FPacketDispatchor->RegisterProcess(Cmd, [this, Handler](TIMServerPacketIO* Sender, TIMPacket* Packet) {
    // A client command that comes through the router has no sender and is ignored without a log
    // line, so the handlers may use Sender without testing it.
    if (Sender) (this->*Handler)(Sender, Packet);
  });
}

void TIMDoMainServer::RegisterServerCommand(const std::string& Cmd, TClientHandler Handler) {
  // Server commands only through the router, and never from a user body.
  FPacketDispatchor->RegisterProcess(Cmd, [this, Handler](TIMServerPacketIO* Sender, TIMPacket* Packet) {
    // DispatchRouterPacket passes a null sender, while packets read from a client connection carry
    // one. A client that sends a server command therefore ends here.
    if (Sender) return;
    if (Packet->GetFrom().empty() || IsUserBodyName(Packet->GetFrom())) {
      Log(NetFormat("%s refused server command %s from %s", kLogTag, Packet->GetCmd().c_str(),
                    Packet->GetFrom().c_str()));
      return;
    }
    (this->*Handler)(Sender, Packet);
  });
}

void TIMDoMainServer::RegisterCommands() {
  RegisterClientCommand("LOGIN", &TIMDoMainServer::DoLogin);
  RegisterClientCommand("REG", &TIMDoMainServer::DoRegister);
  RegisterClientCommand("GRP", &TIMDoMainServer::DoGroup);
  RegisterClientCommand("MSG", &TIMDoMainServer::DoMessage);
  RegisterClientCommand("HEAT", &TIMDoMainServer::DoHeat);
  RegisterClientCommand("PresenceRegister", &TIMDoMainServer::DoPresenceRegister);
  RegisterClientCommand("PublishListUpdate", &TIMDoMainServer::DoPublishListUpdate);
  RegisterClientCommand("States-Request", &TIMDoMainServer::DoStatesRequest);
  RegisterServerCommand("UserValidateResult", &TIMDoMainServer::OnUserValidateResult);
  RegisterServerCommand("TicketValidate", &TIMDoMainServer::OnTicketValidate);
  RegisterClientCommand("StateGrpUpt", &TIMDoMainServer::DoStateGroupUpdate);
  RegisterServerCommand("SystemEmployeeTotalCountUpdate", &TIMDoMainServer::OnEmployeeTotalCountUpdate);
  RegisterServerCommand("SystemEmployeeOnlineCountUpdate", &TIMDoMainServer::OnEmployeeOnlineCountUpdate);
}

TSharedMemoryPtr TIMDoMainServer::BuildServerConfigPacket() {
  TPubConfiger& cfg = SysPubConfig();
  // Joins a section's ip and port into one text. With neither set for "relayserver", RelayTcpIPrt
  // becomes ".:9200".
  auto address = [&cfg](const char* Section, const char* PortKey, int32_t Port) {
    std::string ip = cfg.GetString(Section, "ip", ".");
    return NetFormat("%s:%d", ip.c_str(), cfg.GetInteger(Section, PortKey, Port));
  };
  TIMPacketRef pkt(new TIMPacket());
  pkt->SetCmd("IMConfig");
  TJson& h = pkt->GetHeads();
  h["RelayTcpPrt"] = cfg.GetInteger("relayserver", "tcpport", 9200);
  h["RelayUdpPrt"] = cfg.GetInteger("relayserver", "udpport", 9200);
  h["FileSvrPrt"] = cfg.GetInteger("FileServer", "port", 9201);
  h["PicSvrPrt"] = cfg.GetInteger("PictureServer", "port", 9203);
  h["UpdateSvrPrt"] = cfg.GetInteger("UpdateServer", "port", 9202);
  h["DataSvrPrt"] = cfg.GetInteger("DataServer", "port", 9301);
  h["RelayTcpIPrt"] = address("relayserver", "tcpport", 9200);
  h["RelayUdpIpPrt"] = address("relayserver", "udpport", 9200);
  h["FileSvrIPrt"] = address("FileServer", "port", 9201);
  h["PicSvrIPrt"] = address("PictureServer", "port", 9203);
  h["UpdateSvrIPrt"] = address("UpdateServer", "port", 9202);
  h["DataSvrIPrt"] = address("DataServer", "port", 9301);
  h["GroupSvrIPrt"] = address("GroupChatServer", "port", 9204);
  h["VideoMeetSvrIPrt"] = address("video", "port", 9913);
  h["SMSSvrIPrt"] = address("SMS_MMS", "port", 9905);
  h["YunYingSvrIPrt"] = address("YunYing", "port", 9916);
  h["GMTTIME"] = LocalTimeToGMT(NowLocal());
  return PacketToMemory(pkt.get());
}

// The client must compute the same value from the ChallengeCode of its greeting. DoLogin computes
// it again from the connection's Guid and compares the whole texts, so the letter case of the
// digest matters too.
std::string TIMDoMainServer::ClientLoginProof(std::string_view ChallengeCode) {
  return StringMd5(AesEncrytString(ChallengeCode, SysKey(kLoginProofKeyName, kLoginProofKeyLength)));
}

std::string TIMDoMainServer::LoadServerIdentity(const std::string& Dir) {
  std::string file = Dir + kIdentityFileName;
  std::string text = ReadStringFromFile(file);
  // Cuts blanks and control characters at both ends, so a line end added by an editor does not
  // change the identity: two spaces, "ab", CR and LF give b = 2 and e = 4, hence "ab". The casts
  // keep bytes above 127 from counting as negative and being cut.
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) < 33) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) < 33) --e;
  std::string id = text.substr(b, e - b);
  if (!id.empty()) return id;
  // Reached when the text is empty or blank. The new id is written back so that the next run has
  // the same name on the router.
  id = GetGUIDStr();
  if (!WriteFileAtomic(file, id)) Log(NetFormat("%s cannot write %s: identity used for this run only", kLogTag, file.c_str()));
  return id;
}

// Listening is set up first. If it fails, by a false result or a std::exception, the method
// returns false before the router agent, the presence agent, the router device and the timer are
// started.
bool TIMDoMainServer::Run(const std::string& Context) {
  // Must be set before listening starts, because WriteGreeting sends FServerName to the first
  // client that connects.
  FServerName = GetServerDeviceName(LoadServerIdentity(FIdentityDir.empty() ? ExeDir() : FIdentityDir));
  auto acceptor = std::make_unique<TSvrNetAcceptor>();
  acceptor->SetBacklog(FListenBacklog);
  std::shared_ptr<TLife> life = FLife;
  try {
    // Without the callbacks' lock: setting up a connection touches no state another callback
    // changes, and the server outlives its acceptor (stopped and joined first when it goes), so
    // new clients are greeted while the other callbacks run.
    if (!acceptor->Run(FBindIP, FBindPort,
                       [life](void*, int S, TNetSocketType, const std::string& Ctx) {
                         if (TIMDoMainServer* owner = life->Owner)
                           owner->OnSocketAccept(S, Ctx);
                         else
                           ::close(S);
                       },
                       Context))
      return false;
  } catch (const std::exception& e) {
    Log(NetFormat("%s listen on %s:%d failed: %s", kLogTag, FBindIP.c_str(), FBindPort, e.what()));
    return false;
  }
  // Stored only after listening has succeeded; until then BoundPort answers with the configured
  // port.
  FAcceptor = std::move(acceptor);

  // Requests such as UserValidate are sent with FServerName as From, so the agent takes the same
  // name and answers addressed to that name reach it.
  FRouterAgent->SetAgentName(FServerName);
  FRouterAgent->SetRouterHost(FDoMainRouterHost);
  FRouterAgent->SetRouterPort(FDoMainRouterPort);
  FRouterAgent->SetContext(std::string(kDomainMainAgentContext));
  FRouterAgent->Run();

  FPresenceAgent->SetPresenceServerHost(FPresenceServerHost);
  FPresenceAgent->SetPresenceServerPort(FPresenceServerPort);
  FPresenceAgent->SetDeviceName(FServerName);
  FPresenceAgent->Run();

  // The device gets a new name at each run, unlike the agent. Other servers can address it through
  // the group joined below instead of by that name.
  FRouterDevice->SetDeviceName(GetGUIDStr());
  FRouterDevice->SetRouterHost(FDoMainRouterHost);
  FRouterDevice->SetRouterPort(FDoMainRouterPort);
  FRouterDevice->AddToGroup(std::string(kDomainMainServerGroup));
  FRouterDevice->SetContext(std::string(kDomainMainDeviceContext));
  FRouterDevice->Run();

  StartTimer();
  return true;
}

int32_t TIMDoMainServer::BoundPort() const { return FAcceptor ? FAcceptor->BoundPort() : FBindPort; }

bool TIMDoMainServer::HasLocalBody(std::string_view Name) const {
  // The lookup hands over a reference even for a yes or no question, so it has to be released
  // here.
  TSvrNetIoHandler* io = FRouterMap.Read_UseRouter(Name);
  if (!io) return false;
  io->Release();
  return true;
}

// ---------------------------------------------------------------- connections

void TIMDoMainServer::OnSocketAccept(int S, const std::string& Context) {
  auto* io = new TIMServerPacketIO(FEventEngine, S, Context);
  io->SetEvents(FClientEvents);
  io->SetPacketEvents(FClientPacketEvents);
  io->SetTimeOut(kClientTimeOutMs);
  io->SetUnvalidatedTimeOut(kClientTimeOutMs);
  // Until its login: short heads, and a deadline that traffic does not move.
  io->SetDefaultMaxHeadLength(FPreLoginMaxHeadLength);
  io->SetValidateDeadline(FLoginTimeOut);
  io->SetCloseUnsentBytes(kMaxClientUnsentBytes);
  // In this state the client command handlers other than DoLogin close the connection.
  io->SetUTag(kStateNew);
  // Greeted before it is opened: the greeting goes out as the connection opens, on this thread.
  WriteGreeting(io);
  if (!io->Open()) {
    // No add event has been posted yet, so the creator's reference is the only one to give back
    // here and the connection maps never see this connection.
    io->Release();
    return;
  }
  // The creator's reference is the connection's own (dropped after its close); the add event carries
  // one more. Nothing is read before the connection is filed.
  io->AddRef();
  // OnIOMapQueue files the connection and then starts its first read. The answer to a login is
  // matched by looking the Guid up in that map, so LOGIN must not be read before the filing.
  FIOMapUpdateQueue->PostQueueData(kIOMapAdd, reinterpret_cast<int64_t>(io));
}

void TIMDoMainServer::MakeClientEvents() {
  // The tables keep the server's life alive as long as a connection uses them; their callbacks
  // hold a plain pointer to it.
  TLife* life = FLife.get();
  auto events = std::make_shared<TNetIoEvents>();
  events->OwnerState = FLife;
  events->OnClose = [life](TSvrNetIoHandler* Sender) {
    Guarded(life, [&](TIMDoMainServer* s) { s->OnClientClose(static_cast<TIMServerPacketIO*>(Sender)); });
  };
  // A ticket is valid only while its client's connection exists.
  events->OnFree = [life](TSvrNetIoHandler* Sender) { life->Keys->RemoveLoginKey(Sender->Guid()); };
  FClientEvents = std::move(events);
  auto packets = std::make_shared<TIMPacketEvents>();
  packets->OnIMPacket = [life](TIMServerPacketIO* Sender, TIMPacket* Packet) {
    Guarded(life, [&](TIMDoMainServer* s) { s->OnClientPacket(Sender, Packet); });
  };
  FClientPacketEvents = std::move(packets);
}

void TIMDoMainServer::WriteGreeting(TIMServerPacketIO* IO) {
  // Every connection is greeted: the settings come from memory while config.ini is unchanged,
  // against one look at the file for the whole greeting.
  TSettingReadScope settings;
  std::string ver = CachedConfigString("ClientVersion", "Version", "");
  // Without a configured client version the "Ver" packet is left out, and the greeting consists of
  // the server configuration and the challenge.
  if (!ver.empty()) {
    TIMPacketRef p(new TIMPacket());
    p->SetCmd("Ver");
    TJson& h = p->GetHeads();
    h["Ver"] = ver;
    h["MinVer"] = CachedConfigString("ClientVersion", "MinVersion", "");
    h["SP"] = CachedConfigInteger("UpdateServer", "port", 9202);
    IO->WritePacket(p.get());
  }
  IO->WriteMem(FServerConfigPacket.get());
  TIMPacketRef c(new TIMPacket());
  c->SetCmd("Challenge");
  TJson& h = c->GetHeads();
  // The Guid serves as the challenge and also as the key for the pending login, the ticket and the
  // connection's place in FIOMap. A change to what is sent here must keep all of these in step.
  h["ChallengeCode"] = IO->Guid();
  h["ServerName"] = FServerName;
  h["Gmt"] = GMTNow();
  h["SVer"] = 1;
  IO->WritePacket(c.get());
  Log("主服务器登录版本号为1");
}

void TIMDoMainServer::WritePacketTo(TSvrNetIoHandler* IO, TIMPacket* Packet) {
  TSharedMemoryPtr m = PacketToMemory(Packet);
  IO->WriteMem(m.get());
}

void TIMDoMainServer::WriteCountUpdate(TSvrNetIoHandler* IO) {
  TIMPacketRef p(new TIMPacket());
  p->SetCmd("EMP_OTCNTUPT");
  TJson& h = p->GetHeads();
  h["online"] = FSystemEmployeeTotalOnlineCount.load();
  h["total"] = FSystemEmployeeTotalCount.load();
  WritePacketTo(IO, p.get());
}

void TIMDoMainServer::OnClientPacket(TIMServerPacketIO* Sender, TIMPacket* Packet) {
  // A handler may close the connection, in which case no further read is requested.
  FPacketDispatchor->PacketDispatch(Sender, Packet);
  // One packet of a connection at a time, in order.
  if (!Sender->isClosing()) Sender->ReadPacketCmdAndHeads();
}

void TIMDoMainServer::OnClientClose(TIMServerPacketIO* IO) {
  {
    std::lock_guard<std::mutex> g(FPendingLock);
    // An answer from the login server that arrives after this finds no pending entry and is
    // dropped by OnUserValidateResult.
    FPendingLogins.erase(IO->Guid());
  }
  TakeDownFilings(IO, true);
}

void TIMDoMainServer::TakeDownFilings(TIMServerPacketIO* IO, bool Closed) {
  // A registered user (whatever the state says now) is offline from here on.
  std::string user = IO->User();
  // A connection that never registered has no presence to withdraw, but the take-down event below
  // is posted for it too, since a closed connection still has to leave FIOMap.
  if (!user.empty()) {
    FPresenceAgent->Remove(user);
    TIMPresence offline;
    offline.Name = user;
    offline.StateStd = kPresenceStateOffline;
    offline.Time = FPresenceAgent->GetServerTime();
    TSharedMemoryPtr record = TSharedMemoryPtr::New();
    IMPresenceToStream(*record, offline);
    // Runs before SetUser(""), because PresencePublish takes the sender's name from the
    // connection. Clearing the name then keeps a later call, such as the close after a second
    // login, from publishing the user offline twice.
    PresencePublish(IO, record.get(), true);
    IO->SetUser("");
    // At once rather than from the queue: a new registration after a second login must find the
    // router's entry gone.
    FRouterAgent->UnRegisterBody(user);
  }
  // This reference belongs to the event. FinishTakeDown releases it, or hands it to the IO-map
  // close event when Closed is true.
  IO->AddRef();
  auto* obj = new TBodyTakeDownObj{IO, Closed};
  PostRouterMap(kRouterMapTakeDown, reinterpret_cast<int64_t>(obj));
}

// ---------------------------------------------------------------- login and tickets

void TIMDoMainServer::DoLogin(TIMServerPacketIO* Sender, TIMPacket* Packet) {
  const TJson& heads = Packet->GetHeads();
  if (AsInteger(heads, "LoginDevice", 0) == 0) {
    const TJson* ccode = FindMember(heads, "CCode");
    if (!ccode || !ccode->is_string() || ccode->get<std::string>() != ClientLoginProof(Sender->Guid())) {
      Sender->Close();
      return;
    }
  }
  TIMPacketRef v(new TIMPacket());
  v->SetCmd("UserValidate");
  TJson& h = v->GetHeads();
  h["username"] = AsText(heads, "UserName");
  h["password"] = AsText(heads, "Ticket");
  h["ExInfo"] = AsText(heads, "ExInfo");
  h["ChallengeCode"] = Sender->Guid();
  h["companyid"] = AsInteger(heads, "CompanyID", 0);
  // The client's enciphered password, for the LDAP check: passed on as it came, never logged.
  if (const TJson* pw = FindMember(heads, "pw")) h["pw"] = *pw;
  // The login server's answer is expected to bring this session value back; OnUserValidateResult
  // uses it to find the connection and the pending entry.
  SetSessionStrValue(h, "io", Sender->Guid());
  // One login at a time per connection: a client cannot make the login server work for it in bulk.
  // A request the router agent cannot send (it logs that) is not pending: the client may try again.
  if (FRouterAgent->Active()) {
    std::lock_guard<std::mutex> g(FPendingLock);
    if (!FPendingLogins.insert(Sender->Guid()).second) {
      Log(NetFormat("%s LOGIN while another is pending ignored, io %s", kLogTag, Sender->Guid().c_str()));
      return;
    }
  }
  SendPacket(FServerName, std::string(kLoginServerDeviceName), v.get());
}

bool TIMDoMainServer::TakePendingLogin(const std::string& IOID) {
  // Test and removal are one step under the lock, so when two answers to the same login arrive,
  // only one of them gets true.
  std::lock_guard<std::mutex> g(FPendingLock);
  return FPendingLogins.erase(IOID) != 0;
}

void TIMDoMainServer::OnUserValidateResult(TIMServerPacketIO*, TIMPacket* Packet) {
  const TJson& heads = Packet->GetHeads();
  std::string ioid = GetSessionStrValue(heads, "io");
  TSvrNetIoHandler* found = FIOMap.Read_UseIO(ioid);
  if (!found) return;
  auto* io = static_cast<TIMServerPacketIO*>(found);
  // Releases the lookup's reference on each way out of the method, including the early return and
  // a throw.
  struct TDrop {
    TSvrNetIoHandler* p;
    ~TDrop() { p->Release(); }
  } drop{found};
  // Only an answer to a login this connection is waiting for, and only once.
  if (!TakePendingLogin(ioid)) {
    Log(NetFormat("%s UserValidateResult without a pending login dropped, io %s", kLogTag, ioid.c_str()));
    return;
  }
  // Result is the user's id when the login succeeded. A missing value reads as 0 and is treated as
  // a refusal, like a negative one.
  int64_t result = AsInteger(heads, "Result", 0);
  TIMPacketRef rsp(new TIMPacket());
  rsp->SetCmd("LOGINRSP");
  TJson& h = rsp->GetHeads();
  h["UserId"] = result;
  if (result > 0) {
    const TJson* info = FindMember(heads, "UserInfo");
    h["UserInfo"] = (info && info->is_object()) ? *info : EmptySuperObject();
    h["Error"] = kErrorNone;
    // Logging in again: what the earlier login filed goes first.
    if (io->UTag() != kStateNew) TakeDownFilings(io);
    io->SetUTag(kStateLoggedIn);
    io->SetIsValidated(true);
    io->SetDefaultMaxHeadLength(kLoggedInMaxLength);
    io->SetDefaultMaxContentLength(kLoggedInMaxLength);
    // DoRegister compares this text with the requested name: after a Result of 1042 the tag is
    // "1042", and only UserName "1042" can be registered. OnTicketValidate reports the same text
    // as the ticket's owner.
    io->SetUStrTag(std::to_string(result));
    // Filed before LOGINRSP goes out, so a ticket used right after the answer is already known.
    // The key is the connection's Guid, under which OnFree removes it.
    FLoginKeyMap->AddLoginKey(ioid, AsText(heads, "UserPassword"));
    WritePacketTo(io, rsp.get());
    WriteCountUpdate(io);
  } else {
    h["Error"] = kErrorLoginRefused;
    WritePacketTo(io, rsp.get());
    io->CloseGraceful();
  }
}

void TIMDoMainServer::OnTicketValidate(TIMServerPacketIO*, TIMPacket* Packet) {
  const TJson& heads = Packet->GetHeads();
  std::string uid = AsText(heads, "UID");
  int64_t sn = AsInteger(heads, "SN", 0);
  // UID is the Guid of the connection the ticket was issued to, not a user id; the user id comes
  // from that connection's tag below.
  bool valid = FLoginKeyMap->isValid(uid, AsText(heads, "Ticket"), sn);
  std::string owner;
  if (valid) {
    // The asking server learns whose ticket it is, so it can refuse requests for other users.
    if (TSvrNetIoHandler* io = FIOMap.Read_UseIO(uid)) {
      owner = io->UStrTag();
      io->Release();
    }
    // A matching ticket is still refused when its connection is no longer filed or carries no
    // user, since the answer could not name an owner.
    if (owner.empty()) valid = false;
  }
  TIMPacketRef rsp(new TIMPacket());
  rsp->SetCmd("TicketValidateResult");
  TJson& h = rsp->GetHeads();
  // The asking server's session values go back unchanged, so that it can match the answer to its
  // own request. UserId is added only when result is 0.
  CopySession(heads, h);
  h["result"] = valid ? 0 : -1;
  if (valid) h["UserId"] = owner;
  Log(NetFormat("%s 票据验证 OnTicketValidate uid:%s sn:%lld cmd:%s result:%d agent:%s from:%s heads:%s", kLogTag,
                LogText(uid).c_str(), static_cast<long long>(sn), rsp->GetCmd().c_str(), valid ? 0 : -1,
                FServerName.c_str(), LogText(Packet->GetFrom()).c_str(), rsp->HeadsAsString().c_str()));
  SendPacket(FServerName, Packet->GetFrom(), rsp.get());
}

void TIMDoMainServer::OnEmployeeTotalCountUpdate(TIMServerPacketIO*, TIMPacket* Packet) {
  // A packet without "count" stores 0. The two totals are sent to clients by WriteCountUpdate
  // after a login and, outside a distributed environment, in answer to HEAT.
  FSystemEmployeeTotalCount.store(static_cast<int32_t>(AsInteger(Packet->GetHeads(), "count", 0)));
}

void TIMDoMainServer::OnEmployeeOnlineCountUpdate(TIMServerPacketIO*, TIMPacket* Packet) {
  FSystemEmployeeTotalOnlineCount.store(static_cast<int32_t>(AsInteger(Packet->GetHeads(), "count", 0)));
}

// ---------------------------------------------------------------- client commands

void TIMDoMainServer::DoRegister(TIMServerPacketIO* Sender, TIMPacket* Packet) {
  const TJson& heads = Packet->GetHeads();
  std::string name = AsText(heads, "UserName");
  // The name must equal the user id set at login, so a client cannot register as somebody else. A
  // mismatch closes the connection without an answer.
  if (Sender->UTag() == kStateNew || name.empty() || Sender->UStrTag() != name) {
    Sender->Close();
    return;
  }
  if (Sender->UTag() == kStateRegistered && Sender->User() == name) {
    // Already registered under this name: asking the router again would only get the name
    // forced offline, i.e. this very connection killed.
    TIMPacketRef rsp(new TIMPacket());
    rsp->SetCmd("REGRSP");
    rsp->GetHeads()["Error"] = kErrorNone;
    WritePacketTo(Sender, rsp.get());
    return;
  }
  if (FRouterAgent->Active()) {
    // Only starts the registration. The answer arrives in OnAgentBodyRegister, and the client gets
    // its REGRSP from OnBodyRegister on success or directly from there on refusal.
    FRouterAgent->RegisterBody(name, Sender->Guid(), Sender->RemoteHost(), AsText(heads, "Version"));
    return;
  }
  TIMPacketRef rsp(new TIMPacket());
  rsp->SetCmd("REGRSP");
  // With the router agent down nothing would ever answer the request, so the client is told at
  // once.
  rsp->GetHeads()["Wait"] = -1;
  rsp->GetHeads()["Error"] = kErrorRouterDown;
  WritePacketTo(Sender, rsp.get());
}

void TIMDoMainServer::DoGroup(TIMServerPacketIO* Sender, TIMPacket* Packet) {
  // Being logged in is enough for groups; registration is not required. The request itself is
  // carried out on the router-map queue, so it keeps its order with the take-down of the same
  // connection.
  if (Sender->UTag() == kStateNew) {
    Sender->Close();
    return;
  }
  // The packet keeps its connection alive (it holds a reference of its own).
  PostRouterMap(kRouterMapGroup, reinterpret_cast<int64_t>(Packet->AddRef()));
}

void TIMDoMainServer::DoMessage(TIMServerPacketIO* Sender, TIMPacket* Packet) {
  // A message without a body closes the connection just as one sent before login does. A logged-in
  // connection that has not registered yet has no user, and its message is dropped below while it
  // stays open.
  if (Sender->UTag() == kStateNew || Packet->GetContentSize() < 1) {
    Sender->Close();
    return;
  }
  std::string from = Sender->User();
  // Nobody may speak for a user the server does not know yet.
  if (from.empty()) return;
  std::string_view to;
  if (IsPlainOneToOne(Packet, to)) {
    SendToOneBody(from, to, Packet->GetContent(), 0, false);
    return;
  }
  // The long way for flags, groups, several receivers or heads whose raw text could not be judged;
  // only here is the heads object needed.
  const TJson& heads = Packet->GetHeads();
  SystemSendMessage(static_cast<int32_t>(AsInteger(heads, "Flag", 0)), from,
                    SuperArrayToStringArray(FindMember(heads, "Bodys")),
                    SuperArrayToStringArray(FindMember(heads, "groups")), Packet->GetContent(), 0, false);
}

void TIMDoMainServer::DoHeat(TIMServerPacketIO* Sender, TIMPacket*) {
  if (Sender->UTag() == kStateNew) {
    Sender->Close();
    return;
  }
  // In a distributed environment the answer is the bare HEATRSP built once at construction;
  // otherwise the employee counts serve as the answer.
  if (IsDistributedEnvironment())
    Sender->WriteMem(FKeepAlivePacket.get());
  else
    WriteCountUpdate(Sender);
}

void TIMDoMainServer::DoPresenceRegister(TIMServerPacketIO* Sender, TIMPacket* Packet) {
  if (Sender->UTag() != kStateRegistered) {
    Sender->Close();
    return;
  }
  if (!Packet->HasContent()) return;
  TSharedMemory* body = Packet->GetContent();
  body->SetPosition(0);
  TIMPresence record;
  // An unreadable record is ignored and the connection stays open.
  if (!StreamToIMPresence(*body, record)) return;
  std::string user = Sender->User();
  // Filed under the connection's own user, whatever name the record carries.
  record.Name = user;
  record.Time = FPresenceAgent->GetServerTime();
  // The client's bytes are replaced by the corrected record, because the same memory goes on to
  // the presence agent and to the subscribers. Passing the original would spread the name and time
  // the client claimed.
  body->Clear();
  IMPresenceToStream(*body, record);
  body->SetPosition(0);
  FPresenceAgent->Presence(user, Sender->Guid(), body);
  PresencePublish(Sender, body, false);
}

void TIMDoMainServer::DoPublishListUpdate(TIMServerPacketIO* Sender, TIMPacket* Packet) {
  if (Sender->UTag() != kStateRegistered) {
    Sender->Close();
    return;
  }
  const TJson& heads = Packet->GetHeads();
  // Adds to what earlier requests stored and never replaces it; duplicates are kept. A key that is
  // present but not an array still leaves an empty list behind.
  auto append = [&](const char* Key) {
    const TJson* items = FindMember(heads, Key);
    if (!items) return;
    TJson& values = Sender->GetUserValues();
    if (!values.is_object()) values = EmptySuperObject();
    TJson& list = values[Key];
    if (!list.is_array()) list = EmptySuperArray();
    if (!items->is_array()) return;
    for (const TJson& item : *items) {
      // With 9998 entries stored and 5 sent, two are added and the other three are dropped; the
      // connection stays open.
      if (list.size() >= kMaxPublishListItems) {
        Log(NetFormat("%s publish list %s of %s full", kLogTag, Key, Sender->User().c_str()));
        break;
      }
      list.push_back(item);
    }
  };
  // PresencePublish reads the same lists under this lock. It is taken and given back by hand, so
  // the catch is needed: a throw while a list grows would otherwise leave it locked.
  Sender->UserLock();
  try {
    append("bodys");
    append("Groups");
  } catch (...) {
    Sender->UserUnlock();
    throw;
  }
  Sender->UserUnlock();
}

void TIMDoMainServer::DoStatesRequest(TIMServerPacketIO* Sender, TIMPacket* Packet) {
  if (Sender->UTag() != kStateRegistered) {
    Sender->Close();
    return;
  }
  const TJson& heads = Packet->GetHeads();
  std::string user = Sender->User();
  TIMPacketRef req(new TIMPacket(true));
  req->SetCmd("States-Request");
  TSharedMemory* body = req->GetContent();
  // The content is positional: the asking user, then the bodies, then the groups. A missing list
  // is still written, from a null value, so that the reader finds the groups in their place.
  StreamWriteString(*body, user);
  const TJson* bodys = FindMember(heads, "bodys");
  const TJson* groups = FindMember(heads, "groups");
  StreamWriteStringSuperArray(*body, bodys ? *bodys : TJson());
  StreamWriteStringSuperArray(*body, groups ? *groups : TJson());
  TSharedMemoryPtr m = PacketToMemory(req.get());
  SystemSendTextMessage(user, std::string(kPresenceServerDeviceName), m.get());
}

void TIMDoMainServer::DoStateGroupUpdate(TIMServerPacketIO* Sender, TIMPacket* Packet) {
  if (Sender->UTag() != kStateRegistered) {
    Sender->Close();
    return;
  }
  FPresenceAgent->GroupUpdate(
      Sender->User(),
      TIMPresenceMap::LimitGroups(Sender->User(), SuperArrayToStringArray(FindMember(Packet->GetHeads(), "Groups"))));
}

void TIMDoMainServer::PresencePublish(TIMServerPacketIO* IO, TSharedMemory* Record, bool Offline) {
  std::string user = IO->User();
  TIMPacketRef pnf(new TIMPacket());
  pnf->SetCmd("PNF");
  pnf->GetHeads()["nm"] = user;
  if (Offline) pnf->GetHeads()["ol"] = true;
  TSharedMemory* body = pnf->GetContent();
  body->Write(Record->View());
  TStringArray bodies, groups;
  // The lists are copied under the lock and the message is sent after it is released, so a slow
  // delivery does not hold up DoPublishListUpdate.
  IO->UserLock();
  {
    const TJson& values = IO->GetUserValues();
    if (values.is_object()) {
      bodies = SuperArrayToStringArray(FindMember(values, "bodys"));
      groups = SuperArrayToStringArray(FindMember(values, "Groups"));
    }
  }
  IO->UserUnlock();
  // Added on every call, so the record goes to the subscribing servers even when the client has
  // published no list of its own.
  groups.emplace_back(kSubscribeServerGroup);
  TSharedMemoryPtr m = PacketToMemory(pnf.get());
  SystemSendMessage(0, user, bodies, groups, m.get(), 0, false);
}

// ---------------------------------------------------------------- router side

void TIMDoMainServer::OnAgentBodyRegister(const std::string& Name, const std::string& Guid, bool Ok, int32_t Wait) {
  // Success is not acted on here: the user map is changed on the router-map queue, where the
  // registration takes its turn with take-downs and group requests.
  if (Ok) {
    auto* obj = new TBodyRegisterObj{Name, Guid};
    PostRouterMap(kRouterMapRegister, reinterpret_cast<int64_t>(obj));
    return;
  }
  TSvrNetIoHandler* io = FIOMap.Read_UseIO(Guid);
  if (!io) return;
  TIMPacketRef rsp(new TIMPacket());
  rsp->SetCmd("REGRSP");
  rsp->GetHeads()["Error"] = kErrorRegisterRefused;
  rsp->GetHeads()["Wait"] = Wait;
  WritePacketTo(io, rsp.get());
  io->Release();
}

void TIMDoMainServer::OnAgentBodyForceOffLine(const std::string& Body, const std::string& IP) {
  // The strings are copied into an object the event owns, because the references passed in need
  // not outlive this callback.
  auto* obj = new TBodyForceOfflineObj{Body, IP};
  PostRouterMap(kRouterMapForceOffline, reinterpret_cast<int64_t>(obj));
}

void TIMDoMainServer::DispatchRouterPacket(const std::string& From, TSharedMemory* Content) {
  if (!Content) return;
  TIMPacketRef pkt(StreamToIMPacket(Content));
  if (!pkt) return;
  // From is taken from the router's message, replacing whatever the packet holds;
  // RegisterServerCommand bases its refusal of user names on it.
  pkt->SetFrom(From);
  FPacketDispatchor->PacketDispatch(nullptr, pkt.get());
}

void TIMDoMainServer::OnAgentMessage(int32_t SysFlag, const std::string& From, const TStringArray& ToBodys,
                                     const TStringArray& ToGroups, TSharedMemory* Content, int32_t ContentType) {
  // A message addressed to this server's agent alone is a command for the server itself, and it
  // ends here even when its content type is not 0. The rest are deliveries for local clients, sent
  // on with FromRouter true.
  if (SysFlag == 0 && ToBodys.size() == 1 && ToGroups.empty() && ToBodys[0] == FRouterAgent->RegisterAgentName()) {
    if (ContentType == 0) DispatchRouterPacket(From, Content);
    return;
  }
  SystemSendMessage(SysFlag, From, ToBodys, ToGroups, Content, ContentType, true);
}

void TIMDoMainServer::OnDeviceMessage(int32_t, const std::string& From, const TStringArray&, const TStringArray&,
                                      TSharedMemory* Content, int32_t ContentType) {
  if (ContentType != 0) return;
  DispatchRouterPacket(From, Content);
}

// ---------------------------------------------------------------- sending and routing

void TIMDoMainServer::SendPacket(const std::string& From, const std::string& To, TIMPacket* Packet) {
  TSharedMemoryPtr m = PacketToMemory(Packet);
  SystemSendTextMessage(From, To, m.get());
}

void TIMDoMainServer::SystemSendTextMessage(const std::string& From, const std::string& To, TSharedMemory* Memory) {
  SystemSendMessage(0, From, TStringArray{To}, TStringArray{}, Memory, 0, false);
}

// A local receiver is served directly, without the router. Otherwise the message goes to the
// router, unless it came from there: then it is dropped, because sending it back could make it
// circle.
void TIMDoMainServer::SendToOneBody(const std::string& From, std::string_view To, TSharedMemory* Memory,
                                    int32_t ContentType, bool FromRouter) {
  if (TSvrNetIoHandler* io = FRouterMap.Read_UseRouter(To)) {
    TDeliveryHead head(From, Memory->Size());
    io->WriteFrame(head.Text(), Memory);
    io->Release();
  } else if (!FromRouter) {
    FRouterAgent->SendMessageTo(Memory, From, To, ContentType);
  }
}

// Chooses the cheapest of four ways: a system flag for everyone, one body, one group, or a mix
// that needs duplicates removed. In each of them the router gets a copy only when the message
// started here, which keeps a message from returning to the router that delivered it.
void TIMDoMainServer::SystemSendMessage(int32_t SysFlag, const std::string& From, const TStringArray& Bodys,
                                        const TStringArray& Groups, TSharedMemory* Memory, int32_t ContentType,
                                        bool FromRouter) {
  if (!Memory) return;
  // The command and heads lines are written once; each receiver gets them with the body.
  TDeliveryHead head(From, Memory->Size());
  auto deliver = [&](TSvrNetIoHandler* IO) { IO->WriteFrame(head.Text(), Memory); };
  static const TStringArray kNone;

  // With a flag set the receiver lists are ignored. Connections that have logged in but not
  // registered are skipped, and the router is given the flag so that other servers can do the
  // same.
  if (SysFlag != 0) {
    TNetIOArray all = FIOMap.Read_AllIO();
    for (TSvrNetIoHandler* io : all)
      if (io->UTag() == kStateRegistered) deliver(io);
    ReleaseNetIoArray(all);
    if (!FromRouter) FRouterAgent->SendMessage(Memory, From, kNone, kNone, SysFlag, 0);
    return;
  }
  if (Bodys.size() == 1 && Groups.empty()) {
    SendToOneBody(From, Bodys[0], Memory, ContentType, FromRouter);
    return;
  }
  // One group cannot name a connection twice here, so no set is built. The router is told even
  // when there are local members, since other servers may have members as well.
  if (Bodys.empty() && Groups.size() == 1) {
    TNetIOArray members = FGroupMap.UseGroupDevices(Groups[0]);
    for (TSvrNetIoHandler* io : members) deliver(io);
    ReleaseNetIoArray(members);
    if (!FromRouter) FRouterAgent->SendMessage(Memory, From, kNone, Groups, 0, ContentType);
    return;
  }
  // targets holds one reference per connection, and seen decides who is already in it. If body "7"
  // is local and also a member of a named group, the first lookup keeps its reference, the second
  // is released at once, and the client gets the message once.
  TNetIOArray targets;
  std::unordered_set<TSvrNetIoHandler*> seen;
  TStringArray absent;
  for (const std::string& body : Bodys) {
    TSvrNetIoHandler* io = FRouterMap.Read_UseRouter(body);
    if (!io) {
      absent.push_back(body);
      continue;
    }
    if (seen.insert(io).second)
      targets.push_back(io);
    else
      io->Release();
  }
  for (const std::string& group : Groups) {
    TNetIOArray members = FGroupMap.UseGroupDevices(group);
    for (TSvrNetIoHandler* io : members) {
      if (seen.insert(io).second)
        targets.push_back(io);
      else
        io->Release();
    }
  }
  for (TSvrNetIoHandler* io : targets) deliver(io);
  ReleaseNetIoArray(targets);
  // Bodies served locally are left out: with "7" local, "8" not, and no groups, the router gets
  // "8" alone. Groups are passed on in full, because members may be connected elsewhere.
  if (!FromRouter && (!Groups.empty() || !absent.empty()))
    FRouterAgent->SendMessage(Memory, From, absent, Groups, 0, ContentType);
}

// ---------------------------------------------------------------- work queues

void TIMDoMainServer::OnIOMapQueue(int64_t Event, int64_t Param) {
  // Param is a connection whose reference belongs to the event, or 0 for the timer event. It is
  // released at the end, also after a std::exception, so the cases must not release it themselves.
  auto* io = reinterpret_cast<TSvrNetIoHandler*>(Param);
  try {
    switch (Event) {
      case kIOMapAdd:
        // A connection that closed while its add event waited is not filed, since it could
        // otherwise stay in the map after its close had been handled.
        if (!io->isClosing()) {
          FIOMap.Write_AddIO(io);
          static_cast<TIMServerPacketIO*>(io)->ReadPacketCmdAndHeads();
        }
        break;
      case kIOMapClose:
        FIOMap.Write_DelIO(io);
        break;
      case kIOMapTimer:
        FIOMap.Write_ClearTimeOutTableMem();
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    Log(NetFormat("%s IO map event %lld failed: %s", kLogTag, static_cast<long long>(Event), e.what()));
  }
  if (io) io->Release();
}

void TIMDoMainServer::OnIOMapQueueDrop(int64_t, int64_t Param) {
  if (auto* io = reinterpret_cast<TSvrNetIoHandler*>(Param)) {
    // A dropped event may be the last one its connection would get, so the connection is closed as
    // well as released. A timer event has Param 0 and falls through.
    io->Close();
    io->Release();
  }
}

void TIMDoMainServer::OnRouterMapQueue(int64_t Event, int64_t Param) {
  try {
    switch (Event) {
      case kRouterMapRegister: {
        // Ownership is taken before the handler runs, so the object is freed even when the handler
        // throws; the other cases do the same. In the group case this takes over the reference
        // DoGroup added to the packet.
        std::unique_ptr<TBodyRegisterObj> obj(reinterpret_cast<TBodyRegisterObj*>(Param));
        OnBodyRegister(obj.get());
        break;
      }
      case kRouterMapTakeDown: {
        std::unique_ptr<TBodyTakeDownObj> obj(reinterpret_cast<TBodyTakeDownObj*>(Param));
        OnTakeDown(obj.get());
        break;
      }
      case kRouterMapGroup: {
        TIMPacketRef pkt(reinterpret_cast<TIMPacket*>(Param));
        OnGroupRequest(pkt.get());
        break;
      }
      case kRouterMapForceOffline: {
        std::unique_ptr<TBodyForceOfflineObj> obj(reinterpret_cast<TBodyForceOfflineObj*>(Param));
        OnBodyForceOffline(obj.get());
        break;
      }
      case kRouterMapTimer:
        FRouterMap.Write_CleanMem();
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    Log(NetFormat("%s router map event %lld failed: %s", kLogTag, static_cast<long long>(Event), e.what()));
  }
}

void TIMDoMainServer::PostRouterMap(int64_t Event, int64_t Param) {
  // A closing connection would otherwise wake the queue's thread once each: on the worker the
  // wake-up waits for the end of its round, one for every entry the round posted.
  if (!FEventEngine->IsWorkerThread()) {
    FRouterMapUpdateQueue->PostQueueData(Event, Param);
    return;
  }
  // One wake-up serves a whole round: of three entries posted in a round, the first asks for the
  // round-end call and the other two return here because it is already owed.
  if (!FRouterMapUpdateQueue->PostQueueDataLater(Event, Param) || FRouterMapWakeOwed) return;
  std::shared_ptr<TLife> life = FLife;
  FRouterMapWakeOwed = FEventEngine->RunAtRoundEnd([life] {
    Guarded(life, [](TIMDoMainServer* s) {
      // Cleared before the wake-up, so that an entry posted afterwards asks for a call of its own.
      s->FRouterMapWakeOwed = false;
      s->FRouterMapUpdateQueue->Wake();
    });
  });
  // If the round-end call could not be arranged, the queue is woken now; the entry would otherwise
  // lie there until something else wakes it.
  if (!FRouterMapWakeOwed) FRouterMapUpdateQueue->Wake();
}

void TIMDoMainServer::OnRouterMapQueueDrop(int64_t Event, int64_t Param) {
  // Mirrors the ownership in OnRouterMapQueue: each case frees what its event carries without
  // doing the work. The timer event carries nothing and needs no case.
  switch (Event) {
    case kRouterMapRegister:
      delete reinterpret_cast<TBodyRegisterObj*>(Param);
      break;
    case kRouterMapTakeDown: {
      std::unique_ptr<TBodyTakeDownObj> obj(reinterpret_cast<TBodyTakeDownObj*>(Param));
      // Dropped, as its IO-map event would have been: that queue closed first.
      if (obj->Closed)
        OnIOMapQueueDrop(kIOMapClose, reinterpret_cast<int64_t>(obj->IO));
      else
        obj->IO->Release();
      break;
    }
    case kRouterMapGroup:
      reinterpret_cast<TIMPacket*>(Param)->Release();
      break;
    case kRouterMapForceOffline:
      delete reinterpret_cast<TBodyForceOfflineObj*>(Param);
      break;
    default:
      break;
  }
}

void TIMDoMainServer::OnTakeDown(TBodyTakeDownObj* Obj) {
  // The event's reference has to be passed on even if a map throws, so FinishTakeDown runs on both
  // ways out and the exception is then left to OnRouterMapQueue for logging. The close event for
  // the IO map is posted only after the user and group maps have been dealt with.
  try {
    FRouterMap.Write_RemoveIO(Obj->IO);
    FGroupMap.DeviceRemove(Obj->IO);
  } catch (...) {
    FinishTakeDown(*Obj);
    throw;
  }
  FinishTakeDown(*Obj);
}

void TIMDoMainServer::FinishTakeDown(const TBodyTakeDownObj& Obj) {
  // The reference goes with the event (or to its drop, once the queue has closed).
  if (Obj.Closed)
    FIOMapUpdateQueue->PostQueueData(kIOMapClose, reinterpret_cast<int64_t>(Obj.IO));
  else
    Obj.IO->Release();
}

void TIMDoMainServer::OnBodyRegister(TBodyRegisterObj* Obj) {
  TSvrNetIoHandler* io = FIOMap.Read_UseIO(Obj->Guid);
  // Gone, or logged in as someone else meanwhile: the registration is undone.
  if (!io || io->isClosing() || io->UStrTag() != Obj->Name) {
    if (io) io->Release();
    FRouterAgent->UnRegisterBody(Obj->Name);
    return;
  }
  // The state and the name are set before the connection is filed under its user name, and REGRSP
  // goes out last. A client that reads the success can therefore already be found by messages
  // addressed to it.
  io->SetUTag(kStateRegistered);
  io->SetUser(Obj->Name);
  FRouterMap.Write_UpdateRouter(Obj->Name, "", "", io, 0, 0);
  TIMPacketRef rsp(new TIMPacket());
  rsp->SetCmd("REGRSP");
  rsp->GetHeads()["Error"] = kErrorNone;
  WritePacketTo(io, rsp.get());
  io->Release();
}

void TIMDoMainServer::OnBodyForceOffline(TBodyForceOfflineObj* Obj) {
  TSvrNetIoHandler* io = FRouterMap.Read_UseRouter(Obj->Body);
  // No local connection holds the name, so there is nobody to send KILL to; only the router's
  // entry is removed.
  if (!io) {
    FRouterAgent->UnRegisterBody(Obj->Body);
    return;
  }
  TIMPacketRef kill(new TIMPacket());
  kill->SetCmd("KILL");
  kill->GetHeads()["IP"] = Obj->ip;
  WritePacketTo(io, kill.get());
  // The maps are not touched here: the close reaches OnClientClose, whose take-down removes the
  // user, the groups and the router's entry.
  io->CloseGraceful();
  io->Release();
}

void TIMDoMainServer::OnGroupRequest(TIMPacket* Packet) {
  TSvrNetIoHandler* io = Packet->GetIOHandler();
  // A closing connection may already have been taken down. Joining a group now would put it back
  // in FGroupMap with no later take-down to remove it.
  if (!io || io->isClosing()) return;
  const TJson& heads = Packet->GetHeads();
  auto each = [&](const char* Key, bool Add) {
    const TJson* names = FindMember(heads, Key);
    if (!names || !names->is_array()) return;
    for (const TJson& item : *names) {
      std::string name = AsText(item);
      if (name.empty()) continue;
      if (Add && IsReservedGroupName(name)) {
        Log(NetFormat("%s GRP into server group %s refused for %s", kLogTag, LogText(name).c_str(),
                      io->User().c_str()));
        continue;
      }
      if (!Add) {
        FGroupMap.GroupRemove(name, io);
      } else if (!FGroupMap.GroupAdd(name, io)) {
        Log(NetFormat("%s GRP of %s past %zu groups: the rest refused", kLogTag, io->User().c_str(),
                      kMaxGroupsPerConnection));
        // Ends the whole "Add" list, not just this name. The "DEL" list of the same packet is
        // still handled, as it is a separate call.
        return;
      }
    }
  };
  // Additions come first. A name in both lists ends up removed, and a group given up in this
  // packet does not make room for one added by it.
  each("Add", true);
  each("DEL", false);
}

void TIMDoMainServer::StartTimer() {
  // The thread only posts events and leaves the cleaning to the queues, so writes to each map stay
  // on that map's queue.
  FTimerThread = std::thread([this] {
    std::unique_lock<std::mutex> lock(FTimerLock);
    while (!FStopTimer) {
      // The predicate is tested before waiting and after each wake-up, so a stop requested earlier
      // is noticed at once and a spurious wake-up does not cut the interval short.
      if (FStopTimerEvent.wait_for(lock, std::chrono::milliseconds(kTimerIntervalMs), [this] { return FStopTimer; }))
        break;
      FIOMapUpdateQueue->PostQueueData(kIOMapTimer, 0);
      FRouterMapUpdateQueue->PostQueueData(kRouterMapTimer, 0);
    }
  });
}

void TIMDoMainServer::StopTimer() {
  {
    std::lock_guard<std::mutex> g(FTimerLock);
    // Set under the lock the timer thread waits with; otherwise the change and its notification
    // could fall between the thread's test and its wait, and the join would last until the
    // interval ran out.
    FStopTimer = true;
  }
  FStopTimerEvent.notify_all();
  // The thread exists only after Run has succeeded, so a server that never ran has nothing to
  // join.
  if (FTimerThread.joinable()) FTimerThread.join();
}
