// The simple file server: single files stored once under a name the client chooses, and ranges
// of them back. Its settings section is "PictureServer".
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "servers/file/IMFileServer.h"

class TNamesInWriting;

class TIMFileServerA : public TIMFileServerBase {
 public:
  static constexpr const char* kStoreFolder = "OffLineFile";
  // "SimpleFileUploadResponse" codes.
  static constexpr int kUploadStored = 200;
  static constexpr int kUploadRefused = 402;

  // Device context "FileServerA"; AEventEngine null: an engine of its own.
  TIMFileServerA(const std::string& RouterHost, int32_t RouterPort, TSvrCompletionPortEngine* AEventEngine = nullptr);
  ~TIMFileServerA() override;

  // The store: <data folder>/OffLineFile.
  std::string StoreDir() const;

 protected:
  void CheckPacket(TIMServerPacketIO* IO, TIMPacket* Pkt) override;

 private:
  void OnFileUpload(TIMServerPacketIO* IO, TIMPacket* Pkt);
  void OnFileLoad(TIMServerPacketIO* IO, TIMPacket* Pkt);
  // The body of a "SimpleFileUpload" on its way to its stored file; null when refused (logged).
  std::shared_ptr<TUploadSink> OpenStored(TIMServerPacketIO* IO, TIMPacket* Pkt);
  static void UploadResponse(TIMServerPacketIO* IO, int Code);

  // Stored files being uploaded: not served until complete, not uploaded twice at once.
  std::shared_ptr<TNamesInWriting> FWriting;
};
