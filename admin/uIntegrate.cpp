#include "admin/uIntegrate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>

#include "admin/ProvideDataCeneter.h"
#include "common/PortalEntries.h"
#include "runtime/base/DataFileLock.h"
#include "runtime/base/LogText.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SuperObjectEx.h"
#include "runtime/base/SysLog.h"
#include "runtime/base/ZipStream.h"
#include "runtime/db/DbRetry.h"
#include "runtime/db/MySqlConPool_FireDAC.h"

namespace admin {
namespace {

// A change of an entry that is not there.
class ENoEntry : public std::runtime_error {
 public:
  ENoEntry() : std::runtime_error("no such entry") {}
};

// A picture inflated into a temporary file of the pictures folder, removed unless placed.
class TPictureUpload {
 public:
  TPictureUpload() = default;
  TPictureUpload(const TPictureUpload&) = delete;
  TPictureUpload& operator=(const TPictureUpload&) = delete;
  ~TPictureUpload() {
    if (!FTemp.empty()) ::unlink(FTemp.c_str());
  }

  // The error's text, or nothing when the whole picture is on disk.
  std::optional<std::string> Inflate(std::string_view Stream) {
    std::string name = portal::PicturesDir() + ".upload-XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return std::string("cannot create the picture: ") + std::strerror(errno);
    FTemp = name;
    std::string error;
    bool ok = ::fchmod(fd, 0644) == 0;
    if (ok && !ZInflateToFd(Stream, fd, GetMaxInflateSize(), &error)) ok = false;
    if (ok && ::fsync(fd) != 0) ok = false, error = std::strerror(errno);
    if (::close(fd) != 0 && ok) ok = false, error = std::strerror(errno);
    if (!ok) return "the picture is not stored: " + (error.empty() ? std::string("write error") : error);
    return std::nullopt;
  }
  // Renames the picture over Path (the same folder, so the old one is replaced whole). Throws.
  void Place(const std::string& Path) {
    if (::rename(FTemp.c_str(), Path.c_str()) != 0)
      throw std::runtime_error(std::string("cannot place the picture: ") + std::strerror(errno));
    FTemp.clear();
  }

