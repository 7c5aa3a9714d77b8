/*
 * Keeps a failure count and a number of running checks per address, and decides from them whether
 * another check may start. Admit reserves a place by raising Pending, and Finish gives it back and
 * records the outcome. The map holds the entries and the list their order of last use, with each
 * entry pointing to its own list node, so both must change together. Admit, Finish and Addresses
 * take the lock; the private helpers rely on the caller holding it.
 */
#include "admin/LogInThrottle.h"

#include <algorithm>

#include "runtime/base/PubConfiger.h"

namespace admin {
namespace {

// Beyond this the count only has to stay "many".
constexpr int32_t kMaxCountedFailures = 1000000;
// Doubling past this many steps has long passed any sensible ceiling.
constexpr int32_t kMaxDoublings = 40;

// The order matters, as each limit builds on the one before: DelayMs 5000 with MaxDelayMs 1000
// gives a ceiling of 5000, and ForgetMs is then at least 5000. A shorter ForgetMs would end a wait
// early by forgetting the address.
TLogInThrottleSettings Sane(TLogInThrottleSettings S) {
  S.FreeFailures = std::max<int32_t>(1, S.FreeFailures);
  S.DelayMs = std::max<int32_t>(0, S.DelayMs);
  S.MaxDelayMs = std::max(S.DelayMs, S.MaxDelayMs);
  S.ForgetMs = std::max({S.ForgetMs, S.MaxDelayMs, int32_t{1}});
  return S;
}

}  // namespace

TLogInThrottleSettings ReadLogInThrottleSettings(TPubConfiger& Cfg, std::string_view Section) {
  TLogInThrottleSettings s;
  s.FreeFailures = Cfg.GetInteger(Section, "LogInFreeFailures", s.FreeFailures);
  s.DelayMs = Cfg.GetInteger(Section, "LogInDelayMs", s.DelayMs);
  s.MaxDelayMs = Cfg.GetInteger(Section, "LogInMaxDelayMs", s.MaxDelayMs);
  s.ForgetMs = Cfg.GetInteger(Section, "LogInForgetMs", s.ForgetMs);
  return s;
}

TLogInThrottle::TLogInThrottle(const TLogInThrottleSettings& Settings) : FSettings(Sane(Settings)) {}

int64_t TLogInThrottle::WaitAfter(int32_t Failures) const {
  if (Failures < FSettings.FreeFailures) return 0;
  const int32_t doublings = std::min(Failures - FSettings.FreeFailures, kMaxDoublings);
  // With the defaults, 5 failures wait 1000 ms, 6 wait 2000 and 14 wait 512000; 15 would give
  // 1024000 and is cut to 900000.
  return std::min<int64_t>(static_cast<int64_t>(FSettings.DelayMs) << doublings, FSettings.MaxDelayMs);
}

size_t TLogInThrottle::Addresses() const {
  std::lock_guard<std::mutex> g(FLock);
  return FEntries.size();
}

bool TLogInThrottle::Forgotten(const TEntry& E, int64_t NowMs) const {
  return E.Failures > 0 && NowMs - E.LastFailureMs >= FSettings.ForgetMs;
}

// Splicing moves the list node itself, so Place stays valid.
void TLogInThrottle::Touch(TEntry& E) { FOrder.splice(FOrder.end(), FOrder, E.Place); }

// Address may refer to the list's own string, which the first erase destroys, so it is not read
// after the lookup.
void TLogInThrottle::Erase(const std::string& Address) {
  auto it = FEntries.find(Address);
  if (it == FEntries.end()) return;
  FOrder.erase(it->second.Place);
  FEntries.erase(it);
}

TLogInThrottle::TEntry* TLogInThrottle::Entry(const std::string& Address, int64_t NowMs) {
  auto it = FEntries.find(Address);
  if (it != FEntries.end()) return &it->second;
  // Quiet addresses go first; a full table then gives up the one untouched longest that has no
  // check in flight.
  while (!FOrder.empty()) {
    const TEntry& oldest = FEntries.at(FOrder.front());
    if (oldest.Pending > 0 || !Forgotten(oldest, NowMs)) break;
    Erase(FOrder.front());
  }
  if (FEntries.size() >= kMaxAddresses) {
    auto victim = std::find_if(FOrder.begin(), FOrder.end(),
                               [&](const std::string& A) { return FEntries.at(A).Pending == 0; });
    if (victim == FOrder.end()) return nullptr;
    Erase(std::string(*victim));
  }
  TEntry& e = FEntries[Address];
  e.Place = FOrder.insert(FOrder.end(), Address);
  return &e;
}

TLogInThrottle::TAdmission TLogInThrottle::Admit(const std::string& Address, int64_t NowMs) {
  std::lock_guard<std::mutex> g(FLock);
  TEntry* e = Entry(Address, NowMs);
  if (!e) return {};
  if (Forgotten(*e, NowMs)) {
    e->Failures = 0;
    e->RefusalLogged = false;
  }
  const int64_t readyAt = e->LastFailureMs + WaitAfter(e->Failures);
  // Running checks count as failures to come: with 5 free, 3 failures and 1 running check admit
  // another, but then 3 + 2 reaches 5 and the next is refused. Beyond the free ones, a check needs
  // the wait to be over and no other running.
  if (e->Failures + e->Pending < FSettings.FreeFailures || (e->Pending == 0 && NowMs >= readyAt)) {
    ++e->Pending;
    Touch(*e);
    return {true, 0, false};
  }
  TAdmission refused{false, e->Pending > 0 ? 0 : readyAt - NowMs, !e->RefusalLogged};
  e->RefusalLogged = true;
  return refused;
}

TLogInThrottle::TFailure TLogInThrottle::Finish(const std::string& Address, TOutcome Outcome, int64_t NowMs) {
  std::lock_guard<std::mutex> g(FLock);
  auto it = FEntries.find(Address);
  TEntry* e = it != FEntries.end() ? &it->second : nullptr;
  if (e && e->Pending > 0) --e->Pending;
  if (Outcome == TOutcome::Success || Outcome == TOutcome::NoVerdict) {
    if (e && Outcome == TOutcome::Success) e->Failures = 0;
    // An entry with checks still running stays, because their Finish calls must find its Pending
    // count.
    if (e && e->Failures == 0 && e->Pending == 0) Erase(Address);
    return {};
  }
  // Pushed out of a full table meanwhile: the failure starts it again.
  if (!e && !(e = Entry(Address, NowMs))) return {};
  if (Forgotten(*e, NowMs)) e->Failures = 0;
  e->Failures = std::min(e->Failures + 1, kMaxCountedFailures);
  e->LastFailureMs = NowMs;
  e->RefusalLogged = false;
  Touch(*e);
  return {e->Failures, WaitAfter(e->Failures)};
}

}  // namespace admin
