/*
 * Drives a TIMSvrHashMap from a single thread with a hand-set clock, so the delay between
 * unlinking an entry and disposing its data can be stepped exactly. Removals and replacements show
 * at once in lookups and new walks, but the old entries stay in Count() until Write_ClearMem runs
 * after the delay. The tests therefore move the clock, call Write_ClearMem and then inspect the
 * recorded disposals. Others hold an entry across changes to check that it stays readable, or
 * compare lookups and walks with a std::map given the same changes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/tables/ImSvrHashMap.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"
#include "tests/support/TestEnv.h"

namespace {

// A manual clock and a record of every disposal.
struct Fixture {
  uint32_t now = 1000;
  // Must be declared before map: members are destroyed in reverse order, and the map's destructor
  // still disposes waiting entries into this vector.
  std::vector<void*> disposed;
  TIMSvrHashMap map;

  // Both lambdas capture this, so the fixture has to stay at the address where it was built.
  explicit Fixture(int32_t hashSize) : map(hashSize, [this] { return now; }) {
    map.SetOnDisposeHashData([this](TIMSvrHashMap* sender, void* data) {
      EXPECT_EQ(sender, &map);
      disposed.push_back(data);
    });
  }
};

// Only the addresses are used, as distinct payloads to compare; the ints are never read.
int gData[8];

TEST(ImSvrHashMap, AddFindReplaceAndRemove) {
  Fixture f(100);
  f.map.Write_Add("alice", &gData[0]);
  f.map.Write_Add("Alice", &gData[1]);  // keys are case-sensitive
  f.map.Write_Add("研发部", &gData[3]);
  EXPECT_EQ(f.map.Read_FindItem("研发部"), &gData[3]);
  f.map.Write_Remove("研发部");
  EXPECT_EQ(f.map.Read_FindItem("alice"), &gData[0]);
  EXPECT_EQ(f.map.Read_FindItem("Alice"), &gData[1]);
  EXPECT_EQ(f.map.Read_FindItem("ALICE"), nullptr);
  EXPECT_EQ(f.map.Count(), 3);  // the removed entry waits on the freeing list

  f.map.Write_Add("alice", &gData[2]);
  EXPECT_EQ(f.map.Read_FindItem("alice"), &gData[2]);
  EXPECT_EQ(f.map.Count(), 4);  // so does the replaced one

  f.map.Write_Remove("missing");
  EXPECT_EQ(f.map.Count(), 4);

  // The entry moves from live to waiting, so the count holds at 4: the new "alice" is live, while
  // "研发部", the old "alice" and "Alice" wait.
  f.map.Write_Remove("Alice");
  EXPECT_EQ(f.map.Read_FindItem("Alice"), nullptr);
  EXPECT_EQ(f.map.Count(), 4);
  EXPECT_TRUE(f.disposed.empty());

  f.now += TIMSvrHashMap::kFreeDelayMs + 1;
  f.map.Write_ClearMem();
  EXPECT_EQ(f.map.Count(), 1);
  // Compared as sets, so the order of disposal within one Write_ClearMem is left open.
  EXPECT_EQ(std::set<void*>(f.disposed.begin(), f.disposed.end()),
            (std::set<void*>{&gData[0], &gData[1], &gData[3]}));
  EXPECT_EQ(f.map.Read_FindItem("alice"), &gData[2]);
}

TEST(ImSvrHashMap, RemovedEntriesAreFreedOnlyAfterTheGracePeriod) {
  struct Case {
    uint32_t removedAt;
    uint32_t elapsed;
    bool freed;
  };
  const Case cases[] = {
      {1000, 0, false},
      {1000, 4999, false},
      {1000, 5000, false},  // must exceed the grace period
      {1000, 5001, true},
      {0xFFFFF000u, 4999, false},  // across the wrap of the 32-bit tick
      {0xFFFFF000u, 5001, true},
  };
  for (const Case& c : cases) {
    Fixture f(16);
    f.now = c.removedAt;
    f.map.Write_Add("k", &gData[0]);
    f.map.Write_Remove("k");
    // The sum wraps on purpose: 0xFFFFF000 + 5001 gives 905, and only an unsigned 32-bit
    // difference turns that back into an age of 5001.
    f.now = c.removedAt + c.elapsed;
    f.map.Write_ClearMem();
    EXPECT_EQ(f.disposed.size(), c.freed ? 1u : 0u) << c.removedAt << " + " << c.elapsed;
    EXPECT_EQ(f.map.Count(), c.freed ? 0 : 1) << c.removedAt << " + " << c.elapsed;
  }
}

// "a" is removed at 1000 and "b" at 4000. At 6001 their ages are 5001 and 2001, so only "a" goes;
// at 9001 "b" reaches 5001 and follows, leaving "c" live.
TEST(ImSvrHashMap, ClearMemFreesOnlyTheEntriesThatAreDue) {
  Fixture f(16);
  f.map.Write_Add("a", &gData[0]);
  f.map.Write_Add("b", &gData[1]);
  f.map.Write_Add("c", &gData[2]);
  f.map.Write_Remove("a");
  f.now += 3000;
  f.map.Write_Remove("b");
  f.now += 2001;
  f.map.Write_ClearMem();
  EXPECT_EQ(f.disposed, std::vector<void*>{&gData[0]});
  f.now += 3000;
  f.map.Write_ClearMem();
  EXPECT_EQ(f.disposed, (std::vector<void*>{&gData[0], &gData[1]}));
  EXPECT_EQ(f.map.Count(), 1);
}

TEST(ImSvrHashMap, ReaderOnRemovedEntryContinuesIntoItsOldBucket) {
  Fixture f(1);  // a single bucket: one chain, newest first
  f.map.Write_Add("a", &gData[0]);
  f.map.Write_Add("b", &gData[1]);
  f.map.Write_Add("c", &gData[2]);
  f.map.Write_Add("d", &gData[3]);

  PImsvrHashItem first = f.map.Read_GetFirstItem();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->Name, "d");
  PImsvrHashItem standing = f.map.Read_GetNextItem(first);
  ASSERT_EQ(standing->Name, "c");

  // The chain is d, c, b, a. Unlinking "c" must leave its own link to "b" intact, or the reader
  // standing on it would lose the rest of the walk.
  f.map.Write_Remove("c");  // the entry the reader stands on
  f.map.Write_Remove("d");  // the bucket's head
  EXPECT_EQ(standing->Name, "c");
  PImsvrHashItem next = f.map.Read_GetNextItem(standing);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->Name, "b");
  next = f.map.Read_GetNextItem(next);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->Name, "a");
  EXPECT_EQ(f.map.Read_GetNextItem(next), nullptr);

  // A new walk no longer sees the removed entries.
  std::vector<std::string> names;
  for (auto item = f.map.Read_GetFirstItem(); item; item = f.map.Read_GetNextItem(item))
    names.emplace_back(item->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a"}));
}

TEST(ImSvrHashMap, WalkSeesEveryEntryOnce) {
  // With 200 keys these sizes give one single chain, several long chains, and a table with mostly
  // empty buckets that the walk has to skip.
  for (int32_t hashSize : {1, 7, 1000}) {
    Fixture f(hashSize);
    std::map<std::string, void*> expected;
    static int values[200];
    for (int i = 0; i < 200; ++i) {
      std::string key = "key" + std::to_string(i);
      f.map.Write_Add(key, &values[i]);
      expected[key] = &values[i];
    }
    for (int i = 0; i < 200; i += 3) {
      f.map.Write_Remove("key" + std::to_string(i));
      expected.erase("key" + std::to_string(i));
    }
    std::map<std::string, void*> seen;
    for (auto item = f.map.Read_GetFirstItem(); item; item = f.map.Read_GetNextItem(item)) {
      EXPECT_TRUE(seen.emplace(item->Name, item->Data).second) << "twice: " << item->Name;
      EXPECT_EQ(item->HashIndex, StdHashCode(item->Name, hashSize));
    }
    EXPECT_EQ(seen, expected) << "hash size " << hashSize;
    // The 67 removed entries still count beside the 133 live ones, since Write_ClearMem has not
    // run.
    EXPECT_EQ(f.map.Count(), 200);
  }
}

// Keys that share long prefixes, differ in one byte anywhere, are longer than an entry's inline
// name, or are not ASCII.
std::vector<std::string> AwkwardKeys() {
  // The last two keys consist of zero bytes only, so they differ from "" and from each other by
  // length alone; code that stops at a terminator would mix them up.
  std::vector<std::string> keys = {"", "a", "aa", "aaa", "Aa", "{0A1B2C3D-0000-4000-8000-00000000000A}",
                                   "研发部", "研发部 ", "Ünïcødé ✓ 🎉", std::string(1, '\0'), std::string(2, '\0')};
  for (size_t len : {15, 16, 17, 39, 40, 41, 47, 48, 49, 97, 300}) {
    const std::string base(len, 'x');
    keys.push_back(base);
    // Changes the first, middle and last byte in turn, giving four keys of each length that a
    // comparison of only part of the key would confuse.
    for (size_t at : {size_t{0}, len / 2, len - 1}) {
      std::string k = base;
      k[at] = 'y';
      keys.push_back(k);
    }
  }
  return keys;
}

TEST(ImSvrHashMap, LookupAndWalkAgreeOnTheFiledSet) {
  const std::vector<std::string> keys = AwkwardKeys();
  for (int32_t hashSize : {1, 7, 100000}) {
    Fixture f(hashSize);
    // Row 0 holds the first values and row 1 the replacements, so a lookup that returns a stale
    // entry is noticed. AwkwardKeys gives 55 keys; the list must not outgrow the 200 columns.
    static int values[2][200];
    std::map<std::string, void*> expected;
    for (size_t i = 0; i < keys.size(); ++i) {
      f.map.Write_Add(keys[i], &values[0][i]);
      expected[keys[i]] = &values[0][i];
    }
    // By index modulo 3, a key is removed, replaced or left untouched, so all three outcomes mix
    // within the same buckets.
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i % 3 == 0) {
        f.map.Write_Remove(keys[i]);
        expected.erase(keys[i]);
      } else if (i % 3 == 1) {
        f.map.Write_Add(keys[i], &values[1][i]);
        expected[keys[i]] = &values[1][i];
      }
    }
    for (const std::string& key : keys) {
      auto it = expected.find(key);
      EXPECT_EQ(f.map.Read_FindItem(key), it == expected.end() ? nullptr : it->second)
          << "hash size " << hashSize << ", key of " << key.size() << " bytes";
    }
    std::map<std::string, void*> walked;
    for (auto item = f.map.Read_GetFirstItem(); item; item = f.map.Read_GetNextItem(item)) {
      EXPECT_TRUE(walked.emplace(item->Name, item->Data).second);
      EXPECT_EQ(item->HashIndex, StdHashCode(item->Name, hashSize));
    }
    EXPECT_EQ(walked, expected) << "hash size " << hashSize;
  }
}

TEST(ImSvrHashMap, ReplaceAndRemoveWhileAReaderStandsOnAnEntry) {
  Fixture f(1);  // one chain for the walk and one for lookups
  const std::string longKey(64, 'k');  // stored after the entry, not inline
  f.map.Write_Add("a", &gData[0]);
  f.map.Write_Add(longKey, &gData[1]);
  f.map.Write_Add("c", &gData[2]);

  PImsvrHashItem standing = f.map.Read_GetNextItem(f.map.Read_GetFirstItem());
  ASSERT_EQ(standing->Name, longKey);

  f.map.Write_Add(longKey, &gData[5]);  // replaced under the reader
  // The old long-key entry is already out of the chain here, so its link is not updated and still
  // leads to "a". That is why a reader can step from one retired entry to another, and why both
  // must outlive the walk.
  f.map.Write_Remove("a");
  EXPECT_EQ(standing->Name, longKey);
  EXPECT_EQ(standing->Data, &gData[1]);
  EXPECT_EQ(f.map.Read_FindItem(longKey), &gData[5]);
  EXPECT_EQ(f.map.Read_FindItem("a"), nullptr);
  EXPECT_EQ(f.map.Read_FindItem("c"), &gData[2]);
  PImsvrHashItem next = f.map.Read_GetNextItem(standing);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->Name, "a");  // removed too, still readable until freed

  f.now += TIMSvrHashMap::kFreeDelayMs + 1;
  f.map.Write_ClearMem();
  EXPECT_EQ(std::set<void*>(f.disposed.begin(), f.disposed.end()), (std::set<void*>{&gData[0], &gData[1]}));
  EXPECT_EQ(f.map.Read_FindItem(longKey), &gData[5]);
  EXPECT_EQ(f.map.Count(), 2);
}

// Every byte of a key of any length reaches the lookup hash.
TEST(ImSvrHashMap, LookupHashDependsOnEveryByteAndTheLength) {
  std::set<uint64_t> seen;
  size_t hashed = 0;
  for (size_t len = 0; len <= 130; ++len) {
    const std::string base(len, 'q');
    // A separately built string with equal content must hash alike, so the result cannot depend on
    // where the bytes are stored.
    EXPECT_EQ(LookupHash(base), LookupHash(std::string(len, 'q')));
    seen.insert(LookupHash(base));
    ++hashed;
    for (size_t at = 0; at < len; ++at) {
      std::string k = base;
      // Flips the lowest bit, turning 'q' into 'p', the smallest change a byte can have.
      k[at] ^= 1;
      seen.insert(LookupHash(k));
      ++hashed;
    }
  }
  // Holds only if no two of the 8646 strings collide; a byte the hash ignored would make a variant
  // equal its base and leave the set smaller.
  EXPECT_EQ(seen.size(), hashed);
}

TEST(ImSvrHashMap, EmptyTableAndEmptyKey) {
  Fixture f(100000);
  EXPECT_EQ(f.map.Read_GetFirstItem(), nullptr);
  EXPECT_EQ(f.map.Read_GetNextItem(nullptr), nullptr);
  EXPECT_EQ(f.map.Read_FindItem(""), nullptr);
  f.map.Write_Add("", &gData[0]);
  EXPECT_EQ(f.map.Read_FindItem(""), &gData[0]);
  // With nothing waiting, clearing must leave the live entry alone.
  f.map.Write_ClearMem();
  EXPECT_EQ(f.map.Count(), 1);
}

TEST(ImSvrHashMap, DestructionDisposesOnlyTheWaitingEntries) {
  std::vector<void*> disposed;
  {
    // The clock stands still at 0, so "gone" never becomes due; its disposal shows that the
    // destructor does not wait for the delay. The data of "live" remains the caller's to release.
    TIMSvrHashMap map(8, [] { return 0u; });
    map.SetOnDisposeHashData([&](TIMSvrHashMap*, void* data) { disposed.push_back(data); });
    map.Write_Add("live", &gData[0]);
    map.Write_Add("gone", &gData[1]);
    map.Write_Remove("gone");
  }
  EXPECT_EQ(disposed, std::vector<void*>{&gData[1]});
}

TEST(ImSvrHashMap, ThrowingDisposeHandlerStillFreesTheEntry) {
  SysLog().SetBaseDir(testenv::MakeTempDir("hashmap-log"));
  SysLog().SetConsoleEcho(false);
  Fixture f(4);
  // Replaces the fixture's recording handler. The exception must not escape Write_ClearMem, and
  // the entry must leave the count even though its handler failed.
  f.map.SetOnDisposeHashData([](TIMSvrHashMap*, void*) { throw std::runtime_error("boom"); });
  f.map.Write_Add("a", &gData[0]);
  f.map.Write_Remove("a");
  f.now += TIMSvrHashMap::kFreeDelayMs + 1;
  f.map.Write_ClearMem();
  EXPECT_EQ(f.map.Count(), 0);
}

}  // namespace
