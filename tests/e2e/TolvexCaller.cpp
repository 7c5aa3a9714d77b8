// A process of the library for end-to-end tests: loads <dir>/libTolvex.so (so its data folder,
// config.ini and db.ini are those of <dir>) and calls it as the servers would.
//
//   tolvex_caller <dir> ids <type> <threads> <calls>   GetGlobalID from each thread; prints each id
//   tolvex_caller <dir> store <first> <count> <pause ms> <users> <then>
//       OfflineMessageStore of messages "m<first>".."m<first+count-1>" for the comma-separated
//       users, printing "stored <i>" after each; then "drain" waits until the spool folder is
//       empty and exits, "hold" prints "held" and waits to be killed
//   tolvex_caller <dir> drain                          loads the library and waits for an empty spool
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "library/TolvexApi.h"

namespace {

constexpr int kDrainSeconds = 120;

int Usage() {
  std::fprintf(stderr, "usage: tolvex_caller <dir> ids|store|drain ...\n");
  return 2;
}

bool SpoolEmpty(const std::string& dir) {
  DIR* d = ::opendir((dir + "/data/OfflineSpool").c_str());
  if (!d) return true;
  bool empty = true;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() > 4 && name[0] != '.' && name.compare(name.size() - 4, 4, ".msg") == 0) empty = false;
  }
  ::closedir(d);
  return empty;
}

int Drain(const std::string& dir) {
  for (int i = 0; i < kDrainSeconds * 10; ++i) {
    if (SpoolEmpty(dir)) {
      std::printf("drained\n");
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("not drained\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string dir = argv[1];
  const std::string mode = argv[2];
  void* lib = ::dlopen((dir + "/libTolvex.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "dlopen: %s\n", ::dlerror());
    return 1;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  if (mode == "ids" && argc == 6) {
    auto getId = reinterpret_cast<TGetGlobalID>(::dlsym(lib, "GetGlobalID"));
    const int type = std::atoi(argv[3]), threads = std::atoi(argv[4]), calls = std::atoi(argv[5]);
    std::vector<std::vector<int32_t>> got(static_cast<size_t>(threads));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        for (int i = 0; i < calls; ++i) got[static_cast<size_t>(t)].push_back(getId(type));
      });
    for (auto& w : workers) w.join();
    for (const auto& part : got)
      for (int32_t id : part) std::printf("%d\n", id);
    return 0;
  }
  if (mode == "store" && argc == 8) {
    auto store = reinterpret_cast<TOfflineMessageStore>(::dlsym(lib, "OfflineMessageStore"));
    const int first = std::atoi(argv[3]), count = std::atoi(argv[4]), pauseMs = std::atoi(argv[5]);
    std::string users;
    for (const char* p = argv[6]; *p;) {
      const char* end = std::strchr(p, ',');
      std::string user = end ? std::string(p, end) : std::string(p);
      users += (users.empty() ? "\"" : ",\"") + user + "\"";
      p = end ? end + 1 : p + user.size();
    }
    for (int i = first; i < first + count; ++i) {
      const std::string record = "{\"sender\":\"1\",\"userid\":[" + users + "],\"msgid\":\"m" + std::to_string(i) +
                                 "\",\"content\":\"message " + std::to_string(i) +
                                 "\",\"createtime\":45000.5,\"orderid\":" + std::to_string(i) + "}";
      store(record.c_str(), TolvexCallKey::OfflineMessageStore);
      std::printf("stored %d\n", i);
      if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    if (std::strcmp(argv[7], "hold") == 0) {
      std::printf("held\n");
      for (;;) ::pause();
    }
    return Drain(dir);
  }
  if (mode == "drain" && argc == 3) return Drain(dir);
  return Usage();
}
