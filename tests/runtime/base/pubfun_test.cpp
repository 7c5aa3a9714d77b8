// Helper routines: hashes, digests, cipher, Base64, texts, files and paths.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <set>
#include <filesystem>
#include <fstream>
#include <regex>

#include "runtime/base/PubConfiger.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/TimeUtilsEx.h"
#include "runtime/base/SharedMemory.h"
#include "runtime/base/idglobal.h"
#include "tests/support/TestEnv.h"

namespace {

// The third argument is a seed, so the same text gives another hash under seed 1. An empty text
// yields 0xdeadbeef plus the seed in 32 bits: with seed 0xdeadbeef the sum 0x1BD5B7DDE wraps to
// 0xBD5B7DDE.
TEST(HashLittle, PublishedValues) {
  EXPECT_EQ(HashLittle("", 0, 0), 0xdeadbeefu);
  const std::string four = "Four score and seven years ago";
  EXPECT_EQ(HashLittle(four.data(), four.size(), 0), 0x17770551u);
  EXPECT_EQ(HashLittle(four.data(), four.size(), 1), 0xcd628161u);
  EXPECT_EQ(HashLittle("", 0, 0xdeadbeef), 0xbd5b7ddeu);
}

TEST(StdHashCode, HashesUtf16CodeUnits) {
  const char16_t a[] = {u'a'};
  // The two bytes 61 00 are the letter's UTF-16 unit on a little-endian machine, so this line and
  // the next must agree.
  EXPECT_EQ(HashLittle("a\0", 2, 0), 0x42B17671u);
  EXPECT_EQ(HashLittle(a, 2, 0), 0x42B17671u);
  EXPECT_EQ(StdHashCode("a", INT_MAX), static_cast<int32_t>(0x42B17671u % INT_MAX));
  // A non-ASCII character hashes its UTF-16 unit, not its UTF-8 bytes.
  const char16_t zh[] = {u'中'};
  int32_t h = static_cast<int32_t>(HashLittle(zh, 2, 0));
  // A negative hash is folded to its absolute value before the modulo. It is widened to 64 bits
  // first because the lowest int32 value has no positive counterpart.
  EXPECT_EQ(StdHashCode("中", 1000), static_cast<int32_t>((h < 0 ? -static_cast<int64_t>(h) : h) % 1000));
}

TEST(StdHashCode, StackPathsAgreeWithTheConvertedText) {
  // The lengths sit at kStackHashText and one byte past it, to meet both sides of the boundary.
  // The other texts mix ASCII, multi-byte characters and broken UTF-8, such as a lead byte without
  // its followers.
  const std::string texts[] = {"", "a", "\x7F", "abcdefghijklm", "{6F1C0C8E-3B6A-4C55-9E31-1D0A7A0B2C11}",
                               "用户组", "caf\xC3\xA9", "😀x", std::string("\xFF\xFE", 2), "\xE4\xB8",
                               std::string(kStackHashText, 'x'), std::string(kStackHashText + 1, 'y'),
                               std::string(kStackHashText / 3, 'z') + std::string(kStackHashText / 3 * 2, '\xE4')};
  for (const std::string& t : texts) {
    // The reference result converts the whole text first and hashes two bytes per unit. Any
    // shortcut inside StdHashValue has to give the same number, malformed input included.
    const std::u16string units = Utf8ToUtf16(t);
    EXPECT_EQ(StdHashValue(t), HashLittle(units.data(), units.size() * 2, 0)) << t;
  }
}

// A bucket count of zero or less gives bucket 0 instead of a division by zero.
TEST(StdHashCode, BucketTable) {
  struct Case {
    const char* text;
    int n;
    int expected;
  } cases[] = {
      {"1", 64, 25}, {"1001", 64, 58}, {"abc", 0, 0}, {"abc", -5, 0}, {"abc", 1, 0}, {"", 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(StdHashCode(c.text, c.n), c.expected) << c.text << " N=" << c.n;
  // This is "1001" in UTF-16, and its hash is negative as an int32, so the expected bucket 58
  // above also proves the sign folding. The literal is split so that \0 does not take the next
  // digit into its octal escape.
  EXPECT_LT(static_cast<int32_t>(HashLittle("1\0" "0\0" "0\0" "1\0", 8, 0)), 0);
  for (int n : {1, 2, 7, 64, 1000, INT_MAX})
    for (const char* t : {"x", "hello", "用户", "\xff\xfe"}) {
      int r = StdHashCode(t, n);
      EXPECT_GE(r, 0);
      EXPECT_LT(r, n);
    }
}

TEST(Md5, Rfc1321Vectors) {
  struct Case {
    const char* text;
    const char* md5;
  } cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringMd5(c.text), c.md5) << c.text;
    EXPECT_EQ(BufferMd5(c.text, std::strlen(c.text)), c.md5) << c.text;
  }
  TSharedMemory* m = new TSharedMemory();
  m->Write("abc", 3);
  // The position is moved off the start on purpose: the digest must still cover all three bytes,
  // and the position must be 1 again afterwards.
  m->SetPosition(1);
  EXPECT_EQ(StreamMd5(*m), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(m->Position(), 1);
  m->Free();
}

TEST(Md5, SmallFile) {
  std::string dir = testenv::MakeTempDir("md5");
  // A file that cannot be opened gives an empty text, which differs from the digest of empty
  // content.
  EXPECT_EQ(SmallFileMd5(dir + "/missing"), "");
  std::ofstream(dir + "/f") << "abc";
  EXPECT_EQ(SmallFileMd5(dir + "/f"), "900150983CD24FB0D6963F7D28E17F72");
}

// The whole file from its start, whatever the descriptor's position, across read blocks.
TEST(Md5, OpenFile) {
  std::string dir = testenv::MakeTempDir("md5fd");
  // The size, 614407 bytes, is no multiple of a power-of-two block, so a block-wise read ends with
  // a short one.
  std::string big(600 * 1024 + 7, '\0');
  // The product alone repeats every 256 bytes. The shifted term changes the pattern every 512
  // bytes, so a neighbouring stretch read twice or skipped changes the digest.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + (i >> 9));
  std::ofstream(dir + "/big", std::ios::binary) << big;
  std::ofstream(dir + "/empty", std::ios::binary).close();
  for (const char* name : {"big", "empty"}) {
    int fd = ::open((dir + "/" + name).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ::lseek(fd, 5, SEEK_SET);
    // The descriptor stands at offset 5, which is past the end of the empty file, yet the result
    // must equal the digest taken by path.
    EXPECT_EQ(FileDescriptorMd5(fd), SmallFileMd5(dir + "/" + name)) << name;
    ::close(fd);
  }
  EXPECT_EQ(FileDescriptorMd5(-1), "");
}

// Exactly 16 characters, the AES-128 key size, so this key is neither filled nor cut.
constexpr const char* kKey = "kelvra-key-12345";
// The vector is passed as 32 hex digits for one 16-byte block, unlike the key, whose characters
// are used directly.
constexpr const char* kIv = "000102030405060708090A0B0C0D0E0F";

TEST(Aes, MatchesOpensslCommandLine) {
  // openssl enc -aes-128-cbc -K 6b656c7672612d6b65792d3132333435 -iv 000102030405060708090a0b0c0d0e0f
  struct Case {
    // Padding always adds at least one byte, so cipher texts are whole blocks in hex: 15
    // characters give 32 digits, while 16 characters need a second block and give 64.
    std::string text, key, cipher;
  } cases[] = {
      {"kelvra password", kKey, "D395BE48067EE54978DE43D1E7E6D774"},
      {"", kKey, "D1D8EB855E1C42B0834358E84AA52757"},
      {"0123456789abcdef", kKey, "253451F9D57559D903FCD0ADFF91ACC7FC7AD9D3E85CE4D32E98CDFA85CBACE9"},
      {"中文", kKey, "1AC85C5B3E8BA83A5A928AEAEA2A5056"},
      {"x", "abc", "4EE29BC5D4E0AA9F1CC03BCCFA5392F3"},                              // zero-filled key
      {"kelvra password", std::string(kKey) + "-longer", "D395BE48067EE54978DE43D1E7E6D774"},  // cut key
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AesEncryptWithIV(c.text, c.key, kIv), c.cipher) << c.text;
    EXPECT_EQ(AesDecryptWithIV(c.cipher, c.key, kIv), c.text) << c.text;
  }
}

TEST(Aes, BadCipherTextsThrow) {
  // Text that is not hex has its own exception type. Valid hex of a wrong length, such as no bytes
  // or the 15 bytes below, fails as a runtime_error.
  EXPECT_THROW(AesDecryptWithIV("ZZ", kKey, kIv), EHexError);
  EXPECT_THROW(AesDecryptWithIV("", kKey, kIv), std::runtime_error);
  EXPECT_THROW(AesDecryptWithIV("D33EEDFAAD254600E661BD5405935C", kKey, kIv), std::runtime_error);
  // Wrong key: the padding check fails (or, rarely, gives other bytes); never the plain text.
  try {
    EXPECT_NE(AesDecryptWithIV("D395BE48067EE54978DE43D1E7E6D774", "other", kIv), "kelvra password");
  } catch (const std::runtime_error&) {
  }
  try {
    // The throw itself is asserted above; this block pins the message text.
    AesDecryptWithIV("ZZ", kKey, kIv);
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Error: not a Hex String");
  }
}

TEST(Aes, PasswordCipherUsesIvFromKeysFile) {
  std::string dir = testenv::MakeTempDir("aeskeys");
  // The vector comes from the keys file, so the file must be set before the first encryption.
  SetKeysFile(dir + "/keys.ini");
  std::string c = AesEncrytString("secret", "k");
  EXPECT_EQ(c.size(), 32u);
  EXPECT_EQ(AesDecryptString(c, "k"), "secret");
  std::string iv = SysKey(kPasswordCipherIVKey, 32, TKeyChars::Hex);
  EXPECT_TRUE(std::regex_match(iv, std::regex("[0-9A-F]{32}")));
  // Encrypting with the vector read back from the keys file gives the same cipher text, so the
  // password functions use that stored value and do not draw a new one per call.
  EXPECT_EQ(AesEncryptWithIV("secret", "k", iv), c);
  EXPECT_EQ(AesDecryptString(AesEncrytString("", "k"), "k"), "");
  // The setting outlives this test, so later tests must not be left with the temporary file.
  SetKeysFile("");
}

TEST(Base64, LinesOf76WithCrLf) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  // Three bytes become four characters, so 57 bytes make 57 / 3 * 4 = 76.
  std::string data(57, 'a');  // exactly one 76-character line
  std::string one = Base64Encode(data);
  EXPECT_EQ(one.size(), 76u);
  // The 58th byte opens a second line. The break stands only between lines: none follows a full
  // single line, and none ends the text.
  std::string two = Base64Encode(data + "b");
  ASSERT_GT(two.size(), 78u);
  EXPECT_EQ(two.substr(76, 2), "\r\n");
  EXPECT_EQ(two.find("\r\n", 78), std::string::npos);
  EXPECT_EQ(Base64Encode(data + "b", false).find('\r'), std::string::npos);
  std::string big(1000, '\x01');
  // Decoding has to skip the line breaks that encoding put in.
  EXPECT_EQ(Base64Decode(Base64Encode(big)), big);
}

TEST(Base64, DecodeRejectsNonAlphabet) {
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy"), "foobar");
  // The four faults are a foreign character, a length that is no multiple of four, data after the
  // padding, and too much padding. The Try form returns no value where the plain form throws.
  for (const char* bad : {"Zm9v!", "Zm9", "Zg==Zg==", "Z==="}) {
    EXPECT_FALSE(TryBase64Decode(bad).has_value()) << bad;
    EXPECT_THROW(Base64Decode(bad), std::invalid_argument) << bad;
  }
}

TEST(Hex, IntAndByteStrings) {
  EXPECT_EQ(HexStrToInt(""), 0u);
  EXPECT_EQ(HexStrToInt("1F"), 31u);
  EXPECT_EQ(HexStrToInt("ff"), 255u);
  // The fifth digit has no partner and is dropped without an error, whereas a character that is
  // not a hex digit throws.
  EXPECT_EQ(HexStrToByteStr("41424"), "AB");
  EXPECT_THROW(HexStrToInt("0x1"), EHexError);
  EXPECT_THROW(HexStrToByteStr("4G"), EHexError);
}

TEST(Texts, StrFetchAndFetch) {
  struct Case {
    std::string input, delim;
    bool del;
    std::string result, rest;
  } cases[] = {
      {"abc", ",", true, "abc", ""},   {"a,b,c", ",", true, "a", "b,c"}, {"a,b,c", ",", false, "a", "a,b,c"},
      {"a||b", "||", true, "a", "b"},  {"", ",", true, "", ""},          {"abc", ",", false, "abc", "abc"},
  };
  // The flag decides whether the input is consumed. "a,b,c" gives "a" and keeps "b,c" when it is
  // set, or stays whole when not. Without a delimiter the whole text is the result, and a
  // consuming call leaves the input empty.
  for (auto c : cases) {
    std::string in = c.input;
    EXPECT_EQ(StrFetch(in, c.delim, c.del), c.result) << c.input;
    EXPECT_EQ(in, c.rest) << c.input;
    in = c.input;
    EXPECT_EQ(Fetch(in, c.delim, c.del), c.result) << c.input;
    EXPECT_EQ(in, c.rest) << c.input;
  }
}

TEST(Texts, StringToStringsDelimitedRules) {
  using V = std::vector<std::string>;
  EXPECT_EQ(StringToStrings(",", "1,2,3"), (V{"1", "2", "3"}));
  // A space splits as well as the delimiter, unless the item is quoted.
  EXPECT_EQ(StringToStrings(",", "a b,c"), (V{"a", "b", "c"}));
  EXPECT_EQ(StringToStrings(",", "\"a b\",c"), (V{"a b", "c"}));
  // Empty items count, even after a last delimiter, but an empty text gives no items at all.
  EXPECT_EQ(StringToStrings(",", "1,,2,"), (V{"1", "", "2", ""}));
  EXPECT_EQ(StringToStrings(",", ""), V{});
}

TEST(Texts, ListsAndCounters) {
  std::vector<std::string> l{"b", "A", "a", "c", "B"};
  // Duplicates are found without regard to case and the result is sorted. Here the first spelling
  // met survives: "A" over "a", "b" over "B".
  DistinctStringlist(l);
  EXPECT_EQ(l, (std::vector<std::string>{"A", "b", "c"}));
  std::vector<std::string> r{"x", "y", "x", "X"};
  // Removal is exact about case and takes every match, so "X" stays.
  RemoveStringsItem(r, "x");
  EXPECT_EQ(r, (std::vector<std::string>{"y", "X"}));
  int32_t v = 5;
  // The counter runs in a circle from 1 to 5: at the upper bound it returns to the lower one,
  // otherwise it goes up by one.
  IncIntCircel(v, 1, 5);
  EXPECT_EQ(v, 1);
  IncIntCircel(v, 1, 5);
  EXPECT_EQ(v, 2);
}

TEST(Guid, FormatAndUniqueness) {
  std::regex form("\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string g = GetGUIDStr();
    EXPECT_TRUE(std::regex_match(g, form)) << g;
    // The insert reports false for a value already in the set, so a repeated identifier fails
    // here.
    EXPECT_TRUE(seen.insert(g).second);
  }
}

TEST(Ticks, DistanceAcrossTheWrap) {
  uint32_t now = GetTickCount();
  // A start 10 ms "before" a wrap that has just happened.
  uint32_t start = now - 10u;
  // The distance is a 32-bit unsigned difference, so it survives the wrap. If now were 3, start
  // would be 4294967289 and the distance still 10.
  EXPECT_GE(TickCountBetweenNow(start), 10u);
  EXPECT_LT(TickCountBetweenNow(start), 0x80000000u);
  bool tested = false;
  // A limit of 0 returns without testing the condition even once, while -1 does test it. The
  // lambda assigns and returns true, so the second wait ends at its first test.
  WaitSecondsUntil([&] { return tested = true; }, 0);
  EXPECT_FALSE(tested);
  WaitSecondsUntil([&] { return tested = true; }, -1);
  EXPECT_TRUE(tested);
  EXPECT_GE(static_cast<int>(SystemProcessorsCount), 1);
  // The name works both as a call and as a plain number, and both must agree.
  EXPECT_EQ(SystemProcessorsCount(), SystemProcessorsCount * 1);
}

TEST(Files, WriteAndReadStrings) {
  std::string dir = testenv::MakeTempDir("files");
  std::string f = dir + "/a.txt";
  // A new file starts with the three-byte UTF-8 mark. Appending adds no second one, and
  // ReadStringFromFile leaves it out of its result.
  EXPECT_TRUE(WriteStringToFile(f, "héllo", false));
  EXPECT_EQ(*ReadFileBytes(f), "\xEF\xBB\xBFhéllo");
  EXPECT_TRUE(WriteStringToFile(f, " more", true));
  EXPECT_EQ(ReadStringFromFile(f), "héllo more");
  EXPECT_EQ(ReadStringFromFile(dir + "/missing"), "");
  EXPECT_FALSE(WriteStringToFile(dir + "/no/such/folder/x", "x", false));
  // Three bytes of mark, six for "héllo", whose é takes two, and five for " more".
  EXPECT_EQ(GetFileSizeByFileName(f), 3 + 6 + 5);
  EXPECT_EQ(ExtractFileNameWithOutExt("/opt/im/kelvra.tar.gz"), "kelvra.tar");
  EXPECT_EQ(ExtractFileNameWithOutExt("kelvra"), "kelvra");
  std::filesystem::create_directories(dir + "/sub/deeper");
  std::ofstream(dir + "/sub/deeper/b") << "12345";
  // The size is summed through nested folders: 14 bytes here and 5 two levels down.
  EXPECT_EQ(GetFolderSize(dir), GetFileSizeByFileName(f) + 5);
  EXPECT_EQ(GetFolderSize(dir + "/missing"), 0);
  ForceDeleteDirectory(dir + "/sub");
  EXPECT_FALSE(std::filesystem::exists(dir + "/sub"));
  std::string d = "x";
  AdjustDirNameWithSepChar(d);
  EXPECT_EQ(d, "x/");
  // A second call must not add another separator.
  AdjustDirNameWithSepChar(d);
  EXPECT_EQ(d, "x/");
}

TEST(Files, LockDenyWrite) {
  std::string dir = testenv::MakeTempDir("lockfile");
  // The start value 7 shows that a failed lock sets the handle to 0, which the unlock call accepts
  // at the end.
  int64_t h = 7;
  EXPECT_FALSE(LockFileDenyWrite(dir + "/missing", h));
  EXPECT_EQ(h, 0);
  std::ofstream(dir + "/f") << "x";
  ASSERT_TRUE(LockFileDenyWrite(dir + "/f", h));
  EXPECT_NE(h, 0);
  UnLockFileDenyWrite(h);
  UnLockFileDenyWrite(0);
}

TEST(Files, WriteFileAtomicReplacesWhole) {
  std::string dir = testenv::MakeTempDir("atomic");
  // Neither folder exists yet, so the write has to create the parents.
  std::string f = dir + "/new/folder/data.json";
  EXPECT_TRUE(WriteFileAtomic(f, "first"));
  EXPECT_EQ(*ReadFileBytes(f), "first");
  ::chmod(f.c_str(), 0600);
  EXPECT_TRUE(WriteFileAtomic(f, "second"));
  EXPECT_EQ(*ReadFileBytes(f), "second");
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  // Replacing a file must carry over its mode, or private data could become readable to others
  // after an update.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir + "/new/folder"), {}), 1);
  // A folder where the file should be: failure, nothing replaced.
  std::filesystem::create_directories(dir + "/isdir");
  EXPECT_FALSE(WriteFileAtomic(dir + "/isdir", "x"));
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/isdir"));
}

TEST(Files, SafeJoinPath) {
  std::string base = testenv::MakeTempDir("safejoin");
  std::filesystem::create_directories(base + "/in");
  // This link passes any check of the text alone; it is refused only when the path is resolved.
  std::filesystem::create_symlink("/etc", base + "/out");
  struct Case {
    std::string rel;
    bool ok;
  } cases[] = {
      {"a.txt", true},       {"in/a.txt", true},   {"", false},         {"/etc/passwd", false},
      {"../x", false},       {"in/../a", false},   {"./a", false},      {"in//a", false},
      {"in/", false},        {"a\\b", false},      {std::string("a\0b", 3), false},
      {"out/passwd", false},  // a link leading out of base
      {"..", false},
  };
  // The target need not exist, as a.txt is never created. Even "in/../a", which would stay inside
  // the base, is refused, because the accepted result is the base and the text joined unchanged.
  for (const auto& c : cases) {
    auto r = SafeJoinPath(base, c.rel);
    EXPECT_EQ(r.has_value(), c.ok) << c.rel;
    if (r) {
      EXPECT_EQ(*r, base + "/" + c.rel);
    }
  }
  EXPECT_FALSE(SafeJoinPath("", "a").has_value());
}

TEST(Files, ExeDirIsTheProgramsFolder) {
  std::string dir = ExeDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '/');
  // Both sides are resolved first, so a link in either path makes no difference.
  EXPECT_EQ(std::filesystem::canonical(dir), std::filesystem::canonical(std::filesystem::path(ExePath()).parent_path()));
}

}  // namespace

