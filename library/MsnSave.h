// Message records that clients push: table msn (ids of the global id type 9) and the monitored
// messages of table MsgMonitor.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/base/SharedMemory.h"
#include "runtime/base/SuperObjectEx.h"

class TDbQuery;

// Records inserted by one statement.
inline constexpr std::size_t kMsnInsertBatch = 20;
// The global id type of message records.
inline constexpr int32_t kMsnIdType = 9;
// Largest date-time number a record's "MsgTime" may hold: the last day of the year 9999.
inline constexpr double kMaxMsgDateTime = 2958465.0;
inline constexpr const char* kMsnStored = "成功";

class TMsn {
 public:
  // The JSON array of records {"mail","content","dt","msgtype","recmail"} in one transaction, 20
  // rows per statement: "成功"; "" for no data. Throws (everything rolled back) for data that is
  // not an array of objects, an id that could not be taken, or a failed insert.
  std::string PushMsnRecord(const TSharedMemory* astream);
  // One MsgMonitor row from the request heads: "成功". Database errors are thrown.
  std::string StoreMessageRecord(const TJson& Msgobj);

 private:
  // Binds the values of one msn row as the parameters numbered row.
  void InsertSQL(TDbQuery& query, std::size_t row, int32_t id, const TJson& record);
};
