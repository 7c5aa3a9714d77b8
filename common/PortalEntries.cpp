/*
 * Serves a company's rows of table integrate as JSON, and the picture files from their folder. A
 * picture name has to pass IsPictureName before PicturePath makes a path of it, and ReadPicture
 * opens only such a path. For the list, GetIntegragePicObj takes the company id from its JSON
 * argument and builds the array from one query; GetIntegragePicAsJsonStr renders that array as
 * text.
 */
#include "common/PortalEntries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "runtime/base/PubFun.h"
#include "runtime/db/MySqlConPool_FireDAC.h"

namespace portal {

std::string PicturesDir() {
  std::string dir = DataDir() + "webimg/";
  ForceDirectories(dir);
  return dir;
}

bool IsPictureName(std::string_view Name) {
  // The explicit length 3 makes the NUL part of the searched set; taken from the literal alone,
  // the view would end before it and hold just the two slashes.
  return !TrimText(Name).empty() && Name != "." && Name != ".." &&
         Name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<std::string> PicturePath(std::string_view Name) {
  if (!IsPictureName(Name)) return std::nullopt;
  return SafeJoinPath(PicturesDir(), Name);
}

std::optional<std::string> ReadPicture(std::string_view Name) {
  std::optional<std::string> path = PicturePath(Name);
  if (!path) return std::nullopt;
  // Opened once; what is checked is what is read.
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> bytes;
  struct stat st {};
  // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer, so this
  // test can turn it away.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxPictureBytes) {
    std::string data(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    // One read may return less than asked, hence the loop. It stops at the size fstat gave, so a
    // file that grows meanwhile cannot pass the limit.
    while (got < data.size()) {
      const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    data.resize(got);  // a file cut meanwhile gives what is left
    bytes = std::move(data);
  }
  ::close(fd);
  return bytes;
}

TJson GetIntegragePicObj(std::string_view InteArg) {
  std::optional<TJson> arg = GetSuperObject(InteArg);
  // Checked before a query is borrowed, so a bad argument takes none from the pool.
  if (!arg || !arg->is_object()) throw std::invalid_argument("GetIntegragePicObj: the argument is not a JSON object");
  auto q = DbQryPool().Pop();
  // guid last: equal entries keep one order, so the list's digest stays the same.
  q->SetSQL(
      "select guid, caption, url, picname, display, tag, sortnumber, messagestyleid from integrate"
      " where companyid = :eid order by tag, sortnumber, createtime, guid");
  q->ParamByName("eid").SetInt64(AsInteger(*arg, "eid"));
  TJson list = EmptySuperArray();
  for (q->Open(); !q->Eof(); q->Next()) {
    // Kept because it is used twice below: a stored "aHR0cA==" is listed as "http", and a text
    // that does not decode is listed as it stands.
    const std::string url = q->FieldByName("url").AsString();
    list.push_back({{"guid", q->FieldByName("guid").AsString()},
                    {"caption", q->FieldByName("caption").AsString()},
                    // A row written by hand may hold the address itself.
                    {"url", TryBase64Decode(url).value_or(url)},
                    {"picname", q->FieldByName("picname").AsString()},
                    {"display", q->FieldByName("display").AsInt64()},
                    {"tag", q->FieldByName("tag").AsInt64()},
                    {"sortnumber", q->FieldByName("sortnumber").AsInt64()},
                    {"messagestyleid", q->FieldByName("messagestyleid").AsInt64()}});
  }
  return list;
}

std::string GetIntegragePicAsJsonStr(std::string_view InteArg) { return JsonToText(GetIntegragePicObj(InteArg)); }

}  // namespace portal
