// The simple file server: single files stored once under a name the client chooses, and ranges
// of them back. Its settings section is "PictureServer".
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "servers/file/IMFileServer.h"

class TIMFileServerA : public TIMFileServerBase {
 public:
  static constexpr const char* kStoreFolder = "OffLineFile";
  // Shortest stored name.
  static constexpr size_t kMinNameChars = 9;
  // "SimpleFileUploadResponse" codes.
  static constexpr int kUploadStored = 200;
  static constexpr int kUploadRefused = 402;

  // Device context "FileServerA"; AEventEngine null: an engine of its own.
  TIMFileServerA(const std::string& RouterHost, int32_t RouterPort, TSvrCompletionPortEngine* AEventEngine = nullptr);

  // The store: <data folder>/OffLineFile.
  std::string StoreDir() const;
  // Stored file of a name: Store/<1-4>/<5-6>/<7-8>/<name>, for a plain name of at least 9
  // characters; nullopt otherwise.
  static std::optional<std::string> GetFileSavePath(const std::string& Store, std::string_view Name);

 protected:
  void CheckPacket(TIMServerPacketIO* IO, TIMPacket* Pkt) override;

 private:
  void OnFileUpload(TIMServerPacketIO* IO, TIMPacket* Pkt);
  void OnFileLoad(TIMServerPacketIO* IO, TIMPacket* Pkt);
  static void UploadResponse(TIMServerPacketIO* IO, int Code);
};
