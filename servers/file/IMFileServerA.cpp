#include "servers/file/IMFileServerA.h"

#include <fcntl.h>
#include <unistd.h>

#include "runtime/base/PubFun.h"

namespace {

// A stored file being written. The first upload of a name creates it; when the connection goes
// before the last body byte, the partial file goes too, so the name can be uploaded again.
class TStoredFileSink : public TIMContentSink {
 public:
  TStoredFileSink(int Fd, std::string Path) : TIMContentSink(Fd), FPath(std::move(Path)) {}
  ~TStoredFileSink() override {
    if (!Complete()) ::unlink(FPath.c_str());
  }

 private:
  std::string FPath;
};

}  // namespace

TIMFileServerA::TIMFileServerA(const std::string& RouterHost, int32_t RouterPort, TSvrCompletionPortEngine* AEventEngine)
    : TIMFileServerBase(RouterHost, RouterPort, "FileServerA", AEventEngine) {
  FPacketDispathor.RegisterProcess("SimpleFileUpload", [this](TIMServerPacketIO* s, TIMPacket* p) { OnFileUpload(s, p); });
  FPacketDispathor.RegisterProcess("FileLoad", [this](TIMServerPacketIO* s, TIMPacket* p) { OnFileLoad(s, p); });
}

std::string TIMFileServerA::StoreDir() const { return DataFolder() + kStoreFolder; }

void TIMFileServerA::UploadResponse(TIMServerPacketIO* IO, int Code) {
  WriteAnswer(IO, "SimpleFileUploadResponse", TJson{{"code", Code}});
}

void TIMFileServerA::CheckPacket(TIMServerPacketIO* IO, TIMPacket* Pkt) {
  if (Pkt->GetCmd() != "SimpleFileUpload") return IO->ReadPacketContent();
  const TJson& heads = Pkt->GetHeads();
  const std::string name = AsText(heads, "FileName");
  std::optional<std::string> path = filenames::GetFileSavePath(StoreDir(), name);
  int fd = -1;
  // The first upload of a name wins; a refusal reads nothing more of this connection.
  if (path && AsText(heads, kHeadContentEncoding) != kZipEncoding && ForceDirectories(ExtractFilePath(*path)))
    fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    LogRefusal(IO, "SimpleFileUpload refused", name);
    return UploadResponse(IO, kUploadRefused);
  }
  IO->ReadPacketContentTo(std::make_shared<TStoredFileSink>(fd, *path));
}

void TIMFileServerA::OnFileUpload(TIMServerPacketIO* IO, TIMPacket*) { UploadResponse(IO, kUploadStored); }

void TIMFileServerA::OnFileLoad(TIMServerPacketIO* IO, TIMPacket* Pkt) {
  SendFileRange(IO, Pkt, filenames::GetFileSavePath(StoreDir(), AsText(Pkt->GetHeads(), "FileName")));
}
