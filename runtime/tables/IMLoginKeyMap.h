// Login keys: the ticket password of each logged-in client and a sliding window of used sequence
// numbers, so a recorded ticket check cannot be replayed.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

class TIMLoginKey {
 public:
  // Width of the replay window and the step by which it moves.
  static constexpr int32_t kWindowSize = 512;
  static constexpr int32_t kWindowStep = 256;

  TIMLoginKey(std::string userID, std::string password);

  // True only for the exact password and a sequence number of the current window that was not used
  // yet; the number is then marked used. A wrong password changes nothing.
  bool isValid(std::string_view psw, int64_t seq);

  const std::string& UserID() const { return FUserID; }
  int32_t Base() const { return FBase; }

 private:
  // Marks slot (1 .. kWindowSize) used; false when it already was.
  bool SetUse(int32_t slot);

  std::string FUserID;
  std::string FPassword;
  int32_t FBase = 0;  // the window covers Base * 256 + 1 .. Base * 256 + 512
  std::array<uint8_t, kWindowSize> FUseSinal{};  // index k - 1 holds slot k
};

class TIMLoginKeyMap {
 public:
  TIMLoginKeyMap() = default;
  TIMLoginKeyMap(const TIMLoginKeyMap&) = delete;
  TIMLoginKeyMap& operator=(const TIMLoginKeyMap&) = delete;

  // Files a fresh key under user, replacing any key it had.
  void AddLoginKey(std::string_view user, std::string_view password);
  void RemoveLoginKey(std::string_view user);
  // False when user has no key; otherwise the key's check (which marks seq used).
  bool isValid(std::string_view user, std::string_view key, int64_t seq);

 private:
  TIMLoginKey* Find(std::string_view user);  // with FLock held

  std::mutex FLock;  // guards the map and every key's window
  std::unordered_map<std::string, std::unique_ptr<TIMLoginKey>> FHashMap;
};
