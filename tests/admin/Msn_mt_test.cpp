// Message-record search through the back-office data server: pages by address, counts.
#include <string>
#include <vector>

#include "runtime/base/ZipStream.h"
#include "tests/admin/ManagerServerRig.h"

namespace {

using namespace adminrig;

// Stores message records straight in the msn table, then asks the running server for them over a
// logged-in text connection. PageIds reduces a search answer to a string of ids and Count returns
// the number in the answer's head, so a test compares short values instead of whole frames.
// Records are added through the database pool while the server is already up. The table is emptied
// before each test, so the ids and counts expected are exact.
class MsnTest : public ManagerServerTest {
 protected:
  void SetUp() override {
    ManagerServerTest::SetUp();
    // A skip in the base SetUp returns only from that function. Without this check FDb would still
    // be null on the next line.
    if (IsSkipped()) return;
    FDb->ExecScript("delete from msn");
    FClient = LoggedIn();
  }
  void TearDown() override {
    // The client has to go first: the base waits for the connection count to reach zero before it
    // stops the server.
    FClient.reset();
    ManagerServerTest::TearDown();
  }

  static void AddRecord(int Id, const std::string& From, const std::string& To, int Type = 0,
                        const std::string& When = "2026-01-05 09:00:00") {
    auto q = DbQryPool().Pop();
    // No column list, so the values must follow the table's own column order.
    q->SetSQL("insert into msn values (:id, :from, :text, :when, :type, :to)");
    q->ParamByName("id").SetInteger(Id);
    q->ParamByName("from").SetString(From);
    // The blanks around the text are there for the trimming check on whole rows.
    q->ParamByName("text").SetString(" text " + std::to_string(Id) + " ");
    q->ParamByName("when").SetString(When);
    q->ParamByName("type").SetInteger(Type);
    q->ParamByName("to").SetString(To);
    q->ExecSQL();
  }

  // The ids of one page ("<none>" without an answer, "" for an empty body).
  std::string PageIds(const TJson& Request) {
    // A string request is sent as it stands, which lets a test send malformed JSON; an object is
    // turned into text first.
    auto f = FClient->Call("GetMsnRecrode", {{"json", Request.is_string() ? Request : TJson(JsonToText(Request))}});
    if (ResponseNo(f) != 200) return "<none>";
    std::string body = AsText(f->Heads, "Content-Encoding") == "ZIP" ? ZInflate(f->Body).value_or("") : f->Body;
    if (body.empty()) return "";
    std::optional<TJson> rows = GetSuperObject(body);
    if (!rows || !rows->is_array()) return "<bad>";
    std::string ids = "[";
    for (const TJson& r : *rows) ids += (ids.size() > 1 ? "," : "") + AsText(r, "id");
    return ids + "]";
  }
  int64_t Count(const std::string& Json) {
    auto f = FClient->Call("GetMsnRecCount", {{"json", Json}});
    EXPECT_TRUE(f && f->Heads["result"].is_number_integer());
    return f ? AsInteger(f->Heads, "result", -1) : -1;
  }

  std::unique_ptr<TClient> FClient;
};


// The even ids 2 to 130 fill pages of 30, 30 and 5, so page 3 starts at the 61st match, id 122.
// "Alice" with a capital as receiver shows that case does not matter.
TEST_F(MsnTest, PagesOfThirtyBySenderOrReceiver) {
  // 65 matches, alternately as sender and receiver; type 1 and other addresses never show.
  for (int i = 1; i <= 65; ++i)
    AddRecord(i * 2, i % 2 ? "alice@kelvra.test" : "bob@kelvra.test", i % 2 ? "bob@kelvra.test" : "Alice@kelvra.test");
  AddRecord(1, "alice@kelvra.test", "bob@kelvra.test", 1);
  // This record counts once no address is given: 66 records of type 0, with id 3 second in order,
  // put id 120 at position 61, the start of page 3.
  AddRecord(3, "carol@kelvra.test", "dave@kelvra.test");

  std::vector<std::string> pages;
  for (int page = 1; page <= 4; ++page) pages.push_back(PageIds({{"mail", "alice@"}, {"page", page}}));
  std::string expected1 = "[", expected3 = "[";
  for (int i = 1; i <= 30; ++i) expected1 += (i > 1 ? "," : "") + std::to_string(i * 2);
  for (int i = 61; i <= 65; ++i) expected3 += (i > 61 ? "," : "") + std::to_string(i * 2);
  EXPECT_EQ(pages[0], expected1 + "]");
  EXPECT_EQ(pages[2], expected3 + "]");
  EXPECT_EQ(pages[3], "[]");
  EXPECT_EQ(PageIds({{"mail", "alice@"}, {"page", "2"}}).substr(0, 8), "[62,64,6");

  // A readable request with a page that is missing, below 1, not a number or far past the end gets
  // an empty array; text that is no JSON object gets an empty body instead.
  for (const TJson& request : {TJson({{"mail", "alice@"}, {"page", 0}}), TJson({{"mail", "alice@"}}),
                               TJson({{"mail", "alice@"}, {"page", -3}}), TJson({{"mail", "alice@"}, {"page", "x"}}),
                               TJson({{"mail", "alice@"}, {"page", 2147483647}})})
    EXPECT_EQ(PageIds(request), "[]") << request;
  for (const TJson& request : {TJson(""), TJson("   "), TJson("{mail"), TJson("[1]")}) EXPECT_EQ(PageIds(request), "") << request;
  // An empty address matches every record of type 0.
  EXPECT_EQ(PageIds({{"page", 3}}), "[120,122,124,126,128,130]");

  // Every column as trimmed text under its own name.
  auto f = FClient->Call("GetMsnRecrode", {{"json", JsonToText({{"mail", "carol"}, {"page", 1}})}});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Body,
            R"([{"id":"3","messagemail":"carol@kelvra.test","messagecontent":"text 3",)"
            R"("messagedatetime":"2026-01-05 09:00:00","messagetype":"0","RecMail":"dave@kelvra.test"}])");
}

