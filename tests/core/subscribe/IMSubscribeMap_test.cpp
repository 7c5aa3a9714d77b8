/*
 * Checks a map of who subscribes to whom, in which every item holds both the names it subscribes
 * to and the names subscribing to it. Adding a subscription also creates the item of the name
 * subscribed to, and the two sides must stay mirrored through adding, clearing and expiry. Instead
 * of waiting twelve hours, the tests set an item's last-subscribe tick into the past and then call
 * the overdue check.
 */
#include "core/subscribe/IMSubscribeMap.h"

#include <gtest/gtest.h>

#include "runtime/base/PubFun.h"

namespace {

constexpr int32_t kTwelveHours = 43200;

std::vector<std::string> Names(const TSubscribeNameList& l) { return l.Items(); }

class SubscribeMapTest : public ::testing::Test {
 protected:
  // Adding only extends a list, so clearing first is what makes this a replacement. The pointer
  // belongs to the map.
  TImSubscribeItem* Subscribe(const std::string& who, const TJson& bodys) {
    TImSubscribeItem* item = FMap.CreateSubscribe(who);
    item->ClearSubscribe();
    item->AddSubScriberSuperArray(bodys);
    return item;
  }
  // A name that isn't filed gives the same empty list as one without subscribers; tests that care
  // about the difference ask FindSubscribe.
  std::vector<std::string> Subscribers(const std::string& who) {
    TImSubscribeItem* item = FMap.FindSubscribe(who);
    return item ? Names(item->PublishMap()) : std::vector<std::string>{};
  }
  TIMSubscribeMap FMap;
};

TEST_F(SubscribeMapTest, SubscribeReplacesTheListAndKeepsBothSidesMirrored) {
  Subscribe("a", TJson::array({"c", "b"}));
  // The list comes back sorted, not in the order subscribed.
  EXPECT_EQ(Names(FMap.FindSubscribe("a")->SubscribeMap()), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(Subscribers("b"), std::vector<std::string>{"a"});
  EXPECT_EQ(Subscribers("c"), std::vector<std::string>{"a"});

  Subscribe("a", TJson::array({"c"}));
  EXPECT_TRUE(Subscribers("b").empty());
  EXPECT_EQ(Subscribers("c"), std::vector<std::string>{"a"});
  // b stays filed (empty) until the next overdue check.
  ASSERT_NE(FMap.FindSubscribe("b"), nullptr);
  EXPECT_TRUE(FMap.FindSubscribe("b")->CanFree());
}

TEST_F(SubscribeMapTest, NamesAreKeptOnceIgnoringLetterCase) {
  TImSubscribeItem* a = FMap.CreateSubscribe("a");
  a->AddSubScriberSuperArray(TJson::array({"bob"}));
  // "bob" is a repeat, "BOB" differs only in case, and the number 10002 is taken as its text, so
  // only one name is new.
  a->AddSubScriberSuperArray(TJson::array({"bob", "BOB", 10002}));
  EXPECT_EQ(Names(a->SubscribeMap()), (std::vector<std::string>{"10002", "bob"}));
  EXPECT_EQ(Subscribers("bob"), std::vector<std::string>{"a"});
  // The case variant joined no list, so it left no dangling subscriber entry behind.
  EXPECT_EQ(FMap.FindSubscribe("BOB"), nullptr);
  a->ClearSubscribe();
  EXPECT_TRUE(Subscribers("bob").empty());
  EXPECT_TRUE(Subscribers("10002").empty());
}

TEST_F(SubscribeMapTest, BodysThatAreNoArraySubscribeNothingButRenew) {
  TImSubscribeItem* a = FMap.CreateSubscribe("a");
  // Exactly twelve hours ago already counts as overdue, so the false at the end can only come from
  // a renewal by the calls between.
  a->SetLastSubscribe(GetTickCount() - 1000u * kTwelveHours);
  for (const TJson& v : {TJson(), TJson("b"), TJson::object({{"b", 1}})}) {
    a->AddSubScriberSuperArray(v);
    EXPECT_TRUE(a->SubscribeMap().Empty());
  }
  EXPECT_FALSE(a->SubSubscribeOverdue(kTwelveHours));
}

TEST_F(SubscribeMapTest, OverdueIsTwelveHoursOrMoreEitherWay) {
  TImSubscribeItem* a = FMap.CreateSubscribe("a");
  uint32_t now = GetTickCount();
  struct Case {
    int64_t agoMs;
    bool overdue;
  };
  // Twelve hours are 43200000 ms. The 5000 ms margin below the limit allows for time passing
  // during the test. A negative age puts the tick in the future through unsigned wrap-around, and
  // that far ahead is overdue too.
  for (Case c : {Case{1000ll * kTwelveHours + 1000, true}, Case{1000ll * kTwelveHours - 5000, false},
                 Case{-1000ll * kTwelveHours - 1000, true}, Case{0, false}}) {
    a->SetLastSubscribe(static_cast<uint32_t>(now - c.agoMs));
    EXPECT_EQ(a->SubSubscribeOverdue(kTwelveHours), c.overdue) << c.agoMs;
  }
}

TEST_F(SubscribeMapTest, OverdueCheckDropsSilentSubscribersAndEmptyItems) {
  Subscribe("silent", TJson::array({"x", "shared"}));
  Subscribe("kept", TJson::array({"shared"}));
  FMap.FindSubscribe("silent")->SetLastSubscribe(GetTickCount() - 1000u * kTwelveHours - 1000u);
  // An item that is only subscribed to never runs overdue on its own.
  FMap.FindSubscribe("shared")->SetLastSubscribe(GetTickCount() - 1000u * kTwelveHours - 1000u);

  // Dropping "silent" withdraws its subscriptions, which leaves "x" with no links at all, so it
  // goes as well; "shared" still has "kept".
  FMap.CheckOverdueSubscribe(kTwelveHours);

  EXPECT_EQ(FMap.FindSubscribe("silent"), nullptr);
  EXPECT_EQ(FMap.FindSubscribe("x"), nullptr);
  ASSERT_NE(FMap.FindSubscribe("kept"), nullptr);
  EXPECT_EQ(Subscribers("shared"), std::vector<std::string>{"kept"});
  EXPECT_EQ(FMap.Count(), 2u);
}

TEST_F(SubscribeMapTest, KeepAliveHoldsSubscriptionsPastTheLimit) {
  TImSubscribeItem* a = Subscribe("a", TJson::array({"b"}));
  a->SetLastSubscribe(GetTickCount() - 1000u * kTwelveHours - 1000u);
  // Without this renewal the check below would drop "a" and leave "b" without a subscriber.
  a->KeepAlive();
  FMap.CheckOverdueSubscribe(kTwelveHours);
  EXPECT_EQ(Subscribers("b"), std::vector<std::string>{"a"});
}

TEST_F(SubscribeMapTest, RemoveSubscribeFreesOnlyThatItem) {
  Subscribe("a", TJson::array({"b"}));
  // A null item is accepted and removes nothing.
  FMap.RemoveSubscribe(nullptr);
  TImSubscribeItem* a = FMap.FindSubscribe("a");
  // Cleared before it is removed, so "b" doesn't go on listing a subscriber that no longer exists.
  a->ClearSubscribe();
  FMap.RemoveSubscribe(a);
  EXPECT_EQ(FMap.FindSubscribe("a"), nullptr);
  EXPECT_NE(FMap.FindSubscribe("b"), nullptr);
}

TEST_F(SubscribeMapTest, SubscriptionListStopsAtItsLimit) {
  TJson many = TJson::array();
  for (size_t i = 0; i < TImSubscribeItem::kMaxSubscriptions + 5; ++i) many.push_back(std::to_string(i));
  TImSubscribeItem* a = Subscribe("a", many);
  EXPECT_EQ(a->SubscribeMap().Count(), TImSubscribeItem::kMaxSubscriptions);
  // The extra one is "a" itself. The five names past the limit were not filed as items either.
  EXPECT_EQ(FMap.Count(), TImSubscribeItem::kMaxSubscriptions + 1);
}

}  // namespace
