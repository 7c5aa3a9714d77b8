// The body of one upload on its way to disk: written into a file of its own in the target's
// folder (unnamed where the file system allows), and put in place under the target's name only
// once the body is complete. Nobody sees a part of an upload under the target's name, and an
// upload that never completes leaves nothing behind.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/packet/IMServerPacketIO.h"

// Named temporary upload files carry this prefix; listings leave them out.
inline constexpr std::string_view kUploadTempPrefix = ".kelvra-upload-";

class TUploadSink : public TIMContentSink {
 public:
  // Called once, when the body has been put in place or the sink goes, with the bytes written.
  using TOnEnd = std::function<void(int64_t Written)>;

  // A sink for Target (whose folder exists); null when no file can be made there.
  static std::shared_ptr<TUploadSink> Create(const std::string& Target, TOnEnd OnEnd = nullptr);
  ~TUploadSink() override;

  // Puts the complete body in place as Target: over a file of that name (Replace), or only where
  // there is none (errno EEXIST otherwise). False, Target untouched, when that fails.
  bool Commit(bool Replace);

 private:
  TUploadSink(int Fd, std::string Target, std::string Temp, TOnEnd OnEnd);
  // Renames the body over the target, or links it where the target's name is free.
  bool PutOver();
  bool PlaceNew();
  // Gives the unnamed file the name Name.
  bool LinkUnnamedAs(const std::string& Name);
  // Gives the unnamed file a temporary name beside the target.
  bool LinkUnnamed();
  void End();

  std::string FTarget;
  std::string FTempName;
  TOnEnd FOnEnd;
  bool FCommitted = false;
};
