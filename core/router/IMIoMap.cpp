#include "core/router/IMIoMap.h"

TIMIOMap::TIMIOMap(TTickSource ticks, int32_t hashSize) : FHashMap(hashSize, std::move(ticks)) {
  FHashMap.SetOnDisposeHashData(&TIMIOMap::OnDataDisponse);
}

TIMIOMap::~TIMIOMap() {
  // Filed entries are ours to release; the table disposes the ones waiting on its freeing list.
  for (PImsvrHashItem item = FHashMap.Read_GetFirstItem(); item; item = FHashMap.Read_GetNextItem(item)) {
    auto* holder = static_cast<TNetIOItem*>(item->Data);
    TSvrNetIoHandler::Release(holder->IO);
    delete holder;
  }
}

void TIMIOMap::OnDataDisponse(TIMSvrHashMap*, void* data) {
  auto* holder = static_cast<TNetIOItem*>(data);
  TSvrNetIoHandler::Release(holder->IO);
  delete holder;
}

void TIMIOMap::Write_AddIO(TSvrNetIoHandler* IO) {
  if (!IO) return;
  auto* holder = new TNetIOItem{IO->AddRef()};
  FHashMap.Write_Add(IO->Guid(), holder);
}

void TIMIOMap::Write_DelIO(TSvrNetIoHandler* IO) {
  if (IO) FHashMap.Write_Remove(IO->Guid());
}

void TIMIOMap::Write_ClearTimeOutTableMem() {
  FHashMap.Write_ClearMem();
}

TSvrNetIoHandler* TIMIOMap::Read_UseIO(std::string_view ID) const {
  auto* holder = static_cast<TNetIOItem*>(FHashMap.Read_FindItem(ID));
  // The entry's own reference keeps IO alive until the grace period ends, so adding one is safe.
  TSvrNetIoHandler* io = holder ? TSvrNetIoHandler::AddRef(holder->IO) : nullptr;
  MarkReaderPassEnd();
  return io;
}

TNetIOArray TIMIOMap::Read_AllIO() const {
  TNetIOArray all;
  for (PImsvrHashItem item = FHashMap.Read_GetFirstItem(); item; item = FHashMap.Read_GetNextItem(item)) {
    auto* holder = static_cast<TNetIOItem*>(item->Data);
    if (holder->IO) all.push_back(holder->IO->AddRef());
  }
  return all;
}

void TIMIOMap::CloseIO(std::string_view ID) const {
  if (TSvrNetIoHandler* io = Read_UseIO(ID)) {
    io->Close();
    io->Release();
  }
}
