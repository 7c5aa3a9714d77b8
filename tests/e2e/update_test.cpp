// The update server in the real kelvra ("update" alone), with files under data/clientupdate of
// the run folder: the challenge, admission of at most 50 clients, range downloads, digests, paths
// and ranges refused, a file replaced during a download, and the idle limit before the proof.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/base/PubConfiger.h"
#include "runtime/base/PubFun.h"
#include "tests/e2e/KelvraProcess.h"
#include "tests/support/TextClient.h"

namespace fs = std::filesystem;
using testenv::TTextClient;

namespace {

// Runs the update server as its own kelvra process for each test and speaks to it as a client over
// its text port. A connection first receives a ChallengeKey frame, answers with a digest made from
// that code, and then reads BeginWork if a place is free or BusyWait if not. Connect, Challenge,
// Proven and Admitted cover these steps in that order, and Load needs a client that has been
// through all of them. The constant is the number of places the admission test fills before it
// expects a client to wait.
constexpr int kMaxWorking = 50;

// The same size and seed give the same bytes, so a test can build its expected content without a
// fixture file. The bytes take any value, zero and line breaks included, so a download compares
// equal only if it is framed by its length.
std::string Pattern(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// The folders come first because ofstream does not create them. The stream is a temporary, so the
// file is closed when the statement ends and the server can read it whole at once.
void WriteBytes(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Each test gets a new folder and a new process, so neither occupied places nor files carry over
// to the next one.
class UpdateE2eTest : public ::testing::Test {
 protected:
  // The update server needs no database.
  void SetUp() override {
    FRun = std::make_unique<e2e::TRunFolder>("update", std::string());
    FFolder = FRun->Dir + "/data/clientupdate";
    fs::create_directories(FFolder);
    // The proof enciphers with the installation's IV: both sides read this keys.ini.
    SetKeysFile(FRun->KeysFile());
    FKelvra = std::make_unique<e2e::TKelvraProcess>(FRun->Dir, std::vector<std::string>{"update"});
    ASSERT_TRUE(FKelvra->WaitStarted()) << FKelvra->Output();
    // A started process is not enough: the log must also hold the update server's own start line
    // before a test connects.
    ASSERT_NE(FRun->LogText().find("更新服务器运行成功！"), std::string::npos) << FRun->LogText();
  }
  void TearDown() override {
    // Ends the process object while its run folder still exists.
    FKelvra.reset();
    SetKeysFile("");
  }

  std::unique_ptr<TTextClient> Connect() { return std::make_unique<TTextClient>(FRun->UpdatePort, e2e::kWaitMs); }
  // The challenge code of a new connection.
  static std::string Challenge(TTextClient& C) {
    // Must be the first read on a connection, as it takes exactly one frame. A missing frame fails
    // the expectation but still returns an empty code, because ASSERT cannot be used in a function
    // that returns a value.
    auto f = C.Next();
    EXPECT_TRUE(f && f->Cmd == "ChallengeKey") << (f ? f->Cmd : "nothing");
    return f ? AsText(f->Heads, "Code") : std::string();
  }
  // The server compares the digest with its letter case: the test below sends the same proof in
  // lower case and is refused.
  static std::string Proof(const std::string& Code) { return StringMd5(AesEncrytString(Code, e2e::kUpdateProofText)); }
  // Connected and proven; the answer ("BeginWork" or "BusyWait").
  std::unique_ptr<TTextClient> Proven(std::string& Answer) {
    auto c = Connect();
    c->Send("ChanllengeRevert", {{"Code", Proof(Challenge(*c))}});
    auto f = c->Next();
    // Without a frame the answer is empty, so a caller's comparison with BeginWork or BusyWait
    // fails.
    Answer = f ? f->Cmd : "";
    return c;
  }
  // The place is held only while the returned client stays open, so callers must keep the pointer
  // for as long as they need it.
  std::unique_ptr<TTextClient> Admitted() {
    std::string answer;
    auto c = Proven(answer);
    EXPECT_EQ(answer, "BeginWork");
    return c;
  }
  // Takes the next frame as the answer, so no earlier frame may be left unread on the connection.
  static std::optional<testenv::TTextFrame> Load(TTextClient& C, const TJson& Heads) {
    C.Send("FileLoad", Heads);
    return C.Next();
  }

  // Declared before FKelvra and so destroyed after it: the folder outlives the process that runs
  // in it.
  std::unique_ptr<e2e::TRunFolder> FRun;
  std::unique_ptr<e2e::TKelvraProcess> FKelvra;
  std::string FFolder;
};

TEST_F(UpdateE2eTest, ChallengeFirstThenAValidProofIsAdmittedAndHeartbeatsAnswered) {
  auto c = Connect();
  const std::string code = Challenge(*c);
  EXPECT_EQ(code.size(), 38u);
  EXPECT_EQ(code.front(), '{');
  c->Send("ChanllengeRevert", {{"Code", Proof(code)}});
  auto begin = c->Next();
  ASSERT_TRUE(begin);
  EXPECT_EQ(begin->Cmd, "BeginWork");
  c->Send("HEAT", EmptySuperObject());
  auto heat = c->Next();
  ASSERT_TRUE(heat);
  EXPECT_EQ(heat->Cmd, "HEATRSP");
  // Unknown commands are ignored once proven.
  c->Send("Whatever", EmptySuperObject());
  EXPECT_TRUE(c->Quiet());
}

TEST_F(UpdateE2eTest, WrongProofEarlyCommandsAndBodiesClose) {
  // The file exists, so the "download first" case is refused for coming before the proof, not for
  // a missing file.
  WriteBytes(FFolder + "/a.bin", "abc");
  struct Case {
    const char* What;
    bool ProveFirst;
    std::string Cmd;
    bool WrongCode;
    std::string Body;
  };
  for (const Case& k : std::vector<Case>{
           {"wrong proof", false, "ChanllengeRevert", true, ""},
           {"lower-case proof", false, "ChanllengeRevert", false, ""},
           {"heartbeat first", false, "HEAT", false, ""},
           {"download first", false, "FileLoad", false, ""},
           {"proof with a body", false, "ChanllengeRevert", false, "x"},
           {"body after the proof", true, "HEAT", false, "x"},
       }) {
    SCOPED_TRACE(k.What);
    auto c = Connect();
    const std::string code = Challenge(*c);
    if (k.ProveFirst) {
      c->Send("ChanllengeRevert", {{"Code", Proof(code)}});
      // Reads the answer to the proof, so that it is not found among the pending bytes at the end.
      ASSERT_TRUE(c->Next());
    }
    // The wrong proof is a well-formed digest of another code, so only its value can be the reason
    // for the refusal.
    std::string proof = k.WrongCode ? Proof(code + "x") : Proof(code);
    if (std::string(k.What) == "lower-case proof")
      for (char& ch : proof) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Every case sends a proof and a file name whatever its command, so the early HEAT and
    // FileLoad are refused even with a correct code in their heads.
    c->Send(k.Cmd, {{"Code", proof}, {"FileName", "a.bin"}}, k.Body);
    EXPECT_TRUE(c->WaitEof());
    // The refusal is silent: no answer frame comes before the close.
    EXPECT_EQ(c->Pending(), "");
  }
}

TEST_F(UpdateE2eTest, RangesDigestsAndSessions) {
  const std::string content = Pattern(1000, 3);
  WriteBytes(FFolder + "/pkg/app.bin", content);
  const std::string md5 = StringMd5(content);
  auto c = Admitted();
  struct Case {
    TJson Heads;
    int Code;
    std::string Body;
  };
  std::string lower = md5;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Bytes 0 means up to the end, so offset 100 of 1000 gives 900 bytes. A range past the end is
  // cut: offset 990 with 100 bytes gives 10. An offset equal to the size is valid and empty. A
  // matching CttMd5 gives 304 without a body, but in lower case it does not match and the 500
  // bytes from offset 500 are sent.
  for (const Case& k : std::vector<Case>{
           {{{"FileName", "pkg/app.bin"}}, 200, content},
           {{{"FileName", "pkg/app.bin"}, {"Offset", 100}, {"Bytes", 0}}, 200, content.substr(100)},
           {{{"FileName", "pkg/app.bin"}, {"Offset", 10}, {"Bytes", 20}}, 200, content.substr(10, 20)},
           {{{"FileName", "pkg/app.bin"}, {"Offset", 990}, {"Bytes", 100}}, 200, content.substr(990)},
           {{{"FileName", "pkg/app.bin"}, {"Offset", 1000}}, 200, ""},
           {{{"FileName", "pkg/app.bin"}, {"CttMd5", md5}}, 304, ""},
           {{{"FileName", "pkg/app.bin"}, {"CttMd5", lower}, {"Offset", 500}}, 200, content.substr(500)},
           {{{"FileName", "pkg/app.bin"}, {"CttMd5", ""}, {"Bytes", 1}}, 200, content.substr(0, 1)},
       }) {
    SCOPED_TRACE(JsonToText(k.Heads));
    TJson heads = k.Heads;
    // The session value is the caller's own, and a nested object must come back with the same
    // text.
    heads["Request-Session"] = TJson{{"n", 42}, {"who", "me"}};
    auto f = Load(*c, heads);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Cmd, "FileLoadRsp");
    EXPECT_EQ(AsInteger(f->Heads, "RspCode"), k.Code);
    EXPECT_EQ(AsText(f->Heads, "FileName"), "pkg/app.bin");
    EXPECT_EQ(JsonToText(f->Heads["Request-Session"]), R"({"n":42,"who":"me"})");
    EXPECT_EQ(f->Body, k.Body);
  }
}

// Only regular files inside data/clientupdate (links followed); bad ranges are refused and the
// connection goes on.
TEST_F(UpdateE2eTest, PathsOutsideTheFolderAndBadRanges) {
  WriteBytes(FFolder + "/inside.bin", "inside");
  // This file really exists beside the served folder, so the 404 for "../secret.bin" and for
  // out-link comes from the path check.
  WriteBytes(FRun->Dir + "/data/secret.bin", "secret");
  fs::create_directories(FFolder + "/folder");
  fs::create_symlink("../secret.bin", FFolder + "/out-link");
  fs::create_symlink("inside.bin", FFolder + "/in-link");
  auto c = Admitted();
  // "./inside.bin" and "folder/../inside.bin" lead to a served file and are still refused, so a
  // name has to be given in its plain form.
  for (const char* name : {"../config.ini", "../secret.bin", "/etc/hostname", "", "folder", "missing.bin", "out-link",
                           "./inside.bin", "folder/../inside.bin", "inside.bin/"}) {
    auto f = Load(*c, {{"FileName", name}});
    ASSERT_TRUE(f) << name;
    EXPECT_EQ(AsInteger(f->Heads, "RspCode"), 404) << name;
    EXPECT_EQ(f->Body, "") << name;
  }
  auto linked = Load(*c, {{"FileName", "in-link"}});
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->Body, "inside");
  // inside.bin has 6 bytes, so offset 7 lies past its end, while an offset equal to the size is
  // accepted, as the range test shows.
  for (const TJson& range : {TJson{{"Offset", -1}}, TJson{{"Bytes", -5}}, TJson{{"Offset", 7}}, TJson{{"Offset", 1}, {"Bytes", -1}}}) {
    TJson heads = range;
    heads["FileName"] = "inside.bin";
    auto f = Load(*c, heads);
    ASSERT_TRUE(f) << JsonToText(range);
    EXPECT_EQ(AsInteger(f->Heads, "RspCode"), 505) << JsonToText(range);
    EXPECT_EQ(f->Body, "");
  }
  c->Send("HEAT", EmptySuperObject());
  auto heat = c->Next();
  ASSERT_TRUE(heat);
  EXPECT_EQ(heat->Cmd, "HEATRSP");
}

// The bytes sent are those of the file that was opened, even when it is replaced meanwhile;
// the next download gets the new one.
TEST_F(UpdateE2eTest, FileReplacedDuringADownload) {
  const std::string before = Pattern(32 * 1024 * 1024, 4);
  const std::string after = Pattern(1024 * 1024 + 3, 5);
  WriteBytes(FFolder + "/big.bin", before);
  auto c = Admitted();
  c->Send("FileLoad", {{"FileName", "big.bin"}});
  const std::string command = c->NextLine(e2e::kWaitMs).value_or("");
  ASSERT_EQ(command, "FileLoadRsp " + std::to_string(before.size()));
  ASSERT_TRUE(c->NextLine(e2e::kWaitMs));  // heads
  // The new content is written under another name and then renamed over the old one. Writing
  // straight to big.bin would truncate the very file the server has open, whereas a rename leaves
  // the opened one intact.
  WriteBytes(FFolder + "/big.bin.new", after);
  fs::rename(FFolder + "/big.bin.new", FFolder + "/big.bin");
  // Compared inside EXPECT_TRUE so that a failure does not print 32 MiB of bytes.
  EXPECT_TRUE(c->ReadBytes(before.size(), e2e::kWaitMs) == before);
  auto again = Load(*c, {{"FileName", "big.bin"}});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Body == after);
}

