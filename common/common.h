// What the back-office modules and the library share below the facade: query rows as JSON, the
// whole-separator split, and the records they exchange or keep in memory.
#pragma once
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/SuperObjectEx.h"

class TDbQuery;

static_assert(std::endian::native == std::endian::little, "the records travel as little-endian bytes");

// Class methods only: no instances, no state; any thread.
class Tcommon {
 public:
  Tcommon() = delete;

  // One object per row from the query's current row to its end, appended to objtable; every
  // field a string member named as the database reports it, its text trimmed of blanks and
  // control bytes at both ends (NULL gives ""). obj ends as the last row's object (unchanged
  // when there was no row). Never rewinds or closes the query.
  static void getQryInfoToObj(TDbQuery& qry, TJson& objtable, TJson& obj);
  // Every row's fields written into the one object obj as untrimmed strings: later rows
  // overwrite earlier ones. Never rewinds or closes the query.
  static void getQryInfoToObjAttr(TDbQuery& qry, TJson& obj);
  // Splits at every occurrence of the whole separator (case-sensitive); pieces keep their blanks
  // except the last, which is trimmed. The empty text gives one empty item; an empty separator
  // gives the trimmed text as the one item.
  static std::vector<std::string> StringToStrings(std::string_view SepStr, std::string_view s);
};

#pragma pack(push, 1)
// A user id with its sort number and names; the roles module's id streams are runs of these.
struct TUserIDRec {
  int32_t id;
  int32_t sort;
  char um[101];  // user name
  char rm[101];  // the person's full name
  uint8_t fill[2];
};
struct TUserRec {
  int32_t id;
  char um[101];
  char rm[101];
  uint8_t fill[2];
};
struct TDepartmentRec {
  char deptid[256];
  char superid[256];
  char caption[256];
  int32_t sortnum;
};
#pragma pack(pop)
static_assert(sizeof(TUserIDRec) == 212);
static_assert(sizeof(TUserRec) == 208);
static_assert(sizeof(TDepartmentRec) == 772);

// One department while a path is built.
struct TNewDeptRec {
  std::string deptid;
  std::string superid;
  std::string caption;
  int32_t eid = 0;  // company id
};
using PNewDeptRet = TNewDeptRec*;

// An element of the department tree loaded when a department is deleted with its children.
struct TDpt {
  std::string bm;       // department id
  std::string superbm;  // its parent's id
  int32_t tag = 0;
};

using TUserIDArrType = std::vector<TUserIDRec>;
using TUserInfoArrType = std::vector<TUserRec>;
using TDepartmentArrType = std::vector<TDepartmentRec>;
using TNewDeptRecArrType = std::vector<TNewDeptRec>;

// The ids of a run of whole TUserIDRec records (a shorter tail is ignored).
std::vector<int32_t> UserIdRecsFromBytes(std::string_view bytes);
// One TUserIDRec per id, every other field zero.
std::string UserIdRecsToBytes(const std::vector<int32_t>& ids);
