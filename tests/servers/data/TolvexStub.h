// The stand-in libTolvex (TolvexStub.cpp) bound as the process's library, with its controls.
#pragma once
#include <dlfcn.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/frame/uTolvex.h"
#include "runtime/base/SuperObjectEx.h"

class TTolvexStub {
 public:
  // Binds the stub once per process (the binding keeps the first library it loads).
  static TTolvexStub& Instance() {
    static TTolvexStub stub;
    return stub;
  }

  // The answer of an export from now on; nullopt: null.
  void SetAnswer(const std::string& Fn, const std::optional<std::string>& Text) {
    FSetAnswer(Fn.c_str(), Text ? Text->c_str() : nullptr);
  }
  void SetNumber(const std::string& Fn, int32_t Value) { FSetNumber(Fn.c_str(), Value); }
  // Off: calls are no longer kept (a benchmark makes millions).
  void SetRecording(bool On) { FSetRecording(On ? 1 : 0); }
  // Every answer null, every number 0, no calls recorded.
  void Reset() { FReset(); }
  // The calls since the last take: {"fn", "args": [...], "keyok"}.
  TJson TakeCalls() {
    char* text = FTakeCalls();
    std::optional<TJson> calls = GetSuperObject(text);
    DllFreeMem(text);
    return calls ? *calls : TJson::array();
  }
  // The arguments of the calls of one export, in order.
  std::vector<TJson> ArgsOf(const TJson& Calls, const std::string& Fn) {
    std::vector<TJson> out;
    for (const TJson& c : Calls)
      if (AsText(c, "fn") == Fn) out.push_back(c["args"]);
    return out;
  }

 private:
  TTolvexStub() {
    LoadDataLibrary(KELVRA_TOLVEX_STUB_PATH);
    void* h = dlopen(KELVRA_TOLVEX_STUB_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (!h) throw std::runtime_error("the stub library is not the bound one");
    FSetAnswer = reinterpret_cast<void (*)(const char*, const char*)>(dlsym(h, "StubSetAnswer"));
    FSetNumber = reinterpret_cast<void (*)(const char*, int32_t)>(dlsym(h, "StubSetNumber"));
    FTakeCalls = reinterpret_cast<char* (*)()>(dlsym(h, "StubTakeCalls"));
    FReset = reinterpret_cast<void (*)()>(dlsym(h, "StubReset"));
    FSetRecording = reinterpret_cast<void (*)(int)>(dlsym(h, "StubSetRecording"));
    if (!FSetAnswer || !FSetNumber || !FTakeCalls || !FReset || !FSetRecording)
      throw std::runtime_error("stub controls missing");
  }

  void (*FSetAnswer)(const char*, const char*) = nullptr;
  void (*FSetNumber)(const char*, int32_t) = nullptr;
  char* (*FTakeCalls)() = nullptr;
  void (*FReset)() = nullptr;
  void (*FSetRecording)(int) = nullptr;
};
