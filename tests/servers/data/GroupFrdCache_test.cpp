// The friend-group list cache: first in, first out, bounded; a replaced list keeps its place.
#include <gtest/gtest.h>

#include "servers/data/GroupFrdCache.h"

namespace {

TGroupFrdList List(int n) { return std::make_shared<const TJson>(TJson::array({n})); }

TEST(GroupFrdCache, OldestUserLeavesFirstAndAReplacementKeepsItsPlace) {
  TGroupFrdCache cache(3);
  TFileStamp stamp;
  stamp.Size = 7;
  cache.AddCache("a", List(1), stamp);
  cache.AddCache("b", List(2), stamp);
  cache.AddCache("c", List(3), stamp);
  ASSERT_TRUE(cache.GetCache("a"));  // a hit does not make "a" younger
  cache.AddCache("a", List(4), TFileStamp{});
  EXPECT_EQ(*cache.GetCache("a")->Data, TJson::array({4}));
  EXPECT_EQ(cache.GetCache("a")->Stamp, TFileStamp{});
  cache.AddCache("d", List(5), stamp);
  EXPECT_FALSE(cache.GetCache("a")) << "first added, first out";
  EXPECT_EQ(cache.Count(), 3u);
  for (const char* u : {"b", "c", "d"}) EXPECT_TRUE(cache.GetCache(u)) << u;
  // A list handed out stays valid after its user left the cache.
  TGroupFrdList held = cache.GetCache("b")->Data;
  cache.AddCache("e", List(6), stamp);
  EXPECT_FALSE(cache.GetCache("b"));
  EXPECT_EQ(*held, TJson::array({2}));
}

}  // namespace
