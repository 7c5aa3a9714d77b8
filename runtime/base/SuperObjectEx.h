// JSON shortcuts and the one JSON writer of the system.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

class TSharedMemory;

using TJson = nlohmann::ordered_json;

// The writer for every JSON text that goes on the wire or into a file: compact, members in
// insertion order, every character outside printable ASCII as a lower-case \uXXXX escape
// (surrogate pairs above U+FFFF; \b \t \n \f \r short forms), "/" as "\/", invalid UTF-8
// replaced by U+FFFD. Never throws.
std::string JsonToText(const TJson& value);
// Appends the same text to out.
void AppendJsonText(std::string& out, const TJson& value);
// Appends one JSON string (quotes included) as the writer writes it: for text written directly,
// without building a JSON value first.
void AppendJsonString(std::string& out, std::string_view text);
// The same escaping, indented by two blanks per level (files kept for operators to read).
std::string JsonToTextIndented(const TJson& value);
// Compact, characters outside ASCII written as UTF-8 (controls, quote, backslash still escaped;
// invalid UTF-8 replaced). For the library's answer callback.
std::string JsonToTextUtf8(const TJson& value);

// A "text member": a string as it is, a number in decimal, true/false, null or missing as "".
// Objects and arrays give their JSON text.
std::string AsText(const TJson& value);
std::string AsText(const TJson& obj, std::string_view key);
// An integer member: a number (fraction cut) or a decimal text; def otherwise.
int64_t AsInteger(const TJson& obj, std::string_view key, int64_t def = 0);
// A Boolean member: true/false, a number (non-zero), or the texts "true"/"false"/decimal; def otherwise.
bool AsBoolean(const TJson& obj, std::string_view key, bool def = false);
// Member lookup without creating it; nullptr when obj is no object or lacks the key.
const TJson* FindMember(const TJson& obj, std::string_view key);

TJson EmptySuperObject();
TJson EmptySuperArray();
bool IsSuperObject(const TJson& value);
bool IsSuperObject(const TJson* value);
bool IsSuperObject(const std::optional<TJson>& value);
// Strict parse; nullopt for empty or malformed text.
std::optional<TJson> GetSuperObject(std::string_view text);
// Strict parse that must give an object (a heads line); nullopt otherwise.
std::optional<TJson> GetSuperObjectStrictObject(std::string_view text);
// The file's JSON; an empty object when missing, unreadable or malformed.
TJson GetSuperObjectFromFile(const std::string& fileName);
// The whole stream's JSON; an empty object when it does not parse.
TJson GetSuperObjectFromStream(const TSharedMemory& stream);
// Appends every item of source to dest (dest becomes an array when it is null).
void CopySuperArray(const TJson& source, TJson& dest);
// Index of the first item whose text member Key equals Value (case-sensitive); -1 when none.
int FindObjStrKeyInSuperArray(std::string_view key, std::string_view value, const TJson& array);
