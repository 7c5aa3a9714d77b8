// Configuration reader: write-back of defaults per type, enciphered values, keys.ini.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "runtime/base/DeploymentKeys.h"
#include "runtime/base/PubConfiger.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SettingCache.h"
#include "tests/support/TestEnv.h"

namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testenv::MakeTempDir("config");
    file = dir + "/etc/sub/config.ini";
    cfg.SetConfigFile(file);
    SetKeysFile(dir + "/keys.ini");
  }
  void TearDown() override { SetKeysFile(""); }
  void WriteIni(const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  std::string Ini() { return ReadFileBytes(file).value_or("<none>"); }

  std::string dir, file;
  TPubConfiger cfg;
};

TEST_F(ConfigTest, MissingFileIsCreatedWithItsFoldersAndDefaults) {
  EXPECT_EQ(cfg.GetString("Router", "ip", "127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(cfg.GetInteger("Router", "port", 9000), 9000);
  EXPECT_EQ(cfg.GetBoolean("Router", "open", true), true);
  EXPECT_EQ(cfg.GetFloat("Router", "rate", 0.25), 0.25);
  const std::string first = "[Router]\nip=127.0.0.1\nport=9000\nopen=1\nrate=0.25\n";
  EXPECT_EQ(Ini(), first);
  // A second run reads the same values and leaves the file as it is.
  TPubConfiger again(file);
  EXPECT_EQ(again.GetString("router", "IP", "other"), "127.0.0.1");
  EXPECT_EQ(again.GetInteger("ROUTER", "Port", 1), 9000);
  EXPECT_EQ(again.GetBoolean("Router", "open", false), true);
  EXPECT_EQ(Ini(), first);
}

TEST_F(ConfigTest, WriteBackPerType) {
  struct Case {
    std::string stored;  // value in the file, "<missing>" for no key
    std::function<std::string(TPubConfiger&)> get;
    std::string result;
    std::string after;  // value in the file afterwards
  } cases[] = {
      // Integers: an unreadable text stays; hex with 0x is read.
      {"<missing>", [](TPubConfiger& c) { return std::to_string(c.GetInteger("S", "k", 7)); }, "7", "7"},
      {"", [](TPubConfiger& c) { return std::to_string(c.GetInteger("S", "k", 7)); }, "7", ""},
      {"abc", [](TPubConfiger& c) { return std::to_string(c.GetInteger("S", "k", 7)); }, "7", "abc"},
      {"0x1F", [](TPubConfiger& c) { return std::to_string(c.GetInteger("S", "k", 7)); }, "31", "0x1F"},
      {"-12", [](TPubConfiger& c) { return std::to_string(c.GetInteger("S", "k", 7)); }, "-12", "-12"},
      {"99999999999", [](TPubConfiger& c) { return std::to_string(c.GetInteger("S", "k", 7)); }, "7", "99999999999"},
      // Texts: missing or empty get the default back.
      {"<missing>", [](TPubConfiger& c) { return c.GetString("S", "k", "def"); }, "def", "def"},
      {"", [](TPubConfiger& c) { return c.GetString("S", "k", "def"); }, "def", "def"},
      {"val", [](TPubConfiger& c) { return c.GetString("S", "k", "def"); }, "val", "val"},
      // Booleans: a word is replaced by the default.
      {"word", [](TPubConfiger& c) { return std::to_string(c.GetBoolean("S", "k", true)); }, "1", "1"},
      {"0", [](TPubConfiger& c) { return std::to_string(c.GetBoolean("S", "k", true)); }, "0", "0"},
      {"5", [](TPubConfiger& c) { return std::to_string(c.GetBoolean("S", "k", false)); }, "1", "5"},
      {"0x0", [](TPubConfiger& c) { return std::to_string(c.GetBoolean("S", "k", false)); }, "0", "0"},
      // Floats: unreadable replaced, readable kept.
      {"x1", [](TPubConfiger& c) { return std::to_string(c.GetFloat("S", "k", 1.5)); }, "1.500000", "1.5"},
      {"2.25", [](TPubConfiger& c) { return std::to_string(c.GetFloat("S", "k", 1.5)); }, "2.250000", "2.25"},
      // Date-times.
      {"2026-12-15 08:30:05",
       [](TPubConfiger& c) { return DateTimeToText(c.GetDateTime("S", "k", 0)); }, "2026-12-15 08:30:05",
       "2026-12-15 08:30:05"},
      {"yesterday", [](TPubConfiger& c) { return DateTimeToText(c.GetDateTime("S", "k", 0)); },
       "1899-12-30 00:00:00", "1899-12-30 00:00:00"},
  };
  for (const auto& c : cases) {
    WriteIni(c.stored == "<missing>" ? "[S]\nother=1\n" : "[S]\nother=1\nk=" + c.stored + "\n");
    EXPECT_EQ(c.get(cfg), c.result) << "stored: " << c.stored;
    EXPECT_EQ(Ini(), "[S]\nother=1\nk=" + c.after + "\n") << "stored: " << c.stored;
  }
}

TEST_F(ConfigTest, SetKeepsOtherLinesAndAddsSectionsAndKeys) {
  WriteIni("; operator notes\r\n[A]\r\nx = 1\r\n# comment\r\n\r\n[B]\r\ny=2\r\n");
  cfg.SetInteger("a", "X", 5);
  cfg.SetString("A", "new", "  10.0.0.1  ");
  cfg.SetString("C", "z", "v");
  cfg.SetDateTime("B", "when", 46006.5);
  EXPECT_EQ(Ini(),
            "; operator notes\r\n[A]\r\nx=5\r\n# comment\r\nnew=10.0.0.1\r\n\r\n[B]\r\ny=2\r\n"
            "when=2025-12-15 12:00:00\r\n\r\n[C]\r\nz=v\r\n");
  EXPECT_EQ(cfg.GetDateTime("B", "when", 0), 46006.5);
  // A value stays on one line.
  cfg.SetString("C", "z", "a\nb");
  EXPECT_EQ(cfg.GetString("C", "z", ""), "a b");
}

TEST_F(ConfigTest, EncipheredValuesRoundTripAsOneBase64Line) {
  std::string longText(200, 'p');
  cfg.SetString("Database", "password", "  s3cret  ", true, "dbkey");
  cfg.SetString("Database", "long", longText, true, "dbkey");
  std::string ini = Ini();
  EXPECT_EQ(ini.find("s3cret"), std::string::npos);
  EXPECT_EQ(std::count(ini.begin(), ini.end(), '\n'), 3);  // header and two keys
  EXPECT_EQ(cfg.GetString("Database", "password", "", true, "dbkey"), "s3cret");
  EXPECT_EQ(cfg.GetString("Database", "long", "", true, "dbkey"), longText);
  // A missing enciphered key gets the default written back enciphered.
  EXPECT_EQ(cfg.GetString("Database", "other", "dflt", true, "dbkey"), "dflt");
  EXPECT_EQ(cfg.GetString("Database", "other", "", true, "dbkey"), "dflt");
  // Values that cannot be deciphered fail the call.
  WriteIni("[D]\nhex=" + Base64Encode("ZZ", false) + "\nb64=!!\nkey=" +
           Base64Encode(AesEncrytString("x", "k1"), false) + "\n");
  try {
    cfg.GetString("D", "hex", "", true, "k");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Error: not a Hex String");
  }
  EXPECT_THROW(cfg.GetString("D", "b64", "", true, "k"), std::invalid_argument);
}

TEST_F(ConfigTest, AValueEncipheredWithAnotherKeyFailsTheCall) {
  // A fixed IV makes the outcome fixed: the wrong key leaves padding that does not check out.
  std::ofstream(dir + "/keys.ini") << "[Keys]\r\nPasswordCipherIV=000102030405060708090A0B0C0D0E0F\r\n";
  WriteIni("[D]\nkey=" + Base64Encode(AesEncrytString("x", "k1"), false) + "\n");
  EXPECT_EQ(cfg.GetString("D", "key", "", true, "k1"), "x");
  EXPECT_THROW(cfg.GetString("D", "key", "", true, "other-key"), std::runtime_error);
}

TEST_F(ConfigTest, OtherFileNeverTouchesConfigIni) {
  EXPECT_EQ(cfg.GetConfigFile(), file);
  EXPECT_EQ(TPubConfiger().GetConfigFile(), ExeDir() + "config.ini");
  std::string communication = dir + "/communication.ini";
  TPubConfiger other(communication);
  other.GetString("Tel", "account", "a");
  EXPECT_TRUE(std::filesystem::exists(communication));
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(ConfigTest, UncreatableFileFails) {
  WriteIni("");
  TPubConfiger bad(file + "/below-a-file/config.ini");
  EXPECT_THROW(bad.GetInteger("S", "k", 1), std::system_error);
  EXPECT_THROW(bad.SetInteger("S", "k", 1), std::system_error);
}

TEST_F(ConfigTest, ConcurrentWriteBacksAreNotLost) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([this, t] {
      TPubConfiger c(file);
      for (int i = 0; i < 20; ++i) c.GetInteger("S", "k" + std::to_string(t * 100 + i), i);
    });
  for (auto& th : threads) th.join();
  TPubConfiger c(file);
  for (int t = 0; t < 8; ++t)
    for (int i = 0; i < 20; ++i) EXPECT_EQ(c.GetInteger("S", "k" + std::to_string(t * 100 + i), -1), i);
}

TEST_F(ConfigTest, KeysAreGeneratedOnceStableAndPrivate) {
  std::string keys = dir + "/keys.ini";
  std::string a = SysKey("RouterKey", 24);
  EXPECT_EQ(a.size(), 24u);
  EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)); }));
  std::string iv = SysKey("PasswordCipherIV", 32, TKeyChars::Hex);
  EXPECT_EQ(iv.size(), 32u);
  EXPECT_NE(SysKey("Other", 24), a);
  struct stat st {};
  ASSERT_EQ(::stat(keys.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // "Restart": a fresh read gives the same keys; a key the operator set is kept as it is.
  std::string before = ReadFileBytes(keys).value();
  EXPECT_EQ(SysKey("RouterKey", 24), a);
  EXPECT_EQ(ReadFileBytes(keys).value(), before);
  TPubConfiger(keys).SetString("Keys", "Given", "operator-value");
  EXPECT_EQ(SysKey("Given", 8), "operator-value");
  // Many threads asking for one missing key agree on one value.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back([&seen, t] { seen[t] = SysKey("Shared", 16); });
  for (auto& th : threads) th.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_THROW(SysKey("Zero", 0), std::invalid_argument);
}

// The deployment keys that peers and plug-ins share: generated in the form the system gives them.
TEST_F(ConfigTest, DeploymentKeysAreGeneratedInTheirForms) {
  const std::string g = "[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}";
  struct Case {
    std::string name;
    std::string value;
    std::string form;
  };
  const Case cases[] = {
      {"RelayProofText", keys::RelayProofText(), g + g},
      {"UpdateProofText", keys::UpdateProofText(), g + g + g + g},
      {"ManagerPasswordKey", keys::ManagerPasswordKey(), "[0-9A-F]{32}" + g},
      {"TelephonyKey", keys::TelephonyKey(), "\\{" + g + "\\}"},
      {"MailPluginCheckCode", keys::MailPluginCheckCode(), "[0-9]{5}"},
  };
  const std::string file = ReadFileBytes(dir + "/keys.ini").value();
  for (const Case& c : cases) {
    EXPECT_TRUE(std::regex_match(c.value, std::regex(c.form))) << c.name << " = " << c.value;
    EXPECT_NE(file.find(c.name + "=" + c.value), std::string::npos) << c.name;
  }
  // Two GUID-form keys share no fixed digits (every hex digit is drawn).
  EXPECT_NE(keys::TelephonyKey().substr(0, 16), SysKey("OtherTelephony", 38, TKeyChars::BracedGuid).substr(0, 16));
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/keys.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A key the operator (or a test) wrote is used as written, whatever its form.
  TPubConfiger(dir + "/keys.ini").SetString("Keys", "MailPluginCheckCode", "abc");
  EXPECT_EQ(keys::MailPluginCheckCode(), "abc");
}

// Keys come from memory once keys.ini has settled, yet an edit of the file is seen within the
// check period, and reading a key leaves the file untouched (no change time, so nothing else
// re-reads it either).
TEST_F(ConfigTest, CachedKeysFollowEditsAndReadsLeaveTheFileAlone) {
  const std::string keys = dir + "/keys.ini";
  const auto write = [&](const char* text) {
    std::ofstream(keys, std::ios::trunc) << text;  // in place: the same inode
  };
  write("[Keys]\nCached=first\n");
  ::chmod(keys.c_str(), 0600);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the window of coarse file times
  EXPECT_EQ(SysKey("Cached", 8), "first");
  struct stat before {}, after {};
  ASSERT_EQ(::stat(keys.c_str(), &before), 0);
  EXPECT_EQ(SysKey("Cached", 8), "first");
  ASSERT_EQ(::stat(keys.c_str(), &after), 0);
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  write("[Keys]\nCached=other\n");  // same length, from outside the process
  const auto edited = std::chrono::steady_clock::now();
  std::string seen;
  while ((seen = SysKey("Cached", 8)) != "other" && std::chrono::steady_clock::now() - edited < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(seen, "other");
  // The period plus what a loaded machine may take to wake this thread.
  EXPECT_LT(std::chrono::steady_clock::now() - edited, kKeysCheckPeriod + std::chrono::milliseconds(500));
  // The process's own write-back is seen at once.
  TPubConfiger(keys).SetString("Keys", "Cached", "mine");
  EXPECT_EQ(SysKey("Cached", 8), "mine");
}

// With a check period the file is looked at once a period: reads in between come from memory
// even after an outside edit, which the first read past the period (or after any write-back of the
// process, or under another path) sees.
TEST_F(ConfigTest, StampedValuesLookAtTheirFileOncePerPeriod) {
  const std::string path = dir + "/values.ini";
  const auto write = [&](const char* text) { std::ofstream(path, std::ios::trunc) << text; };
  write("one");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the window of coarse file times
  int reads = 0;
  const auto get = [&](TStampedValues<std::string>& Cache, const std::string& Path) {
    return Cache.Get(Path, "k", [&] {
      ++reads;
      return ReadFileBytes(Path).value_or("");
    });
  };

  TStampedValues<std::string> slow(std::chrono::hours(1));
  EXPECT_EQ(get(slow, path), "one");
  EXPECT_EQ(get(slow, path), "one");  // looked at, unchanged: marks the period's start
  EXPECT_EQ(reads, 1);
  write("two");  // same length: only the times tell
  EXPECT_EQ(get(slow, path), "one");
  EXPECT_EQ(reads, 1);
  NoteSettingFileWritten();
  EXPECT_EQ(get(slow, path), "two");
  EXPECT_EQ(reads, 2);
  std::filesystem::copy_file(path, dir + "/other.ini");
  write("six");
  EXPECT_EQ(get(slow, dir + "/other.ini"), "two");
  EXPECT_EQ(reads, 3);

  // Without a period every read looks.
  write("one");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  TStampedValues<std::string> every;
  EXPECT_EQ(get(every, path), "one");
  EXPECT_EQ(get(every, path), "one");
  write("two");
  EXPECT_EQ(get(every, path), "two");
}

TEST_F(ConfigTest, PrivateFilesAreCreated0600) {
  TPubConfiger db(dir + "/db.ini");
  db.SetPrivateFile(true);
  db.GetString("Database", "host", "127.0.0.1");
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/db.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
