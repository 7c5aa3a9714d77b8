// The winmail_plugin.dll stand-in loaded with dlopen from a folder of its own with its keys.ini,
// and the employee module loading it from the program's folder.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "admin/employee.h"
#include "common/WinMailPlugin.h"
#include "runtime/base/PubFun.h"
#include "tests/support/TestEnv.h"

namespace {

namespace fs = std::filesystem;

const fs::path kBuiltPlugin = fs::path(KELVRA_PROGRAM_PATH).parent_path() / kWinMailPluginFile;

std::string ReadText(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class WinMailPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = testenv::MakeTempDir("winmail");
    // A copy, not a link: the loader would take a second name of a loaded file for the first.
    fs::copy_file(kBuiltPlugin, FDir + "/" + std::string(kWinMailPluginFile));
    std::ofstream(FDir + "/keys.ini") << "\xEF\xBB\xBF[Other]\nMailPluginCheckCode=11111\n\n[keys]\n"
                                      << "  mailplugincheckcode = 48213 \r\n";
    FHandle = ::dlopen((FDir + "/" + std::string(kWinMailPluginFile)).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(FHandle, nullptr) << ::dlerror();
    FMailUser = reinterpret_cast<TMailUser>(::dlsym(FHandle, std::string(kMailUserEntry).c_str()));
    ASSERT_NE(FMailUser, nullptr);
  }
  void TearDown() override {
    if (FHandle) ::dlclose(FHandle);
  }
  std::string Log() const { return ReadText(FDir + "/MailUser.log"); }

  std::string FDir;
  void* FHandle = nullptr;
  TMailUser FMailUser = nullptr;
};

constexpr const char16_t* kXml =
    u"<?xml version=\"1.0\" encoding=\"UTF-8\"?><user><action>5</action><mailaddress>127.0.0.1:6080</mailaddress>"
    u"<realname>陈卡萝</realname><username>carol@k.test</username><password>Pa&amp;ss-1</password>"
    u"<newpassword>Pa&amp;ss-1</newpassword></user>";
constexpr const char* kMaskedXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><user><action>5</action><mailaddress>127.0.0.1:6080</mailaddress>"
    "<realname>陈卡萝</realname><username>carol@k.test</username><password>***</password>"
    "<newpassword>***</newpassword></user>";

TEST_F(WinMailPluginTest, AcceptsOnlyTheConfiguredCode) {
  struct Case {
    const char16_t* code;
    int32_t result;
  } cases[] = {{u"48213", 0}, {u"48214", -1}, {u"4821", -1}, {u"482130", -1}, {u"", -1}, {nullptr, -1}, {u"11111", -1}};
  for (const Case& k : cases) EXPECT_EQ(FMailUser(k.code, kXml), k.result);
  // Without its keys.ini the plug-in knows no code.
  fs::remove(FDir + "/keys.ini");
  EXPECT_EQ(FMailUser(u"48213", kXml), -1);
  std::ofstream(FDir + "/keys.ini") << "[Keys]\nMailPluginCheckCode=\n";
  EXPECT_EQ(FMailUser(u"", kXml), -1);

  const std::string log = Log();
  EXPECT_EQ(log, "accepted " + std::string(kMaskedXml) + "\n" + [] {
    std::string refused;
    for (int i = 0; i < 8; ++i) refused += "refused " + std::string(kMaskedXml) + "\n";
    return refused;
  }());
  struct stat st {};
  ASSERT_EQ(::stat((FDir + "/MailUser.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(WinMailPluginTest, LogLinesNeverShowAPassword) {
  struct Case {
    const char16_t* xml;
    const char* logged;
  } cases[] = {
      {u"<password>a</password><password>b</password>", "<password>***</password><password>***</password>"},
      // An element left open is masked to the end; a line break does not start a new line.
      {u"<user><newpassword>secret\r\nmore", "<user><newpassword>***"},
      {u"<password></password>x\n<p>", "<password>***</password>x <p>"},
      {nullptr, ""},
  };
  std::string expected;
  for (const Case& k : cases) {
    EXPECT_EQ(FMailUser(u"48213", k.xml), 0);
    expected += "accepted " + std::string(k.logged) + "\n";
  }
  EXPECT_EQ(Log(), expected);
}

// The employee module takes the plug-in from the program's folder and works without it.
TEST(EmployeeMailPlugin, LoadedWhenItLiesNextToTheProgram) {
  const std::string path = ExeDir() + std::string(kWinMailPluginFile);
  ASSERT_FALSE(fs::exists(path)) << "left over: " << path;
  {
    admin::TEmployee e;
    EXPECT_EQ(e.WinMailHandle(), 0u);
    EXPECT_FALSE(e.HasMailUser());
    EXPECT_EQ(e.MailServer(), "127.0.0.1:6080");
  }
  fs::copy_file(kBuiltPlugin, path);
  struct TRemove {
    std::string Path;
    ~TRemove() { fs::remove(Path); }
  } remove{path};
  admin::TEmployee e;
  EXPECT_NE(e.WinMailHandle(), 0u);
  EXPECT_TRUE(e.HasMailUser());
}

}  // namespace
