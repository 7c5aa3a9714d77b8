// Text splitting routine kept under its historical unit name.
#include "runtime/base/idglobal.h"

#include "runtime/base/PubFun.h"

std::string Fetch(std::string& input, std::string_view delimiter, bool del) {
  return StrFetch(input, delimiter, del);
}