// At most 50 clients work at once; the others wait and are admitted one by one as places free.
// A waiting client that leaves is never admitted, and a second proof counts nothing.
TEST_F(UpdateE2eTest, AdmissionOfAtMostFiftyClients) {
  std::vector<std::unique_ptr<TTextClient>> working;
  for (int i = 0; i < kMaxWorking; ++i) working.push_back(Admitted());
  // A second proof on an admitted connection is ignored.
  working[0]->Send("ChanllengeRevert", {{"Code", "anything"}});
  EXPECT_TRUE(working[0]->Quiet());

  std::string answer;
  // The leaver queues ahead of the waiter, so if the server kept it after its close, the next free
  // place would go to it and the waiter would hear nothing.
  auto leaver = Proven(answer);
  EXPECT_EQ(answer, "BusyWait");
  auto waiter = Proven(answer);
  EXPECT_EQ(answer, "BusyWait");
  leaver->Close();
  EXPECT_TRUE(waiter->Quiet(1500));  // no place yet

  // Closing one of the 50 leaves 49 working, and the waiter's admission fills the last place
  // again.
  working.back()->Close();
  working.pop_back();
  auto begin = waiter->Next();
  ASSERT_TRUE(begin);
  EXPECT_EQ(begin->Cmd, "BeginWork");

  // Full again: the next one waits.
  auto late = Proven(answer);
  EXPECT_EQ(answer, "BusyWait");
  EXPECT_TRUE(late->Quiet(1500));
}

TEST_F(UpdateE2eTest, SilentConnectionIsClosedBeforeItsProof) {
  auto c = Connect();
  // The challenge is read but never answered, so the connection stays unproven until the server
  // closes it.
  Challenge(*c);
  EXPECT_TRUE(c->Quiet(1000));
  EXPECT_TRUE(c->WaitEof(30000));
}

}  // namespace
