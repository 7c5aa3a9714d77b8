// The generic request entry: request type -> handler, and the reply callback every handler
// answers through.
#pragma once
#include <cstdint>
#include <string_view>

#include "runtime/base/SharedMemory.h"
#include "runtime/base/SuperObjectEx.h"
#include "library/TolvexApi.h"

// A request handler: the parsed heads, the request data (an in-memory stream that lives only
// for the call) and the caller's context pointer, unchanged.
using TDBHandleFunction = void (*)(const TJson& heads, TSharedMemory& data, char* context);

struct TCallFunItem {
  TDBHandleFunction Fun = nullptr;
};

// Adds a handler under the upper-cased name; a name already present throws std::logic_error.
void RegisterDbHandleFunction(std::string_view name, TDBHandleFunction fun);
// Builds the dispatch table in its fixed order; run once when the library is loaded.
void InitDbHandleFunctions();
// The handler of a request type (any letter case); nullptr when none is registered.
TDBHandleFunction FindDbHandleFunction(std::string_view requestType);

// The caller's reply callback; null until SetDbHandleCallback.
void SetDbCallback(TDBHandleCallback callback);
TDBHandleCallback DbCallback();
// Hands the answer (compact JSON, UTF-8 as it is), Buffer, Size and Context to the callback when
// one is set. The text lives only for the duration of the call.
void DoCallBack(const TJson& answer, void* buffer, int32_t size, char* context);

// The whole of dbhandle: parse, copy the data once, dispatch. Errors reach the caller.
void DispatchDbHandle(const char* heads, const void* buffer, int32_t buffercount, char* context);
