// Load client against an in-process domain main server (main router, login validation server on
// libTolvex and a fresh test database, one domain main server), loopback only. Measures logins per
// second in cache and database validation modes, one-to-one "MSG" deliveries per second, delivery
// latency at about half the peak rate and memory per idle logged-in connection. Every phase is
// bounded in time and count. Needs the private database (eval "$(bash scripts/db.sh env)").
//
// The program counts heap allocations: every allocation function of the C library the program
// and its libraries use (malloc, calloc, realloc, reallocarray and the aligned ones behind C++'s
// over-aligned new) is wrapped, and every call made on a thread that is not one of the bench's
// client threads counts. The peak delivery run reports allocations per delivered message from that
// count (the server's threads only).
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/domain/IMDoMainServer.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SuperObjectEx.h"
#include "runtime/base/SysLog.h"
#include "bench/support/LoadClient.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* __libc_valloc(size_t);
void* __libc_pvalloc(size_t);
void __libc_free(void*);
}

namespace {

// The counts live in per-thread slots, each on its own cache line, summed when read: one shared
// counter written by every server thread on every malloc and free made the servers' heap calls
// contend for that line and cost the servers a seventh of their time in the login run.
struct alignas(64) TAllocSlot {
  std::atomic<int64_t> Allocs{0};
  std::atomic<int64_t> Frees{0};
  std::atomic<int64_t> Regrows{0};     // reallocs of a block already held (no new block)
  std::atomic<int64_t> HeapBytes{0};   // usable bytes of the heap blocks server threads hold
};
constexpr int kAllocSlots = 256;  // more threads than slots share slots, which stays correct
TAllocSlot AllocSlots[kAllocSlots];
std::atomic<int> NextAllocSlot{0};
thread_local int AllocSlot = -1;
thread_local bool ClientThread = false;

TAllocSlot& MySlot() {
  if (AllocSlot < 0) AllocSlot = NextAllocSlot.fetch_add(1, std::memory_order_relaxed) % kAllocSlots;
  return AllocSlots[AllocSlot];
}

// Blocks given back by another thread than the one that took them count where they are freed;
// only the sums mean anything.
template <std::atomic<int64_t> TAllocSlot::*Field>
int64_t SumOf() {
  int64_t sum = 0;
  for (const TAllocSlot& slot : AllocSlots) sum += (slot.*Field).load(std::memory_order_relaxed);
  return sum;
}
int64_t ServerAllocs() { return SumOf<&TAllocSlot::Allocs>(); }
int64_t ServerFrees() { return SumOf<&TAllocSlot::Frees>(); }
int64_t ServerRegrows() { return SumOf<&TAllocSlot::Regrows>(); }
int64_t ServerHeapBytes() { return SumOf<&TAllocSlot::HeapBytes>(); }

// Only the owning thread writes its slot unless slots are shared, so a relaxed add stays cheap.
inline void Add(std::atomic<int64_t> TAllocSlot::*Field, int64_t n) {
  (MySlot().*Field).fetch_add(n, std::memory_order_relaxed);
}

inline void CountAlloc() {
  if (!ClientThread) Add(&TAllocSlot::Allocs, 1);
}

inline void* Held(void* p) {
  if (p && !ClientThread) Add(&TAllocSlot::HeapBytes, static_cast<int64_t>(malloc_usable_size(p)));
  return p;
}

inline void Given(void* p) {
  if (p && !ClientThread) Add(&TAllocSlot::HeapBytes, -static_cast<int64_t>(malloc_usable_size(p)));
}

}  // namespace

