// Id counters of table global_value (typeid, keyvalue: the last id handed out), shared by every
// process and every database node of an installation. An id leaves the database only through one
// atomic statement that moves the counter past it, so no two callers anywhere get the same id and
// the stored value never goes back.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>

class TDbQuery;

namespace idcounter {

// Ids are positive 32-bit integers: -1 answers "no id", and the columns that take them are int.
inline constexpr int64_t kMaxId = std::numeric_limits<int32_t>::max();
// A block reserved by one statement holds at most this many ids.
inline constexpr int64_t kMaxBlock = 100000;

// Moves counter typeId past count more ids with one statement on q's connection and answers the
// last of them: the block is [last - count + 1, last]. nullopt when the type has no row, its value
// is negative or the block would pass kMaxId (nothing changes then). Database errors are thrown,
// so a caller may run it again on a fresh connection.
std::optional<int64_t> ReserveIds(TDbQuery& q, int32_t typeId, int64_t count = 1);
// Raises the stored value of typeId to value with one statement; false when the type has no row
// or holds more than value already (a counter never goes back). Errors are thrown.
bool RaiseCounter(TDbQuery& q, int32_t typeId, int64_t value);

// The same on a pooled connection, tried again on a write conflict or a lost database node as every
// write is (DbRetry.h): on a cluster, nodes moving one counter at once collide on its row. A try
// whose connection went after its statement may have taken a block: those ids are skipped, never
// handed out twice.
std::optional<int64_t> ReserveIdsRetried(int32_t typeId, int64_t count = 1);
bool RaiseCounterRetried(int32_t typeId, int64_t value);

// The ids one process hands out, taken from blocks reserved with ReserveIds: with a block size of
// n, one statement in n reaches the database. Ids of one type rise within the process; other
// processes hold other blocks, so ids are not consecutive across processes. Ids of a block that
// was not used up when the process ends are never handed out.
class TIdBlocks {
 public:
  // BlockSize: ids to reserve at once (read at every refill; clamped to 1..kMaxBlock).
  // Reserve: runs ReserveIds on a borrowed connection.
  using TReserve = std::function<std::optional<int64_t>(int32_t typeId, int64_t count)>;
  TIdBlocks(std::function<int64_t()> BlockSize, TReserve Reserve);
  TIdBlocks(const TIdBlocks&) = delete;
  TIdBlocks& operator=(const TIdBlocks&) = delete;

  // The next id of the type; -1 when none could be reserved. Errors of Reserve are thrown.
  int32_t Next(int32_t typeId);

 private:
  struct TBlock {
    int64_t Next = 1;
    int64_t Last = 0;  // empty while Next > Last
    bool Refilling = false;
  };
  std::function<int64_t()> FBlockSize;
  TReserve FReserve;
  std::mutex FLock;  // guards FBlocks; never held while the database is asked
  std::condition_variable FRefilled;
  std::unordered_map<int32_t, TBlock> FBlocks;
};

}  // namespace idcounter