 private:
  std::string FTemp;
};

bool IsOwnPicture(std::string_view Name) { return portal::IsPictureName(Name) && Name != portal::kDefaultPicture; }

std::string PathOrThrow(std::string_view Name) {
  std::optional<std::string> path = portal::PicturePath(Name);
  if (!path) throw std::runtime_error("refused picture name");
  return *path;
}

// The entry's picture, read under a row lock of the running transaction.
std::string LockedPicture(TDbQuery& Q, const std::string& Guid) {
  Q.SetSQL("select picname from integrate where guid = :guid for update");
  Q.ParamByName("guid").SetString(Guid);
  Q.Open();
  if (Q.Eof()) throw ENoEntry();
  return Q.Fields(0).AsString();
}

// Held while a picture file is placed or dropped: another back office sharing the folder may
// decide about the same name at the same time.
class TPictureLock : public TDataFileLock {
 public:
  explicit TPictureLock(std::string_view Name) : TDataFileLock(portal::PicturesDir(), Name) {
    if (!Held()) throw std::runtime_error("cannot lock the picture " + std::string(Name));
  }
};

// Deletes a picture a row no longer references, unless another row still does.
void DropPictureIfUnused(TDbQuery& Q, const std::string& Name) {
  if (!IsOwnPicture(Name)) return;
  TPictureLock lock(Name);
  Q.SetSQL("select count(*) from integrate where picname = :p");
  Q.ParamByName("p").SetString(Name);
  Q.Open();
  if (Q.Fields(0).AsInt64() > 0) return;
  std::optional<std::string> path = portal::PicturePath(Name);
  struct stat st {};
  if (!path || ::lstat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (::unlink(path->c_str()) != 0)
    SysLog().LogByTime("TIntegrate: cannot delete the picture " + LogQuoted(Name) + ": " + std::strerror(errno));
}

void RollbackQuietly(TDbQuery& Q) {
  try {
    if (Q.InTransaction()) Q.Rollback();
  } catch (const std::exception&) {
    // The pool drops a connection that cannot roll back; nothing was committed.
  }
}

}  // namespace

std::string TIntegrate::SetIntegrageteInfo(const std::string& InteArg, std::string_view PicStream) {
  TJson answer = {{"result", std::string(kAnswerSuccess)}};
  auto fail = [&](std::string Why) {
    answer["result"] = std::move(Why);
    return JsonToText(answer);
  };
  std::optional<TJson> web = GetSuperObject(InteArg);
  if (!web || !web->is_object()) return fail(std::string(kAnswerFailure));
  const TJson& w = *web;
  const int64_t tag = AsInteger(w, "tag");
  if (tag != 1 && tag != 2 && tag != 3) return fail(std::string(kAnswerFailure));
  const std::string guid = tag == 1 ? GetGUIDStr() : AsText(w, "guid");
  const std::string picname = tag == 1 ? (PicStream.empty() ? std::string(portal::kDefaultPicture) : guid + ".bmp")
                                       : AsText(w, "picname");
  // An empty or blank name stands for no picture of the entry's own: stored as it is, no file work.
  const bool noPicture = TrimText(picname).empty();
  // A changed row keeps the name for later reads: one that no file can have is refused outright.
  if (tag == 2 && !noPicture && !portal::IsPictureName(picname)) return fail(std::string(kAnswerFailure));
  // A delete naming a file outside the pictures folder still deletes the row, and no file at all.
  const bool fileWork = tag != 3 || noPicture || portal::IsPictureName(picname);

  // The new picture is on disk before anything is written.
  const bool newPicture = tag != 3 && !noPicture && !PicStream.empty() && picname != portal::kDefaultPicture;
  TPictureUpload upload;
  std::string target;
  try {
    if (newPicture) {
      target = PathOrThrow(picname);
      if (std::optional<std::string> error = upload.Inflate(PicStream)) return fail(*error);
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  }

  TPooledQuery q;
  std::string previous;  // the picture the row referenced before
  bool placed = false;
  std::optional<TPictureLock> placing;  // from the rename to the commit
  try {
    // Tried again whole on a write conflict or a lost database node; the picture is placed once.
    // A new entry's guid is its own: finding it on a later try means an earlier one committed.
    RunDbRetried(DbConnectionPool().RetrySettings(), {.DuplicateKeyMeansDone = tag == 1}, [&](int, bool& CommitSent) {
      q = DbQryPool().Pop();
      q->StartTransaction();
      if (tag == 1) {
        q->SetSQL(
            "insert into integrate (guid, caption, url, picname, display, companyid, deptid, createtime, tag,"
            " messagestyleid, sortnumber) values (:guid, :caption, :url, :picname, :display, :eid, :deptid,"
            " :createtime, :tag, :messagestyleid, :sortnumber)");
        q->ParamByName("eid").SetInt64(AsInteger(w, "eid"));
        q->ParamByName("deptid").SetString(AsText(w, "deptid"));
        q->ParamByName("createtime").SetDateTime(TDbDateTime::Now());
        q->ParamByName("tag").SetInt64(AsInteger(w, "styleid"));
      } else {
        previous = LockedPicture(*q, guid);
        if (tag == 2)
          q->SetSQL(
              "update integrate set caption = :caption, url = :url, picname = :picname, display = :display,"
              " messagestyleid = :messagestyleid, sortnumber = :sortnumber where guid = :guid");
        else
          q->SetSQL("delete from integrate where guid = :guid");
      }
      q->ParamByName("guid").SetString(guid);
      if (tag != 3) {
        q->ParamByName("caption").SetString(AsText(w, "caption"));
        q->ParamByName("url").SetString(Base64Encode(AsText(w, "url")));
        q->ParamByName("picname").SetString(picname);
        q->ParamByName("display").SetInt64(AsInteger(w, "display"));
        q->ParamByName("messagestyleid").SetInt64(AsInteger(w, "messagestyleid"));
        q->ParamByName("sortnumber").SetInt64(AsInteger(w, "sortnumber"));
      }
      q->ExecSQL();
      if (newPicture && !placed) {
        placing.emplace(picname);
        upload.Place(target);
        placed = true;
      }
      CommitSent = true;
      q->Commit();
    });
    placing.reset();
  } catch (const ENoEntry&) {
    // Nothing to change or delete is no failure; a picture that came along stays unplaced.
    if (q) RollbackQuietly(*q);
    if (tag == 2) answer["guid"] = guid;
    return JsonToText(answer);
  } catch (const std::exception& e) {
    if (q) RollbackQuietly(*q);
    // A new entry's picture has a name of its own: nothing else can use it.
    if (placed && tag == 1) ::unlink(target.c_str());
    return fail(DbErrorAnswer("SetIntegrageteInfo", e));
  }

  // The row no longer references its old picture: a change that brought a new one, or a delete.
  try {
    if ((tag == 2 && newPicture && previous != picname) || (tag == 3 && fileWork)) DropPictureIfUnused(*q, previous);
  } catch (const std::exception& e) {
    SysLog().LogByTime(std::string("TIntegrate: the old picture stays: ") + e.what());
  }
  if (tag != 3) answer["guid"] = guid;
  return JsonToText(answer);
}

std::string TIntegrate::GetIntegragePic(const std::string& InteArg) { return portal::GetIntegragePicAsJsonStr(InteArg); }

std::string TIntegrate::GetIntegragePicFile(const std::string& InteArg) {
  std::optional<TJson> web = GetSuperObject(InteArg);
  if (!web || !web->is_object()) throw std::invalid_argument("GetIntegragePicFile: the argument is not a JSON object");
  return portal::ReadPicture(AsText(*web, "picname")).value_or(std::string());
}

}  // namespace admin
