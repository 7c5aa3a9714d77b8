// Text splitting routine kept under its historical unit name.
#include "idglobal.h"

#include "PubFun.h"

std::string Fetch(std::string& input, std::string_view delimiter, bool del) {
  return StrFetch(input, delimiter, del);
}
