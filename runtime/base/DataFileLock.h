// The lock every read-modify-write of a file under data/ holds when more than one process may
// change that file (several kelvra processes, and the library inside each, share one data/
// folder). It is two locks: an in-process mutex, and an open-file-description lock (fcntl
// F_OFD_SETLKW) on one byte of a lock file beside the folder, which the kernel holds for this
// descriptor alone, so it also keeps out other threads, other copies of this code in the same
// process (the library) and other processes. The kernel drops it when a holder dies.
//
//   TDataFileLock lock(DataDir() + "UserFriends/", uid);   // lock file data/UserFriends.lock
//   if (!lock.Held()) refuse...;
//   read, change, write the file atomically
//
// Keys share a fixed set of bytes: never hold two of these locks at once.
#pragma once
#include <mutex>
#include <string>
#include <string_view>

class TDataFileLock {
 public:
  // Folder: the folder whose files are locked (its lock file is the folder's path with ".lock"
  // in place of the trailing "/"); Key: the file (or record) inside it, named relative to the
  // folder (processes may reach the folder by different paths). Waits for the lock.
  TDataFileLock(std::string_view Folder, std::string_view Key);
  ~TDataFileLock();
  TDataFileLock(const TDataFileLock&) = delete;
  TDataFileLock& operator=(const TDataFileLock&) = delete;

  // False when the lock file could not be opened or locked (logged): the caller must not write.
  bool Held() const { return FDescriptor >= 0; }

  // The lock file of a folder: "<data>/UserFriends/" -> "<data>/UserFriends.lock".
  static std::string LockFileOf(std::string_view Folder);

 private:
  std::unique_lock<std::mutex> FInProcess;
  int FDescriptor = -1;
};