// Each sender has a near twin that a wildcard or escape would let in: "0%@" would also find
// "1000@x", and "k\s" read as an escape would find "backslash". The receiver "z" holds none of the
// patterns, so page and count must agree.
TEST_F(MsnTest, PercentUnderscoreAndBackslashMatchLiterally) {
  AddRecord(1, "a_b@x", "z");
  AddRecord(2, "axb@x", "z");
  AddRecord(3, "100%@x", "z");
  AddRecord(4, "1000@x", "z");
  AddRecord(5, "back\\slash@x", "z");
  AddRecord(6, "backslash@x", "z");
  struct Case {
    const char* Mail;
    const char* Ids;
  } cases[] = {{"a_b", "[1]"}, {"100%", "[3]"}, {"%", "[3]"}, {"_", "[1]"}, {"k\\s", "[5]"}, {"0%@", "[3]"}};
  for (const Case& c : cases) {
    EXPECT_EQ(PageIds({{"mail", c.Mail}, {"page", 1}}), c.Ids) << c.Mail;
    EXPECT_EQ(Count(JsonToText({{"mail", c.Mail}, {"tag", 0}})), 1) << c.Mail;
  }
}

TEST_F(MsnTest, CountsBySenderAndUpToADay) {
  // Ids 1..20; the 12th record (in id order) is the first of 2026-02-03; type 1 counts too.
  for (int i = 1; i <= 20; ++i)
    AddRecord(i, i <= 5 ? "alice@x" : "bob@x", "alice@x", i == 3 ? 1 : 0,
              i < 12 ? "2026-02-02 23:59:59" : i == 15 ? "2026-02-03 00:00:01" : "2026-02-03 08:00:00");
  EXPECT_EQ(Count(JsonToText({{"mail", "alice"}, {"tag", 0}})), 5) << "senders only";
  EXPECT_EQ(Count(JsonToText({{"mail", "alice"}})), 5) << "a missing tag reads as 0";
  EXPECT_EQ(Count(JsonToText({{"tag", 0}})), 20);
  // With tag 1 the answer is the place in id order of the day's first record: 11 earlier ones plus
  // itself make 12. Record 15 has an earlier time that day but does not move it.
  EXPECT_EQ(Count(JsonToText({{"tag", 1}, {"dt", "2026-02-03"}})), 12);
  EXPECT_EQ(Count(JsonToText({{"tag", "1"}, {"dt", "2026-02-02"}})), 1);
  EXPECT_EQ(Count(JsonToText({{"tag", 1}, {"dt", "2026-02-04"}})), 0);
  // Most of these would give something other than 0 if read loosely: "2026-02-0%" as a pattern
  // would find record 1, and tag "x" taken as 0 would count the five senders with an "a".
  for (const std::string& json :
       {JsonToText({{"tag", 1}, {"dt", "2026-2-03"}}), JsonToText({{"tag", 1}, {"dt", "2026-02-03 08:00:00"}}),
        JsonToText({{"tag", 1}, {"dt", "2026-02-0%"}}), JsonToText({{"tag", 1}}), JsonToText({{"tag", 2}, {"mail", "a"}}),
        JsonToText({{"tag", "x"}, {"mail", "a"}}), std::string(""), std::string("{tag:0}")})
    EXPECT_EQ(Count(json), 0) << json;
}

}  // namespace
