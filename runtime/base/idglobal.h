// Text splitting routine kept under its historical unit name.
#pragma once
#include <string>
#include <string_view>

// Identical to StrFetch: the text before the first Delimiter (the whole Input when there is
// none); with Delete the fetched part and the delimiter are removed from Input.
std::string Fetch(std::string& input, std::string_view delimiter, bool del = true);
