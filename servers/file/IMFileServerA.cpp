#include "servers/file/IMFileServerA.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <unordered_set>

#include "runtime/base/PubFun.h"

// Stored paths whose upload is under way. Held by the uploads too: one may end after the server.
class TNamesInWriting {
 public:
  // False when Path is taken already.
  bool Take(const std::string& Path) {
    std::lock_guard<std::mutex> g(FLock);
    return FPaths.insert(Path).second;
  }
  void Give(const std::string& Path) {
    std::lock_guard<std::mutex> g(FLock);
    FPaths.erase(Path);
  }
  bool Has(const std::string& Path) {
    std::lock_guard<std::mutex> g(FLock);
    return FPaths.count(Path) > 0;
  }

 private:
  std::mutex FLock;
  std::unordered_set<std::string> FPaths;
};

TIMFileServerA::TIMFileServerA(const std::string& RouterHost, int32_t RouterPort, TSvrCompletionPortEngine* AEventEngine)
    : TIMFileServerBase(RouterHost, RouterPort, "FileServerA", AEventEngine),
      FWriting(std::make_shared<TNamesInWriting>()) {
  FPacketDispathor.RegisterProcess("SimpleFileUpload", [this](TIMServerPacketIO* s, TIMPacket* p) { OnFileUpload(s, p); });
  FPacketDispathor.RegisterProcess("FileLoad", [this](TIMServerPacketIO* s, TIMPacket* p) { OnFileLoad(s, p); });
}

TIMFileServerA::~TIMFileServerA() = default;

std::string TIMFileServerA::StoreDir() const { return DataFolder() + kStoreFolder; }

void TIMFileServerA::UploadResponse(TIMServerPacketIO* IO, int Code) {
  WriteAnswer(IO, "SimpleFileUploadResponse", TJson{{"code", Code}});
}

void TIMFileServerA::CheckPacket(TIMServerPacketIO* IO, TIMPacket* Pkt) {
  if (Pkt->GetCmd() != "SimpleFileUpload") return IO->ReadPacketContent();
  std::shared_ptr<TUploadSink> sink = OpenStored(IO, Pkt);
  // A refusal reads nothing more of this connection.
  if (!sink) {
    UploadResponse(IO, kUploadRefused);
    return StopServing(IO);
  }
  IO->ReadPacketContentTo(std::move(sink));
}

std::shared_ptr<TUploadSink> TIMFileServerA::OpenStored(TIMServerPacketIO* IO, TIMPacket* Pkt) {
  const TJson& heads = Pkt->GetHeads();
  const std::string name = AsText(heads, "FileName");
  std::optional<std::string> path = filenames::GetFileSavePath(StoreDir(), name);
  if (!path || AsText(heads, kHeadContentEncoding) == kZipEncoding) {
    LogRefusal(IO, "SimpleFileUpload refused", name);
    return nullptr;
  }
  // The first upload of a name wins; until it is complete the name is neither served nor taken.
  if (!FWriting->Take(*path)) {
    LogRefusal(IO, "SimpleFileUpload refused: the name is being uploaded", name);
    return nullptr;
  }
  std::shared_ptr<TNamesInWriting> writing = FWriting;
  TUploadSink::TOnEnd release = [writing, taken = *path](int64_t) { writing->Give(taken); };
  struct stat st {};
  if (::lstat(path->c_str(), &st) == 0 || errno != ENOENT) {
    release(0);
    LogRefusal(IO, "SimpleFileUpload refused: the name is stored already", name);
    return nullptr;
  }
  if (!ForceDirectories(ExtractFilePath(*path))) {
    release(0);
    LogRefusal(IO, "SimpleFileUpload cannot make the folder of", name);
    return nullptr;
  }
  return OpenUpload(IO, Pkt, *path, name, std::move(release));
}

void TIMFileServerA::OnFileUpload(TIMServerPacketIO* IO, TIMPacket* Pkt) {
  auto* sink = dynamic_cast<TUploadSink*>(Pkt->ContentSink().get());
  if (sink && sink->Commit(false)) return UploadResponse(IO, kUploadStored);
  // Another process sharing the folder stored the name first.
  LogRefusal(IO, "SimpleFileUpload could not be put in place", AsText(Pkt->GetHeads(), "FileName"));
  UploadResponse(IO, kUploadRefused);
}

void TIMFileServerA::OnFileLoad(TIMServerPacketIO* IO, TIMPacket* Pkt) {
  std::optional<std::string> path = filenames::GetFileSavePath(StoreDir(), AsText(Pkt->GetHeads(), "FileName"));
  // A file still being written cannot be opened for reading with writers locked out.
  if (path && FWriting->Has(*path)) return AnswerFileLoad(IO, Pkt, kRspCannotOpen);
  SendFileRange(IO, Pkt, path);
}