extern "C" {
void* malloc(size_t n) {
  CountAlloc();
  return Held(__libc_malloc(n));
}
void* calloc(size_t n, size_t m) {
  CountAlloc();
  return Held(__libc_calloc(n, m));
}
void* realloc(void* p, size_t n) {
  Given(p);
  if (p && n == 0) {
    // Frees the block and answers null.
    if (!ClientThread) Add(&TAllocSlot::Frees, 1);
    return __libc_realloc(p, n);
  }
  CountAlloc();
  if (p && !ClientThread) Add(&TAllocSlot::Regrows, 1);
  void* q = __libc_realloc(p, n);
  Held(q ? q : p);  // a failed realloc leaves the old block held
  return q;
}
void* reallocarray(void* p, size_t n, size_t m) {
  size_t bytes = 0;
  if (__builtin_mul_overflow(n, m, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(p, bytes);
}
void* memalign(size_t align, size_t n) {
  CountAlloc();
  return Held(__libc_memalign(align, n));
}
void* aligned_alloc(size_t align, size_t n) {
  CountAlloc();
  return Held(__libc_memalign(align, n));
}
int posix_memalign(void** out, size_t align, size_t n) {
  if (align % sizeof(void*) != 0 || (align & (align - 1)) != 0) return EINVAL;
  void* p = __libc_memalign(align, n);
  if (!p) return ENOMEM;
  CountAlloc();
  *out = Held(p);
  return 0;
}
void* valloc(size_t n) {
  CountAlloc();
  return Held(__libc_valloc(n));
}
void* pvalloc(size_t n) {
  CountAlloc();
  return Held(__libc_pvalloc(n));
}
void free(void* p) {
  Given(p);
  if (p && !ClientThread) Add(&TAllocSlot::Frees, 1);
  __libc_free(p);
}
}

namespace {

using namespace benchload;

constexpr int kMessagePairs = 64;           // sender/receiver pairs in the delivery runs
constexpr int kIdleClients = 2000;          // logged-in idle connections for the memory figure
constexpr int kLoginThreads = 16;           // concurrent login loops
constexpr int kMessageThreads = 4;          // client threads driving the pairs
constexpr int kWindow = 32;                 // messages in flight per pair
constexpr auto kLoginRun = std::chrono::seconds(4);
constexpr auto kMessageRun = std::chrono::seconds(5);
constexpr auto kLatencyRun = std::chrono::seconds(5);
constexpr double kLightRate = 2000;           // reference latency well below the peak
constexpr double kFixedRate = 50000;          // the same rate for every build compared
constexpr auto kLightRun = std::chrono::seconds(3);
constexpr auto kCloseSettle = std::chrono::seconds(2);
constexpr int64_t kMaxLogins = 200000;
constexpr int64_t kMaxMessages = 20000000;
constexpr int kGroupMembers = 100;          // members of the fan-out group
constexpr int kGroupReaders = 4;            // client threads reading the members' copies
constexpr int kGroupWindow = 16;            // group messages not yet received by every member
constexpr auto kGroupRun = std::chrono::seconds(5);
constexpr auto kGroupJoinWait = std::chrono::seconds(5);
constexpr const char* kGroupName = "bench-fanout";
constexpr int kChurnUsers = 5000;           // users connected at once, then gone, per churn round
constexpr int kChurnRounds = 2;
constexpr int kChurnThreads = 16;
// A closed connection's last references go within this: watch thread, table grace periods.
constexpr auto kChurnSettle = std::chrono::seconds(9);

FILE* Out = stdout;

long RssBytes() {
  std::string statm = ReadStringFromFile("/proc/self/statm");
  long size = 0, resident = 0;
  std::sscanf(statm.c_str(), "%ld %ld", &size, &resident);
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Login loops on kLoginThreads threads: connect, greeting, LOGIN, answer, close.
void BenchLogins(TRig& Rig, int Mode, const char* Label, int Users) {
  Rig.SetMode(Mode);
  std::atomic<int64_t> done{0}, failed{0};
  std::atomic<bool> stop{false};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kLoginThreads; ++t)
    threads.emplace_back([&, t] {
      int user = t;
      while (!stop.load(std::memory_order_relaxed)) {
        int fd = LoginClient(Rig.Port(), user % Users, false);
        if (fd >= 0) {
          ::close(fd);
          if (done.fetch_add(1) + 1 >= kMaxLogins) stop = true;
        } else {
          failed.fetch_add(1);
        }
        user += kLoginThreads;
      }
    });
  while (!stop && Clock::now() - start < kLoginRun) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  for (auto& th : threads) th.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::fprintf(Out, "logins/s %-14s %10.0f  (%lld in %.2f s, %lld failed, %d client threads; goal >= 2000 in cache mode)\n",
               Label, done / secs, static_cast<long long>(done.load()), secs, static_cast<long long>(failed.load()),
               kLoginThreads);
  std::fflush(Out);
}

struct TPair {
  int Sender = -1, Receiver = -1;
  std::string Prefix;  // "MSG 20\r\n{heads}\r\n"
  TReader SenderIn, ReceiverIn;
  int64_t Sent = 0, Received = 0;
};

struct TDeliveryResult {
  int64_t Delivered = 0;
  double Seconds = 0;
  std::vector<int64_t> LatencyNs;
  bool Broken = false;
};

// Pairs split over kMessageThreads threads; each pair keeps at most kWindow messages in flight.
// RatePerSecond 0: as fast as the window allows; otherwise paced evenly over all pairs.
TDeliveryResult RunDeliveries(std::vector<TPair>& Pairs, double RatePerSecond, std::chrono::seconds Run, bool KeepLatency) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> total{0};
  std::mutex lock;
  TDeliveryResult result;
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kMessageThreads; ++t)
    threads.emplace_back([&, t] {
      ClientThread = true;
      std::vector<TPair*> mine;
      for (size_t i = t; i < Pairs.size(); i += kMessageThreads) mine.push_back(&Pairs[i]);
      std::vector<pollfd> fds;
      for (auto* p : mine) fds.push_back({p->Receiver, POLLIN, 0});
      for (auto* p : mine) fds.push_back({p->Sender, POLLIN, 0});
      std::vector<int64_t> latency;
      double perThread = RatePerSecond / kMessageThreads;
      int64_t sentHere = 0;
      size_t next = 0;
      bool broken = false;
      char stamp[kStampDigits + 1];
      std::string message;
      while (!stop.load(std::memory_order_relaxed) && !broken) {
        // Send what the window and the pacing allow.
        int64_t allowed = INT64_MAX;
        if (perThread > 0)
          allowed = static_cast<int64_t>(std::chrono::duration<double>(Clock::now() - start).count() * perThread) - sentHere;
        for (size_t k = 0; k < mine.size() && allowed > 0; ++k) {
          TPair* p = mine[(next + k) % mine.size()];
          // One send per message, as separate client messages arrive; no batching on our side.
          while (p->Sent - p->Received < kWindow && allowed > 0 && !broken) {
            std::snprintf(stamp, sizeof stamp, "%020lld", static_cast<long long>(NowNs()));
            message.assign(p->Prefix);
            message.append(stamp, kStampDigits);
            if (!SendAll(p->Sender, message)) broken = true;
            ++p->Sent;
            ++sentHere;
            --allowed;
            if (perThread > 0) break;  // paced: one at a time, spread over the pairs
          }
        }
        next = (next + 1) % mine.size();
        // Read deliveries.
        int ready = ::poll(fds.data(), fds.size(), perThread > 0 ? 0 : 1);
        if (ready <= 0 && perThread > 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
        for (size_t k = 0; k < mine.size() && ready > 0; ++k) {
          if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          TPair* p = mine[k];
          if (!p->ReceiverIn.Fill(p->Receiver, -1)) {
            broken = true;
            break;
          }
          int64_t now = NowNs();
          int64_t got = 0;
          while (auto f = p->ReceiverIn.Take()) {
            if (f->Cmd != "MSG" || f->Body.size() != kStampDigits) continue;
            ++p->Received;
            ++got;
            if (KeepLatency) latency.push_back(now - std::strtoll(std::string(f->Body).c_str(), nullptr, 10));
          }
          if (total.fetch_add(got) + got >= kMaxMessages) stop = true;
        }
        // Senders get little back; keep their buffers drained.
        for (size_t k = 0; k < mine.size() && ready > 0; ++k) {
          if (!(fds[mine.size() + k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          TPair* p = mine[k];
          if (!p->SenderIn.Fill(p->Sender, -1)) {
            broken = true;
            break;
          }
          while (p->SenderIn.Take()) {
          }
        }
      }
      std::lock_guard g(lock);
      result.LatencyNs.insert(result.LatencyNs.end(), latency.begin(), latency.end());
      result.Broken |= broken;
    });
  while (!stop && Clock::now() - start < Run) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  for (auto& th : threads) th.join();
  result.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.Delivered = total.load();
  return result;
}

// Lets in-flight messages arrive so the next run starts with empty windows.
void Drain(std::vector<TPair>& Pairs) {
  auto deadline = Clock::now() + std::chrono::seconds(3);
  for (auto& p : Pairs) {
    while (p.Received < p.Sent && Clock::now() < deadline) {
      if (!p.ReceiverIn.Fill(p.Receiver, 50)) break;
      while (auto f = p.ReceiverIn.Take())
        if (f->Cmd == "MSG") ++p.Received;
    }
    p.Sent = p.Received = 0;
  }
}

void BenchDeliveries(TRig& Rig) {
  std::vector<TPair> pairs(kMessagePairs);
  for (int i = 0; i < kMessagePairs; ++i) {
    auto& p = pairs[i];
    p.Sender = LoginClient(Rig.Port(), 2 * i, true);
    p.Receiver = LoginClient(Rig.Port(), 2 * i + 1, true);
    if (p.Sender < 0 || p.Receiver < 0) {
      std::fprintf(Out, "deliveries: could not log in pair %d\n", i);
      return;
    }
    TJson h = EmptySuperObject();
    h["Flag"] = 0;
    h["Bodys"] = TJson::array({std::to_string(UserId(2 * i + 1))});
    h["groups"] = TJson::array();
    p.Prefix = "MSG " + std::to_string(kStampDigits) + "\r\n" + JsonToText(h) + "\r\n";
  }
  int64_t allocsBefore = ServerAllocs(), freesBefore = ServerFrees();
  auto peak = RunDeliveries(pairs, 0, kMessageRun, false);
  int64_t allocs = ServerAllocs() - allocsBefore, frees = ServerFrees() - freesBefore;
  double rate = peak.Delivered / peak.Seconds;
  std::fprintf(Out, "deliveries/s one-to-one  %10.0f  (%lld in %.2f s, %d pairs, window %d%s; goal >= 100000)\n", rate,
               static_cast<long long>(peak.Delivered), peak.Seconds, kMessagePairs, kWindow,
               peak.Broken ? ", A CONNECTION BROKE" : "");
  double delivered = peak.Delivered > 0 ? static_cast<double>(peak.Delivered) : 1.0;
  std::fprintf(Out, "allocations per delivered message %6.2f  (%.2f frees; server threads, peak run)\n",
               allocs / delivered, frees / delivered);
  std::fflush(Out);
  Drain(pairs);
  auto latencyAt = [&](double Rate, const char* Label, std::chrono::seconds Run) {
    auto r = RunDeliveries(pairs, Rate, Run, true);
    std::fprintf(Out, "latency at %7.0f/s %-7s p50 %.3f ms  p99 %.3f ms  max %.3f ms  (%lld delivered%s; goal p99 < 10 ms at half)\n",
                 Rate, Label, Percentile(r.LatencyNs, 0.5), Percentile(r.LatencyNs, 0.99), Percentile(r.LatencyNs, 1.0),
                 static_cast<long long>(r.Delivered), r.Broken ? ", A CONNECTION BROKE" : "");
    std::fflush(Out);
    Drain(pairs);
  };
  latencyAt(rate / 2, "(half)", kLatencyRun);
  latencyAt(kFixedRate, "(fixed)", kLatencyRun);
  latencyAt(kLightRate, "(light)", kLightRun);
  for (auto& p : pairs) {
    ::close(p.Sender);
    ::close(p.Receiver);
  }
}

void BenchGroupFanout(TRig& Rig, int FirstUser) {
  TFanout g;
  g.Readers = kGroupReaders;
  g.Window = kGroupWindow;
  auto done = [&] {
    if (g.Sender >= 0) ::close(g.Sender);
    for (int fd : g.Members) ::close(fd);
  };
  g.Sender = LoginClient(Rig.Port(), FirstUser + kGroupMembers, true);
  TJson join = EmptySuperObject();
  join["Add"] = TJson::array({kGroupName});
  for (int i = 0; i < kGroupMembers; ++i) {
    int fd = LoginClient(Rig.Port(), FirstUser + i, true);
    if (fd < 0 || !SendAll(fd, Frame("GRP", join))) {
      if (fd >= 0) ::close(fd);
      break;
    }
    g.Members.push_back(fd);
    g.Received.push_back(std::make_unique<std::atomic<int64_t>>(0));
  }
  if (g.Sender < 0 || static_cast<int>(g.Members.size()) != kGroupMembers) {
    std::fprintf(Out, "group fan-out: could not log in the sender and %d members\n", kGroupMembers);
    done();
    return;
  }
  TJson h = EmptySuperObject();
  h["Flag"] = 0;
  h["Bodys"] = TJson::array();
  h["groups"] = TJson::array({kGroupName});
  const std::string prefix = "MSG " + std::to_string(kStampDigits) + "\r\n" + JsonToText(h) + "\r\n";
  g.Message = [&](std::string_view Stamp) { return prefix + std::string(Stamp); };
  g.StampOf = BodyStamp;
  // "GRP" has no answer: one message reaching every member shows that every join is in.
  auto joinDeadline = Clock::now() + kGroupJoinWait;
  bool joined = false;
  while (!joined && Clock::now() < joinDeadline) {
    auto probe = RunFanout(g, 0, std::chrono::seconds(1));
    joined = !probe.Broken && probe.Sent > 0 && probe.Copies == probe.Sent * kGroupMembers;
  }
  if (!joined) {
    std::fprintf(Out, "group fan-out: the members' joins did not all arrive\n");
    done();
    return;
  }
  auto peak = RunFanout(g, 0, kGroupRun);
  double rate = peak.Sent / peak.Seconds;
  std::fprintf(Out, "group of %d   messages/s %8.0f  (%.0f copies/s; p50 %.3f ms  p99 %.3f ms; window %d%s)\n",
               kGroupMembers, rate, peak.Copies / peak.Seconds, Percentile(peak.LatencyNs, 0.5),
               Percentile(peak.LatencyNs, 0.99), kGroupWindow, peak.Broken ? ", A CONNECTION BROKE" : "");
  std::fflush(Out);
  auto half = RunFanout(g, rate / 2, kGroupRun);
  std::fprintf(Out, "group of %d   at %6.0f/s (half) p50 %.3f ms  p99 %.3f ms  max %.3f ms  (%lld copies%s)\n",
               kGroupMembers, rate / 2, Percentile(half.LatencyNs, 0.5), Percentile(half.LatencyNs, 0.99),
               Percentile(half.LatencyNs, 1.0), static_cast<long long>(half.Copies),
               half.Broken ? ", A CONNECTION BROKE" : "");
  std::fflush(Out);
  done();
}

// N logged-in, registered connections that then stay idle; the client keeps only their sockets.
void BenchIdleMemory(TRig& Rig, int FirstUser, int Count) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Freed heap goes back first, so the new connections' memory shows in RSS.
  ::malloc_trim(0);
  long before = RssBytes();
  const int64_t heapBefore = ServerHeapBytes();
  const int64_t blocksBefore = ServerAllocs() - ServerFrees() - ServerRegrows();
  std::vector<int> fds;
  fds.reserve(Count);
  int failed = 0;
  for (int i = 0; i < Count; ++i) {
    int fd = LoginClient(Rig.Port(), FirstUser + i, true);
    if (fd >= 0)
      fds.push_back(fd);
    else
      ++failed;
  }
  // Idle a few seconds, as most connections are: what a connection keeps only while busy is gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  long after = RssBytes();
  double per = fds.empty() ? 0 : static_cast<double>(after - before) / static_cast<double>(fds.size());
  std::fprintf(Out, "memory per idle connection %8.0f B = %.1f KiB  (RSS +%.1f MiB over %zu logged-in registered clients, %d failed; goal <= 16 KiB)\n",
               per, per / 1024, (after - before) / 1048576.0, fds.size(), failed);
  // What the server's heap holds for them, block by block: RSS beyond it is the allocator's own
  // (block headers, partly used pages) and the stacks and pages of threads.
  const double n = fds.empty() ? 1 : static_cast<double>(fds.size());
  std::fprintf(Out, "memory per idle connection: heap %6.0f B in %.1f blocks held by the server's threads\n",
               static_cast<double>(ServerHeapBytes() - heapBefore) / n,
               static_cast<double>(ServerAllocs() - ServerFrees() - ServerRegrows() - blocksBefore) / n);
  std::fflush(Out);
  for (int fd : fds) ::close(fd);
  std::this_thread::sleep_for(kCloseSettle);  // the server sees them go before the next run
}

// Rounds of kChurnUsers logged-in, registered users connected at once, then all gone: the
// resident memory the process keeps per user seen once they have left (nothing is trimmed here).
void BenchChurnMemory(TRig& Rig, int FirstUser, int Count) {
  // The client's threads once first: the C library keeps the stacks of ended threads, which are
  // the bench's and not the server's.
  std::vector<std::thread> warm;
  for (int t = 0; t < kChurnThreads; ++t)
    warm.emplace_back([&, t] {
      ClientThread = true;
      int fd = LoginClient(Rig.Port(), FirstUser + t, true);
      if (fd >= 0) ::close(fd);
    });
  for (auto& th : warm) th.join();
  std::this_thread::sleep_for(kChurnSettle);
  long before = RssBytes();
  auto live = [] { return ServerAllocs() - ServerFrees() - ServerRegrows(); };
  const int64_t liveBefore = live();
  std::fprintf(Out, "churn: RSS %.1f MiB before\n", before / 1048576.0);
  for (int round = 1; round <= kChurnRounds; ++round) {
    std::vector<int> fds(static_cast<size_t>(Count), -1);
    std::atomic<int> next{0}, failed{0};
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kChurnThreads; ++t)
      threads.emplace_back([&] {
        ClientThread = true;
        for (int i; (i = next.fetch_add(1)) < Count;) {
          fds[static_cast<size_t>(i)] = LoginClient(Rig.Port(), FirstUser + i, true);
          if (fds[static_cast<size_t>(i)] < 0) failed.fetch_add(1);
        }
      });
    for (auto& th : threads) th.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    long connected = RssBytes();
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(kChurnSettle);
    long after = RssBytes();
    std::fprintf(Out, "churn round %d: %d users in %.1f s (%d failed): RSS %.1f MiB connected, %.1f MiB after they left;"
                 " kept %.0f B per user seen (goal < 512); server blocks still allocated: %+lld\n",
                 round, Count, secs, failed.load(), connected / 1048576.0, after / 1048576.0,
                 static_cast<double>(after - before) / (static_cast<double>(Count) * round),
                 static_cast<long long>(live() - liveBefore));
    std::fflush(Out);
  }
}

}  // namespace

// Phases to run: all by default, or the ones named on the command line (memory, logins,
// deliveries, group, churn), e.g. to profile one of them; churn runs only when named.
int main(int argc, char** argv) {
  TPhases phases(argc, argv);
  auto wanted = [&](const char* phase) { return phases.Wanted(phase); };
  Out = OpenReport("bench_im");
  if (!Out) return 0;
  int idle = static_cast<int>(std::min<int64_t>(kIdleClients, (OpenFileLimit() - 256) / 2));
  int users = std::max(2 * kMessagePairs, kGroupMembers + 1) + idle;
  const bool churn = phases.Named("churn");
  int churnUsers = static_cast<int>(std::min<int64_t>(kChurnUsers, (OpenFileLimit() - 256) / 2));
  if (churn) users = std::max(users, churnUsers);

  TRig rig;
  if (!StartRig(rig, users, Out, "bench_im")) return 1;
  std::fprintf(Out, "bench_im: %d bench users, loopback, %u cores\n", users, std::thread::hardware_concurrency());
  // Memory first, before the other runs leave freed heap behind that new connections would reuse.
  if (wanted("memory")) BenchIdleMemory(rig, 2 * kMessagePairs, idle);
  // Database mode first: cache mode builds its cache on first use from the users inserted above.
  if (wanted("logins")) {
    BenchLogins(rig, 0, "database mode", users);
    BenchLogins(rig, 2, "cache mode", users);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // closed login sockets go away
  }
  if (wanted("deliveries")) {
    BenchDeliveries(rig);
    std::this_thread::sleep_for(kCloseSettle);  // the pairs' users are free again
  }
  if (wanted("group")) BenchGroupFanout(rig, 0);
  if (churn) BenchChurnMemory(rig, 0, churnUsers);
  rig.Stop();
  return 0;
}
