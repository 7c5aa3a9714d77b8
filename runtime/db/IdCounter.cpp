#include "runtime/db/IdCounter.h"

#include <algorithm>

#include "runtime/db/DbQuery.h"
#include "runtime/db/DbRetry.h"

namespace idcounter {

std::optional<int64_t> ReserveIds(TDbQuery& q, int32_t typeId, int64_t count) {
  if (count < 1 || count > kMaxId) return std::nullopt;
  // LAST_INSERT_ID(expr) hands the new value back to this connection alone, whatever other
  // sessions do to the row meanwhile; the row lock (or the cluster's certification) orders movers.
  q.SetSQL(
      "update global_value set keyvalue = LAST_INSERT_ID(keyvalue + :n)"
      " where typeid = :t and keyvalue >= 0 and keyvalue <= :top");
  q.ParamByName("n").SetInt64(count);
  q.ParamByName("t").SetInteger(typeId);
  q.ParamByName("top").SetInt64(kMaxId - count);
  if (q.ExecSQL() == 0) return std::nullopt;
  const auto last = static_cast<int64_t>(q.LastInsertId());
  if (last < count || last > kMaxId) return std::nullopt;
  return last;
}

bool RaiseCounter(TDbQuery& q, int32_t typeId, int64_t value) {
  q.SetSQL("update global_value set keyvalue = :v where typeid = :t and keyvalue <= :v");
  q.ParamByName("v").SetInt64(value);
  q.ParamByName("t").SetInteger(typeId);
  // Found rows are counted: raising to the stored value itself counts as done.
  return q.ExecSQL() > 0;
}

std::optional<int64_t> ReserveIdsRetried(int32_t typeId, int64_t count) {
  return DbWrite({.Transaction = false}, [&](TDbQuery& q) { return ReserveIds(q, typeId, count); });
}

bool RaiseCounterRetried(int32_t typeId, int64_t value) {
  return DbWrite({.Transaction = false}, [&](TDbQuery& q) { return RaiseCounter(q, typeId, value); });
}

TIdBlocks::TIdBlocks(std::function<int64_t()> BlockSize, TReserve Reserve)
    : FBlockSize(std::move(BlockSize)), FReserve(std::move(Reserve)) {}

int32_t TIdBlocks::Next(int32_t typeId) {
  const int64_t size = std::clamp<int64_t>(FBlockSize(), 1, kMaxBlock);
  std::unique_lock lock(FLock);
  TBlock& block = FBlocks[typeId];  // elements keep their place when the table grows
  for (;;) {
    if (block.Next <= block.Last) return static_cast<int32_t>(block.Next++);
    if (!block.Refilling) break;
    FRefilled.wait(lock);
  }
  if (size == 1) {
    // Nothing kept in memory: callers of one type ask the database side by side.
    lock.unlock();
    std::optional<int64_t> id = FReserve(typeId, 1);
    return id ? static_cast<int32_t>(*id) : -1;
  }
  // One refill per type at a time, so the ids of a type rise within the process.
  block.Refilling = true;
  lock.unlock();
  std::optional<int64_t> last;
  try {
    last = FReserve(typeId, size);
  } catch (...) {
    lock.lock();
    block.Refilling = false;
    FRefilled.notify_all();
    throw;
  }
  lock.lock();
  block.Refilling = false;
  FRefilled.notify_all();
  if (!last) return -1;
  block.Next = *last - size + 1;
  block.Last = *last;
  return static_cast<int32_t>(block.Next++);
}

}  // namespace idcounter
