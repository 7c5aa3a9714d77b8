// Login keys: the ticket password of each logged-in client and a sliding window of used sequence
// numbers, so a recorded ticket check cannot be replayed.
#pragma once
#include <bitset>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

class TIMLoginKey {
 public:
  // Width of the replay window and the step by which it moves.
  static constexpr int32_t kWindowSize = 512;
  static constexpr int32_t kWindowStep = 256;

  explicit TIMLoginKey(std::string password);

  // True only for the exact password and a sequence number of the current window that was not used
  // yet; the number is then marked used. A wrong password changes nothing.
  bool isValid(std::string_view psw, int64_t seq);

  int32_t Base() const { return FBase; }

 private:
  // Marks slot (1 .. kWindowSize) used; false when it already was.
  bool SetUse(int32_t slot);

  std::string FPassword;
  int32_t FBase = 0;  // the window covers Base * 256 + 1 .. Base * 256 + 512
  // Bit k - 1 holds slot k: one bit each, as every logged-in client keeps a window.
  std::bitset<kWindowSize> FUseSinal;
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
  // Keys held in the map's own nodes: one block per client beside its name.
  std::unordered_map<std::string, TIMLoginKey> FHashMap;
};
