// The file servers: the offline file bag (TIMFileServer: uploads of files and folders under an
// upload id, ranges of them back, listings and sizes) and what it shares with the simple file
// server (TIMFileServerBase: ticket-checked direct connections, one packet in work per
// connection, bodies streamed between socket and disk).
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/frame/IMAppServerBase.h"
#include "runtime/packet/IMServerPacketDisptachor.h"
#include "servers/file/FileNames.h"
#include "servers/file/UploadLedger.h"
#include "servers/file/UploadSink.h"

class TIMFileServerBase : public TIMAppServerBaseEx {
 public:
  // "FileLoadRsp" codes.
  static constexpr int kRspOk = 200;
  static constexpr int kRspNotFound = 404;
  static constexpr int kRspCannotOpen = 505;

  // Context: the router device's; no fixed device id, no router group.
  TIMFileServerBase(const std::string& RouterHost, int32_t RouterPort, const std::string& Context,
                    TSvrCompletionPortEngine* AEventEngine);
  ~TIMFileServerBase() override;

  // The data folder (DataDir() unless set; set it before Run).
  const std::string& DataFolder() const { return FDataDir; }
  void SetDataDir(std::string Dir);
  // What one user may make this server hold.
  void SetLimits(const TFileServerLimits& Limits) { FLedger->SetLimits(Limits); }
  TUploadLedger& Ledger() { return *FLedger; }

 protected:
  // The heads check of a packet on a validated connection: goes on with ReadPacketContent or
  // ReadPacketContentTo, or answers a refusal and reads nothing more. Runs on the engine's worker.
  virtual void CheckPacket(TIMServerPacketIO* IO, TIMPacket* Pkt) = 0;
  // A new connection before it opens (its events may be set here).
  virtual void PrepareConnection(TIMServerPacketIO* IO) {}

  void OnSocketAccept(void* Sender, int Socket, TNetSocketType SocketType, const std::string& Context) override;
  void OnTicketValidateResult(const TJson& Session, int32_t Result) override;
  // The packet that waited for the ticket goes through the heads check like any later one.
  void ResumeCheckedPacket(TIMServerPacketIO* IO, TIMPacket* Pkt) override;

  // The body of Pkt, an upload of the connection's user into Target (whose folder exists), on its
  // way to disk: null when a limit of the user or of the disk refuses it or no file can be made
  // there (logged, naming the upload by Name). OnEnd runs when the upload ends, also when it is
  // refused here.
  std::shared_ptr<TUploadSink> OpenUpload(TIMServerPacketIO* IO, TIMPacket* Pkt, const std::string& Target,
                                          std::string_view Name, TUploadSink::TOnEnd OnEnd = nullptr);
  // "FileLoad": answers "FileLoadRsp" with the asked range of the regular file at Path (nullopt:
  // no such file). The next request is read once the range has been handed to the socket, so a
  // client holds at most one open file here.
  void SendFileRange(TIMServerPacketIO* IO, TIMPacket* Pkt, const std::optional<std::string>& Path);
  // After a refusal in the heads check nothing more of IO is read: it no longer serves its user,
  // so it stops counting among the user's connections.
  void StopServing(TIMServerPacketIO* IO) { FLedger->LeaveConnection(IO->Guid()); }
  // "FileLoadRsp" with Code and no range.
  static void AnswerFileLoad(TIMServerPacketIO* IO, TIMPacket* Pkt, int Code);
  // Writes a packet of Cmd with Heads and Body to IO.
  static void WriteAnswer(TIMServerPacketIO* IO, const std::string& Cmd, TJson Heads, std::string_view Body = {});
  // One log line under the listener's name; Text is cut to a short piece when it comes from outside.
  static void LogRefusal(TIMServerPacketIO* IO, std::string_view What, std::string_view Text);

  TIMServerPacketDisptachor FPacketDispathor;

 private:
  void OnPacketCheck(TIMServerPacketIO* IO, TIMPacket* Pkt);
  // "Request-Session" copied, "FileName" echoed, "RspCode".
  static TJson FileLoadHeads(TIMPacket* Pkt, int Code);
  void OnRequestPacket(TIMServerPacketIO* IO, TIMPacket* Pkt);
  void OnSendDone(TIMServerPacketIO* IO, int32_t Tag);

  // Connection events reach the server only while it exists.
  std::shared_ptr<TServerGate<TIMFileServerBase>> FGate = std::make_shared<TServerGate<TIMFileServerBase>>();
  std::string FDataDir;
  // Outlives the server: an upload or a connection that ends late still gives its share back.
  std::shared_ptr<TUploadLedger> FLedger = std::make_shared<TUploadLedger>();
};

class TUploadBook;

class TIMFileServer : public TIMFileServerBase {
 public:
  static constexpr const char* kBagFolder = "OfflineFileBag";
  // Abandoned uploads are moved here, then deleted off the connections' threads.
  static constexpr const char* kRemovingFolder = "OfflineFileBag.removing";

  // Device context "FileServer"; AEventEngine null: an engine of its own.
  TIMFileServer(const std::string& RouterHost, int32_t RouterPort, TSvrCompletionPortEngine* AEventEngine = nullptr);
  ~TIMFileServer() override;

  // The bag: <data folder>/OfflineFileBag.
  std::string BagDir() const;
  // Upload folders that connections are using, and abandoned ones not yet deleted.
  size_t UploadsInUse() const;
  size_t PendingRemovals() const;

 protected:
  void CheckPacket(TIMServerPacketIO* IO, TIMPacket* Pkt) override;
  void PrepareConnection(TIMServerPacketIO* IO) override;
  void OnRun() override;

 private:
  void OnBeginFileUpLoad(TIMServerPacketIO* IO, TIMPacket* Pkt);
  void OnFileUpLoad(TIMServerPacketIO* IO, TIMPacket* Pkt);
  void OnEndFileUpLoad(TIMServerPacketIO* IO, TIMPacket* Pkt);
  void OnFileDownLoad(TIMServerPacketIO* IO, TIMPacket* Pkt);
  void OnDirList(TIMServerPacketIO* IO, TIMPacket* Pkt);
  void OnGetTotalSize(TIMServerPacketIO* IO, TIMPacket* Pkt);
  // The body of an upload packet on its way to its target; null when refused (logged).
  std::shared_ptr<TUploadSink> OpenTarget(TIMServerPacketIO* IO, TIMPacket* Pkt);
  // The target of an upload packet inside the connection's own upload folder.
  static std::optional<std::string> UploadTarget(TIMServerPacketIO* IO, TIMPacket* Pkt, bool Folder);
  void RefuseUpload(TIMServerPacketIO* IO, std::string_view Why, std::string_view Name);
  std::string RemovingDir() const;

  std::shared_ptr<TUploadBook> FUploads;
};
