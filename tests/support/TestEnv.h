// Shared helpers of the test programs.
#pragma once
#include <string>

namespace testenv {

// A TCP port on 127.0.0.1 that was free a moment ago, below the kernel's ephemeral range so no
// test's outgoing connection takes it before the server binds it.
int PickFreePort();
// A loopback port free for both TCP and UDP at the time of the call (the relay server takes both).
int PickFreeTcpUdpPort();

// Puts the built file `from` at `to` as a hard link (a run folder holds the program and libraries
// without a copy of their tens of megabytes each), or as a copy where a link cannot be made.
void LinkOrCopyFile(const std::string& from, const std::string& to);

// A blocking TCP connection to 127.0.0.1:Port, or -1.
int ConnectLoopback(int Port);

// A fresh empty folder under the build tree, unique to this process and name.
std::string MakeTempDir(const std::string& name);

}  // namespace testenv
