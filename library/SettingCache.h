// Settings read on every validation, without reopening config.ini each time: a value is served
// from memory while the file is provably unchanged since it was read.
#pragma once
#include <cstdint>
#include <string_view>

// SysPubConfig().GetInteger with the same results and write-backs; the file is only read again
// when its identity, size or times have changed, or when it changed too recently to tell.
int32_t CachedConfigInteger(std::string_view section, std::string_view ident, int32_t def);

// Within one request the settings are read against one look at the file: the first read of the
// scope takes the stamp, the later ones reuse it. One scope per thread at a time.
class TSettingReadScope {
 public:
  TSettingReadScope();
  ~TSettingReadScope();
  TSettingReadScope(const TSettingReadScope&) = delete;
  TSettingReadScope& operator=(const TSettingReadScope&) = delete;
};
