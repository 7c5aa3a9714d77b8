// The "json" of "viewhandle" and "MuitiDomainEx" read into rows, without a database.
#include <gtest/gtest.h>

#include "admin/ViewRequest.h"

namespace {

using namespace admin;

// Only -2, -5 and -3 have a type other than 0. The result 0 stands both for -4 and for a code with
// no mapping (-1, 7, -6), so a caller that must recognise -4 has to look at the code itself.
TEST(ViewRequest, NodeCodesGiveTheirNodeTypes) {
  const std::pair<int32_t, int32_t> cases[] = {{-4, 0}, {-2, 1}, {-5, 2}, {-3, 3}, {-1, 0}, {0, 0}, {7, 0}, {-6, 0}};
  for (auto [code, type] : cases) EXPECT_EQ(NodeTypeOfCode(code), type) << code;
}

TEST(ViewRequest, DeptsAndUsersBecomeNodesAndRights) {
  auto r = ReadViewRequest(R"({"vid":5,"n":"Sales view","desc":"d","right":2,"tag":1,"cid":1,
    "depts":[{"vid":10,"pid":"0","vn":"Co","sort":1,"ty":-5,"did":"1","cid":1,"vtag":7},
             {"vid":11,"pid":"10","vn":"Dev","sort":2,"ty":-2,"did":"2","cid":1,"vtag":9}],
    "users":[{"rt":3,"uid":10001,"cid":1,"sort":4,"id":12,"ty":-4,"pid":"11"},
             {"rt":2,"uid":10002,"cid":1,"sort":5,"id":13,"ty":-4,"pid":11},
             {"rt":0,"uid":10003,"ty":-2},
             {"rt":6,"uid":10004}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ViewId, 5);
  EXPECT_EQ(r->Caption, "Sales view");
  EXPECT_EQ(r->DefaultRight, 2);
  ASSERT_EQ(r->Depts.size(), 2u);
  // "ty" -5 makes a company node and -2 a department node. Both entries carry a "vtag", so the two
  // Tag checks differ by node type alone.
  EXPECT_EQ(r->Depts[0].NodeType, kNodeTypeCompany);
  EXPECT_EQ(r->Depts[0].Tag, 7);
  EXPECT_EQ(r->Depts[1].NodeType, kNodeTypeDept);
  EXPECT_EQ(r->Depts[1].Tag, std::nullopt);  // "vtag" counts for company nodes only
  EXPECT_EQ(r->Depts[1].ParentId, "10");

  ASSERT_EQ(r->Users.size(), 4u);
  // A right of its own only when it is neither 0 nor the view's; a node only for "ty" -4.
  EXPECT_EQ(r->Users[0].Right, 3);
  // A fatal check, because the lines after it dereference the optional node.
  ASSERT_TRUE(r->Users[0].Node);
  EXPECT_EQ(r->Users[0].Node->NodeId, 12);
  // The node id comes from "id", while "uid" becomes the data id as text. Entries of "users" carry
  // no name or tag, so those stay empty and unset.
  EXPECT_EQ(r->Users[0].Node->DataId, "10001");
  EXPECT_EQ(r->Users[0].Node->Caption, "");
  EXPECT_EQ(r->Users[0].Node->Tag, std::nullopt);
  // "rt" 2 equals the request's "right" 2, so no own right is kept; the 3 of the first user
  // differs and is.
  EXPECT_EQ(r->Users[1].Right, std::nullopt);
  ASSERT_TRUE(r->Users[1].Node);
  EXPECT_EQ(r->Users[1].Node->ParentId, "11");  // a number where a text is expected reads as its decimal
  EXPECT_EQ(r->Users[2].Right, std::nullopt);
  EXPECT_FALSE(r->Users[2].Node);
  // Right and node are decided independently: 6 is kept although "ty" is absent and no node
  // results.
  EXPECT_EQ(r->Users[3].Right, 6);
  EXPECT_FALSE(r->Users[3].Node);
}

TEST(ViewRequest, MembersOfTheWrongTypeReadAsZeroOrEmpty) {
  auto r = ReadViewRequest(R"({"vid":"12","n":{"x":1},"right":[2],"tag":4294967297,"cid":"1) or (1=1",
    "depts":[{"vid":1.0,"pid":["0"],"vn":null,"sort":"x","ty":"-5","did":{},"vtag":"bad"}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ViewId, 12);  // a decimal text is the number it holds
  EXPECT_EQ(r->Caption, "");
  EXPECT_EQ(r->DefaultRight, 0);
  // 4294967297 is 2^32 + 1; cutting it to 32 bits would give 1, so the 0 shows that the range is
  // checked.
  EXPECT_EQ(r->Tag, 0);  // outside 32 bits
  // The text starts with a digit but is not a number as a whole. Reading only its leading part
  // would give 1.
  EXPECT_EQ(r->CompanyId, 0);
  ASSERT_EQ(r->Depts.size(), 1u);
  const TViewNode& n = r->Depts[0];
  EXPECT_EQ(n.NodeId, 1);
  EXPECT_EQ(n.ParentId, "");
  EXPECT_EQ(n.Caption, "");
  EXPECT_EQ(n.SortNum, 0);
  EXPECT_EQ(n.NodeType, kNodeTypeCompany);
  EXPECT_EQ(n.DataId, "");
  // On a company node an unreadable "vtag" gives 0, not an unset tag.
  EXPECT_EQ(n.Tag, 0);
  EXPECT_TRUE(r->Users.empty());
}

TEST(ViewRequest, TextsOfTheWrongShapeAreRefused) {
  // A wrong member type is tolerated, a wrong structure is not: the root must be an object,
  // "depts" and "users" must be arrays of objects, and nothing may follow the root.
  for (const char* json : {"", "   ", "not json", "[]", "5", "\"x\"", "null", R"({"vid":1,"depts":{}})",
                           R"({"vid":1,"depts":[1]})", R"({"vid":1,"users":"[]"})", R"({"vid":1,"users":[[]]})",
                           R"({"vid":1} trailing)"})
    EXPECT_FALSE(ReadViewRequest(json)) << json;
  // A null list passes, unlike {} or a text in its place.
  EXPECT_TRUE(ReadViewRequest(R"({"vid":1,"depts":null})"));

  for (const char* json : {"", "{}", R"({"vid":1})", "[1]", R"([{"vid":1,"comps":{}}])", R"([{"vid":1,"comps":[2]}])",
                           "[", "[{}]]"})
    EXPECT_FALSE(ReadCrossDomainViews(json)) << json;
}

// The ids run downwards (900 before 800, 3 before 2), so any sorting by id would show.
TEST(ViewRequest, CrossDomainViewsKeepTheirOrder) {
  auto v = ReadCrossDomainViews(R"([{"vid":900,"caption":"跨域","comps":[{"nodeid":1,"tag":-1,"id":3,"name":"C"},
    {"nodeid":2,"tag":0,"id":2,"name":"B"}]},{"vid":800,"caption":"Empty"}])");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 2u);
  EXPECT_EQ((*v)[0].ViewId, 900);
  EXPECT_EQ((*v)[0].Caption, "跨域");
  ASSERT_EQ((*v)[0].Comps.size(), 2u);
  EXPECT_EQ((*v)[0].Comps[0].CompanyId, 3);
  EXPECT_EQ((*v)[0].Comps[0].Tag, -1);
  EXPECT_EQ((*v)[0].Comps[1].Name, "B");
  EXPECT_TRUE((*v)[1].Comps.empty());
  // An empty array is a valid answer with no views, whereas an empty text is refused.
  EXPECT_EQ(ReadCrossDomainViews("[]")->size(), 0u);
}

}  // namespace
