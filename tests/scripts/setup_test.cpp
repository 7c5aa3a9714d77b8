// scripts/setup.sh against stand-in package tools: its exit status is that of its work, whether or
// not the machine already has a policy-rc.d, and it leaves that file as it found it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/TestEnv.h"

namespace {

void WriteTool(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

// Runs setup.sh with every package reported missing and apt-get answering aptStatus; gives the
// script's exit status.
int RunSetup(const std::string& dir, const std::string& policy, int aptStatus) {
  std::string bin = dir + "/bin";
  std::filesystem::create_directories(bin);
  WriteTool(bin + "/dpkg-query", "exit 1");
  WriteTool(bin + "/apt-get", "exit " + std::to_string(aptStatus));
  WriteTool(bin + "/sudo", "exec \"$@\"");
  std::string cmd = "PATH='" + bin + "':\"$PATH\" KELVRA_POLICY_RC='" + policy + "' bash '" KELVRA_SOURCE_DIR
                    "/scripts/setup.sh' >/dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(SetupScript, ExitStatusIsThatOfTheInstall) {
  struct Case {
    const char* what;
    bool policyExists;
    int aptStatus;
    int expected;
  };
  const Case cases[] = {
      {"policy-rc.d already there, install works", true, 0, 0},
      {"no policy-rc.d, install works", false, 0, 0},
      {"policy-rc.d already there, install fails", true, 100, 100},
      {"no policy-rc.d, install fails", false, 100, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string dir = testenv::MakeTempDir("setup-script");
    std::string policy = dir + "/policy-rc.d";
    if (c.policyExists) std::ofstream(policy) << "#!/bin/sh\nexit 101\n# the machine's own\n";
    EXPECT_EQ(RunSetup(dir, policy, c.aptStatus), c.expected);
    // A file the machine had stays as it was; one the script made is gone again.
    EXPECT_EQ(std::filesystem::exists(policy), c.policyExists);
    if (c.policyExists) {
      EXPECT_NE(Read(policy).find("the machine's own"), std::string::npos);
    }
  }
}

}  // namespace
