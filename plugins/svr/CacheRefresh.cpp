// Stand-in for svr.dll: each CacheRefresh appends one line to CacheRefresh.log in the plug-in's
// own folder.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

std::string OwnFolder() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&OwnFolder), &info) == 0 || !info.dli_fname) return "./";
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void CacheRefresh() {
  const std::string file = OwnFolder() + "CacheRefresh.log";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  static constexpr char kLine[] = "CacheRefresh\n";
  (void)!::write(fd, kLine, sizeof kLine - 1);
  ::close(fd);
}
