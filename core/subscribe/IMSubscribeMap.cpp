/*
 * Keeps each subscription as two entries: when A subscribes to B, B goes into A's FSubscribeMap
 * and A into B's FPublishMap. AddSubscriber writes both halves and ClearSubscribe takes both out,
 * reaching the other item through the owning map. Freeing is a separate step, in RemoveSubscribe
 * or CheckOverdueSubscribe, so an item that others subscribe to can outlive its own subscriptions.
 */
#include "core/subscribe/IMSubscribeMap.h"

#include <algorithm>
#include <cstdlib>

#include "runtime/base/LogText.h"
#include "runtime/net/NetFun.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"

namespace {

// Bytes compare as unsigned with only A-Z folded, so the order depends on no locale; a name that
// begins another sorts first, as "bob" before "Bobby".
int CompareNoCase(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char ca = static_cast<unsigned char>(a[i]);
    unsigned char cb = static_cast<unsigned char>(b[i]);
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca + ('a' - 'A'));
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb + ('a' - 'A'));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

// Items before lo are less than name, items from hi on are not. With {"ann", "Bob", "carl"} and
// "BOB", hi drops to 1, lo rises to 1, and 1 is returned. A name past the last item gives Count(),
// hence the bound checks in the callers.
size_t TSubscribeNameList::LowerBound(std::string_view name) const {
  size_t lo = 0;
  size_t hi = FItems.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (CompareNoCase(FItems[mid], name) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

bool TSubscribeNameList::Contains(std::string_view name) const {
  size_t i = LowerBound(name);
  return i < FItems.size() && CompareNoCase(FItems[i], name) == 0;
}

bool TSubscribeNameList::Add(std::string_view name) {
  size_t i = LowerBound(name);
  if (i < FItems.size() && CompareNoCase(FItems[i], name) == 0) return false;
  FItems.insert(FItems.begin() + static_cast<std::ptrdiff_t>(i), std::string(name));
  return true;
}

bool TSubscribeNameList::Remove(std::string_view name) {
  size_t i = LowerBound(name);
  if (i >= FItems.size() || CompareNoCase(FItems[i], name) != 0) return false;
  FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(i));
  return true;
}

TImSubscribeItem::TImSubscribeItem(std::string Aname, TIMSubscribeMap* AOwner)
    : FName(std::move(Aname)), FOwner(AOwner), FLastSubscribe(GetTickCount()) {}

void TImSubscribeItem::AddSubscriber(const std::string& Value) {
  // Renewed before the early returns, so repeating a known name or hitting the limit still counts
  // as activity.
  FLastSubscribe = GetTickCount();
  if (FSubscribeMap.Contains(Value)) return;
  if (FSubscribeMap.Count() >= kMaxSubscriptions) {
    SysLog().LogByTime(NetFormat("[SubscribeServer] %s: subscription list full (%zu), %s not added",
                                 LogText(FName).c_str(), kMaxSubscriptions, LogText(Value).c_str()));
    return;
  }
  FSubscribeMap.Add(Value);
  // Only a name that really joined gets the mirror entry, so ClearSubscribe can always undo it.
  FOwner->CreateSubscribe(Value)->AddPubisher(FName);
}

void TImSubscribeItem::AddSubScriberSuperArray(const TJson& SuperArray) {
  // Set here as well, because an empty array or a non-array never reaches AddSubscriber.
  FLastSubscribe = GetTickCount();
  if (!SuperArray.is_array()) return;
  for (const TJson& v : SuperArray) AddSubscriber(AsText(v));
}

void TImSubscribeItem::AddPubisher(const std::string& value) { FPublishMap.Add(value); }

void TImSubscribeItem::DelPubisher(const std::string& value) { FPublishMap.Remove(value); }

void TImSubscribeItem::ClearSubscribe() {
  for (const std::string& name : FSubscribeMap.Items()) {
    if (TImSubscribeItem* other = FOwner->FindSubscribe(name)) other->DelPubisher(FName);
  }
  FSubscribeMap.Clear();
}

bool TImSubscribeItem::SubSubscribeOverdue(int32_t OverdueSecond) const {
  // The unsigned difference survives a wrap of the tick counter: last 0xFFFFFF00 and now 0x100
  // give 512 ms.
  int32_t diff = static_cast<int32_t>(GetTickCount() - FLastSubscribe);
  int64_t elapsed = std::llabs(static_cast<int64_t>(diff));
  return elapsed >= static_cast<int64_t>(OverdueSecond) * 1000;
}

void TImSubscribeItem::KeepAlive() { FLastSubscribe = GetTickCount(); }

TImSubscribeItem* TIMSubscribeMap::FindSubscribe(const std::string& name) const {
  auto it = FMap.find(name);
  return it == FMap.end() ? nullptr : it->second.get();
}

TImSubscribeItem* TIMSubscribeMap::CreateSubscribe(const std::string& name) {
  auto& slot = FMap[name];
  if (!slot) slot = std::make_unique<TImSubscribeItem>(name, this);
  return slot.get();
}

void TIMSubscribeMap::RemoveSubscribe(TImSubscribeItem* item) {
  if (!item) return;
  auto it = FMap.find(item->Name());
  // Other items' lists are not touched, so a caller clears the item and checks CanFree first.
  if (it != FMap.end() && it->second.get() == item) FMap.erase(it);
}

void TIMSubscribeMap::CheckOverdueSubscribe(int32_t OverdueSecond) {
  std::vector<std::string> freeable;
  // ClearSubscribe only looks items up in FMap and neither adds nor erases, so this loop's
  // iterators stay valid.
  for (auto& [name, item] : FMap) {
    if (item->SubSubscribeOverdue(OverdueSecond)) item->ClearSubscribe();
  }
  // Collected after every overdue item was cleared, so an item emptied by a later one goes too.
  for (auto& [name, item] : FMap) {
    if (item->CanFree()) freeable.push_back(name);
  }
  for (const std::string& name : freeable) FMap.erase(name);
}
