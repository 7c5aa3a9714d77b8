#include "core/router/IMIoMap.h"

TIMIOMap::TIMIOMap(TTickSource ticks, int32_t hashSize) : FHashMap(hashSize, std::move(ticks)) {
  FHashMap.SetOnDisposeHashData(&TIMIOMap::OnDataDisponse);
}

TIMIOMap::~TIMIOMap() {
  // Filed entries are ours to release; the table disposes the ones waiting on its freeing list.
  for (PImsvrHashItem item = FHashMap.Read_GetFirstItem(); item; item = FHashMap.Read_GetNextItem(item))
    TSvrNetIoHandler::Release(static_cast<TSvrNetIoHandler*>(item->Data));
}

void TIMIOMap::OnDataDisponse(TIMSvrHashMap*, void* data) {
  TSvrNetIoHandler::Release(static_cast<TSvrNetIoHandler*>(data));
}

void TIMIOMap::Write_AddIO(TSvrNetIoHandler* IO) {
  if (!IO) return;
  FHashMap.Write_Add(IO->Guid(), IO->AddRef());
}

void TIMIOMap::Write_DelIO(TSvrNetIoHandler* IO) {
  if (IO) FHashMap.Write_Remove(IO->Guid());
}

void TIMIOMap::Write_ClearTimeOutTableMem() {
  FHashMap.Write_ClearMem();
}

TSvrNetIoHandler* TIMIOMap::Read_UseIO(std::string_view ID) const {
  // The entry's own reference keeps IO alive until the grace period ends, so adding one is safe.
  TSvrNetIoHandler* io = TSvrNetIoHandler::AddRef(static_cast<TSvrNetIoHandler*>(FHashMap.Read_FindItem(ID)));
  MarkReaderPassEnd();
  return io;
}

TNetIOArray TIMIOMap::Read_AllIO() const {
  TNetIOArray all;
  for (PImsvrHashItem item = FHashMap.Read_GetFirstItem(); item; item = FHashMap.Read_GetNextItem(item)) {
    all.push_back(static_cast<TSvrNetIoHandler*>(item->Data)->AddRef());
  }
  return all;
}

void TIMIOMap::CloseIO(std::string_view ID) const {
  if (TSvrNetIoHandler* io = Read_UseIO(ID)) {
    io->Close();
    io->Release();
  }
}
