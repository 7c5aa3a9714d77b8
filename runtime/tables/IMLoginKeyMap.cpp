#include "runtime/tables/IMLoginKeyMap.h"

#include <openssl/crypto.h>

TIMLoginKey::TIMLoginKey(std::string password) : FPassword(std::move(password)) {}

bool TIMLoginKey::SetUse(int32_t slot) {
  const size_t bit = static_cast<size_t>(slot - 1);
  if (FUseSinal.test(bit)) return false;
  FUseSinal.set(bit);
  return true;
}

bool TIMLoginKey::isValid(std::string_view psw, int64_t seq) {
  // A wrong password must not use up the number; compared in constant time.
  if (psw.size() != FPassword.size() || CRYPTO_memcmp(psw.data(), FPassword.data(), psw.size()) != 0)
    return false;
  // 64-bit so that neither a huge sequence number nor a large Base can wrap into the window.
  const int64_t low = static_cast<int64_t>(FBase) * kWindowStep;
  if (seq <= low || seq > low + kWindowSize) return false;  // too old, or too far ahead
  const int64_t slot = seq - low;
  if (!SetUse(static_cast<int32_t>(slot))) return false;
  if (slot == kWindowSize) {
    // Slide by half the window; the old upper half keeps its marks as the new lower half.
    ++FBase;
    FUseSinal >>= kWindowStep;
  }
  return true;
}

TIMLoginKey* TIMLoginKeyMap::Find(std::string_view user) {
  auto it = FHashMap.find(std::string(user));
  return it == FHashMap.end() ? nullptr : &it->second;
}

void TIMLoginKeyMap::AddLoginKey(std::string_view user, std::string_view password) {
  TIMLoginKey key{std::string(password)};
  std::lock_guard guard(FLock);
  FHashMap.insert_or_assign(std::string(user), std::move(key));
}

void TIMLoginKeyMap::RemoveLoginKey(std::string_view user) {
  std::lock_guard guard(FLock);
  FHashMap.erase(std::string(user));
}

bool TIMLoginKeyMap::isValid(std::string_view user, std::string_view key, int64_t seq) {
  std::lock_guard guard(FLock);
  TIMLoginKey* loginKey = Find(user);
  return loginKey && loginKey->isValid(key, seq);
}
