// Failed manager logins counted per client address, across connections: after a number of free
// failures in a row, the next password check from that address waits, twice as long after each
// further failure, up to a ceiling. A success, or a long enough quiet spell, forgets the address.
//
//   TLogInThrottle throttle(settings);
//   auto a = throttle.Admit(address, now);   // false: answer the login as failed, check nothing
//   ... check the password ...
//   auto f = throttle.Finish(address, TLogInThrottle::TOutcome::Failure, now);
//
// While an address must wait, or once its free failures are spoken for by checks in flight, only
// one check of it runs at a time, so connections opened side by side gain nothing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

class TPubConfiger;

namespace admin {

// config.ini, section of the back office.
struct TLogInThrottleSettings {
  // Failures in a row that cost no wait ("LogInFreeFailures").
  int32_t FreeFailures = 5;
  // The wait after the last free failure, doubled by each further one ("LogInDelayMs")...
  int32_t DelayMs = 1000;
  // ...up to this ("LogInMaxDelayMs").
  int32_t MaxDelayMs = 900000;
  // An address without a failure for this long starts afresh ("LogInForgetMs"; never shorter
  // than the longest wait).
  int32_t ForgetMs = 3600000;
};

// The settings under their names in Section; missing keys are written back with their defaults.
TLogInThrottleSettings ReadLogInThrottleSettings(TPubConfiger& Cfg, std::string_view Section);

class TLogInThrottle {
 public:
  // Addresses kept at most; past it the one untouched longest is forgotten first.
  static constexpr size_t kMaxAddresses = 65536;

  enum class TOutcome {
    Success,    // the address is forgotten
    Failure,    // one more failure in a row
    NoVerdict,  // the check itself failed (database): counts for nothing
  };

  struct TAdmission {
    bool Admitted = false;
    // Refused: how much longer the address must wait (0 while other checks of it are in flight).
    int64_t WaitMs = 0;
    // Refused: the first refusal since the address's last failure (worth one log line).
    bool FirstRefusal = false;
  };
  struct TFailure {
    // Failures in a row of the address, this one included.
    int32_t Failures = 0;
    // The wait this failure starts before the address's next check (0: none).
    int64_t WaitMs = 0;
  };

  explicit TLogInThrottle(const TLogInThrottleSettings& Settings = {});
  TLogInThrottle(const TLogInThrottle&) = delete;
  TLogInThrottle& operator=(const TLogInThrottle&) = delete;

  // Whether a check from Address may run now (NowMs: a steady clock). An admitted check must be
  // followed by one Finish.
  TAdmission Admit(const std::string& Address, int64_t NowMs);
  TFailure Finish(const std::string& Address, TOutcome Outcome, int64_t NowMs);

  const TLogInThrottleSettings& Settings() const { return FSettings; }
  // Addresses kept now.
  size_t Addresses() const;
  // The wait after Failures failures in a row.
  int64_t WaitAfter(int32_t Failures) const;

 private:
  struct TEntry {
    int32_t Failures = 0;
    int32_t Pending = 0;
    int64_t LastFailureMs = 0;
    bool RefusalLogged = false;
    std::list<std::string>::iterator Place;  // in FOrder
  };

  // The entry of Address, made (and room made for it) when missing; nullptr when none could be.
  TEntry* Entry(const std::string& Address, int64_t NowMs);
  void Touch(TEntry& E);
  void Erase(const std::string& Address);
  bool Forgotten(const TEntry& E, int64_t NowMs) const;

  TLogInThrottleSettings FSettings;
  mutable std::mutex FLock;
  std::unordered_map<std::string, TEntry> FEntries;
  std::list<std::string> FOrder;  // least recently touched first
};

}  // namespace admin