namespace {

// A date is a count of days from 1899-12-30 with the time as a fraction, so noon adds 0.5 and
// 23:59:59 adds 86399 / 86400.
TEST(TimeUtilsEx, DateTimeTextRoundTrip) {
  struct Case {
    const char* text;
    double value;
  } cases[] = {
      {"1899-12-30 00:00:00", 0.0},
      {"1970-01-01 00:00:00", 25569.0},
      {"2026-12-15 12:00:00", 46371.5},
      {"2000-02-29 23:59:59", 36585.0 + 86399.0 / 86400.0},
  };
  for (const auto& c : cases) {
    // The start value lies outside the table, so the row expecting 0.0 cannot pass on a result
    // that was never written.
    TDateTime v = -1;
    ASSERT_TRUE(TextToDateTime(c.text, v)) << c.text;
    EXPECT_NEAR(v, c.value, 1e-9) << c.text;
    EXPECT_EQ(DateTimeToText(c.value), c.text);
  }
  TDateTime v = 0;
  EXPECT_TRUE(TextToDateTime("2026-12-15", v));
  EXPECT_EQ(v, 46371.0);
  // The time may be left out entirely, but not in part: "12:00" without seconds fails. Days are
  // checked against the month and leap year, so 2025-02-29 fails while 2000-02-29 above passes.
  for (const char* bad : {"", "2026-13-01 00:00:00", "2026-02-30", "2025-02-29", "2026-12-15 24:00:00",
                          "2026-12-15T12:00:00", "x026-12-15", "2026-12-15 12:00"})
    EXPECT_FALSE(TextToDateTime(bad, v)) << bad;
  EXPECT_EQ(UnixToDateTime(0), 25569.0);
  // The Unix epoch is day 25569, so one day later is 86400 seconds.
  EXPECT_EQ(DateTimeToUnix(25570.0), 86400.0);
}

}  // namespace
