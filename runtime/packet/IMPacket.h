// Text transaction packet: command word, heads (one JSON object) and an optional body.
// Frame: "<cmd> <body length>\r\n<heads as one JSON line>\r\n<body bytes>".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/base/SuperObjectEx.h"
#include "runtime/base/ZipStream.h"

class TSharedMemory;
class TIMServerPacketIO;
class TIMContentSink;

enum TNetTransactionType { taNone, taRequest, taResponse };

// What a look at the heads' text found (TIMPacket::FindRawHead).
enum class TRawHead { Absent, Found, Unknown };

// Heads the packet layer itself reads or writes.
inline constexpr std::string_view kHeadContentEncoding = "Content-Encoding";
inline constexpr std::string_view kHeadTransactionType = "Transaction-Type";
inline constexpr std::string_view kHeadTransactionId = "Transaction-Id";
inline constexpr std::string_view kHeadRequestSession = "Request-Session";
inline constexpr std::string_view kZipEncoding = "ZIP";

// Reads CR LF terminated lines and byte runs from a shared memory (or any byte view)
// without copying it.
class TStreamReader {
 public:
  // Starts at the stream's current position.
  void BeginStreamRead(TSharedMemory* stream);
  // Starts at the beginning of a byte view that stays valid while reading.
  void BeginStreamRead(std::string_view bytes);
  // The bytes before the next CR LF, the reader moving past it; the empty text (position
  // unchanged) when no CR LF follows.
  std::string ReadAnsiLine();
  // ReadAnsiLine without the copy: valid while the stream's bytes are.
  std::string_view ReadLineView();
  // Copies up to count unread bytes; answers how many were copied.
  int64_t ReadStream(void* dest, int64_t count);
  // Appends up to count unread bytes at dest's position.
  int64_t ReadStream(TSharedMemory* dest, int64_t count);
  int64_t GetUnReadDataLength() const;
  // Puts the stream back at the position reading began and forgets it.
  void EndStreamRead();

  // The unread bytes, without consuming them.
  std::string_view UnreadView() const;

 private:
  TSharedMemory* FStream = nullptr;
  const char* FData = nullptr;
  int64_t FSize = 0;
  int64_t FStartPostion = 0;
  int64_t FCurrentPostion = 0;
};

class TIMPacket {
 public:
  // A packet with one reference and no heads; NewContent makes an empty body at once.
  explicit TIMPacket(bool NewContent = false);
  TIMPacket(const TIMPacket&) = delete;
  TIMPacket& operator=(const TIMPacket&) = delete;

  TIMPacket* AddRef();
  // Drops one reference; the last one destroys the packet.
  void Release();
  void Free() { Release(); }
  // Null-safe forms.
  static TIMPacket* AddRef(TIMPacket* p) { return p ? p->AddRef() : nullptr; }
  static void Release(TIMPacket* p) {
    if (p) p->Release();
  }
  int32_t RefCount() const { return FRefCnt.load(std::memory_order_acquire); }

  // Heads: created empty on first use (or made from the text SetHeadsText kept).
  TJson& GetHeads();
  bool HeadsIsValid() const { return FHeads != nullptr || FHeadsPending.load(std::memory_order_acquire); }
  // Parses text as the heads; anything but a JSON object leaves no heads and answers false.
  bool SetHeads(std::string_view text);
  void SetHeadsObject(TJson heads);
  // The same check, but the heads stay text until GetHeads first needs the object: a handler that
  // reads a few heads finds them in the text (FindRawHead) without building it. What the reader
  // of a connection uses.
  bool SetHeadsText(std::string_view text);
  // While the heads are still text: Found with the member's value as written (the last one of a
  // repeated key), or Absent. Unknown once the heads are an object, or when a member name is
  // written with escapes: then read GetHeads().
  TRawHead FindRawHead(std::string_view key, std::string_view& value) const;
  // Makes the packet as new for another read: no command, heads, sender, handler, sink or tags; a body
  // nobody else holds is kept, emptied, with its room when that is at most MaxBodyRoom. Only for
  // the holder of the one reference.
  void ResetForReuse(size_t MaxBodyRoom);
  // The heads line without its CR LF ("{}" when there are no heads).
  std::string HeadsAsString();

  // Body: created empty on first use.
  TSharedMemory* GetContent();
  // Takes over the caller's reference on stream (may be null: no body).
  void SetContent(TSharedMemory* stream);
  void FreeContent();
  void ResetContent() { FreeContent(); }
  int64_t GetContentSize() const;
  bool HasContent() const { return FContent != nullptr; }
  // Where the body went instead of memory (TIMServerPacketIO::ReadPacketContentTo); it is
  // released with the packet.
  const std::shared_ptr<TIMContentSink>& ContentSink() const { return FContentSink; }
  void SetContentSink(std::shared_ptr<TIMContentSink> sink) { FContentSink = std::move(sink); }

  TNetTransactionType GetTransactionType();
  void SetTransactionType(TNetTransactionType type);
  std::string GetTransactionId();
  void SetTransactionID(std::string_view id);

  const std::string& GetCmd() const { return FCmd; }
  void SetCmd(std::string cmd) { FCmd = std::move(cmd); }
  int32_t GetContentLength() const { return FContentLength; }
  void SetContentLength(int32_t length) { FContentLength = length; }
  const std::string& GetFrom() const { return FFrom; }
  void SetFrom(std::string from) { FFrom = std::move(from); }
  const std::string& GetIOTag() const { return FIOTag; }
  void SetIOTag(std::string tag) { FIOTag = std::move(tag); }

  // The connection the packet was read from; null for packets built locally. While the
  // packet holds it, the connection is kept alive by a reference of the packet's own.
  TIMServerPacketIO* GetIOHandler() const { return FIOHandler; }
  void SetIOHandler(TIMServerPacketIO* io, bool takeReference);

  // Compresses a body of at least MinSize bytes and marks it "ZIP".
  void CompressContent(int64_t MinSize);
  // Inflates a "ZIP" body in place and empties "Content-Encoding". False when the body
  // does not inflate or would inflate past MaxSize; error (when given) then holds why.
  bool CompressCheckWhenRead(uint64_t MaxSize, std::string* error = nullptr);
  bool CompressCheckWhenRead() { return CompressCheckWhenRead(GetMaxInflateSize()); }

  // Appends the whole frame at stream's position.
  void WriteToStream(TSharedMemory* stream);
  // The frame of a packet without body (or an empty one); the empty text otherwise.
  std::string PacketToString();

 private:
  ~TIMPacket();

  // The heads made from FHeadsText when still pending; under FHeadsLock, as two readers of a
  // shared packet may ask first at the same time.
  void MakeHeads();

  std::unique_ptr<TJson> FHeads;
  std::string FHeadsText;
  std::atomic<bool> FHeadsPending{false};
  std::mutex FHeadsLock;
  std::string FCmd;
  int32_t FContentLength = 0;
  TSharedMemory* FContent = nullptr;
  std::shared_ptr<TIMContentSink> FContentSink;
  std::atomic<int32_t> FRefCnt{1};
  TIMServerPacketIO* FIOHandler = nullptr;
  bool FOwnsIOHandlerRef = false;
  std::string FFrom;
  std::string FIOTag;
};

// Holds one reference on a packet, released when the holder goes.
class TIMPacketRef {
 public:
  TIMPacketRef() = default;
  // Adopts a reference the caller already holds.
  explicit TIMPacketRef(TIMPacket* p) : FPacket(p) {}
  TIMPacketRef(const TIMPacketRef& o) : FPacket(o.FPacket ? o.FPacket->AddRef() : nullptr) {}
  TIMPacketRef(TIMPacketRef&& o) noexcept : FPacket(o.FPacket) { o.FPacket = nullptr; }
  TIMPacketRef& operator=(TIMPacketRef o) noexcept {
    std::swap(FPacket, o.FPacket);
    return *this;
  }
  ~TIMPacketRef() {
    if (FPacket) FPacket->Release();
  }
  TIMPacket* get() const { return FPacket; }
  TIMPacket* operator->() const { return FPacket; }
  TIMPacket& operator*() const { return *FPacket; }
  explicit operator bool() const { return FPacket != nullptr; }
  // Gives up the reference without releasing it.
  TIMPacket* Detach() {
    TIMPacket* p = FPacket;
    FPacket = nullptr;
    return p;
  }

 private:
  TIMPacket* FPacket = nullptr;
};

// Head routines; each works on the heads object of a packet.
void SetContentEncode(TJson& heads, std::string_view encoding);
void SetContentZipEncode(TJson& heads);
// A session object sets "Request-Session"; null removes it.
void SetSession(TJson& heads, const TJson* session);
void SetSessionStrValue(TJson& heads, std::string_view name, std::string_view value);
std::string GetSessionStrValue(const TJson& heads, std::string_view name);
// Gives target the same "Request-Session" as source; leaves target alone when source has none.
void CopySession(const TJson& source, TJson& target);
// Removes every "Ticket_*" head (a client's ticket must not travel on, be stored or be logged);
// true when there was one.
bool RemoveTicketHeads(TJson& heads);

// Parses one whole frame (and nothing else) held in memory; null when it is not one. A heads line
// that is not a JSON object gives a packet without heads (HeadsIsValid false). The caller holds
// the one reference of the packet.
TIMPacket* StreamToIMPacket(TSharedMemory* stream);
TIMPacket* StringToIMPacket(std::string_view text);
// The parts of one whole frame held in memory, without copying its body: Cmd and Body view text.
// Heads is empty when the heads line is not a JSON object (the frame still counts as one).
struct TTextFrameView {
  std::string_view Cmd;
  std::optional<TJson> Heads;
  std::string_view Body;
};
bool ParseTextFrame(std::string_view text, TTextFrameView& frame);
// The same split with the heads line left as text (not checked): what a reader takes that looks
// at a few heads only.
struct TTextFrameText {
  std::string_view Cmd;
  std::string_view Heads;
  std::string_view Body;
};
bool SplitTextFrame(std::string_view text, TTextFrameText& frame);

// The command line and the heads line of a frame whose body the caller sends itself.
std::string GetCommandHeadsStr(std::string_view cmd, int64_t length, const TJson* heads);
// The same lines for heads that are text members only (distinct names), written straight into out
// without a JSON object: the very bytes GetCommandHeadsStr writes for the object of these members
// in this order.
void AppendCommandHeadsStr(std::string& out, std::string_view cmd, int64_t length,
                           std::initializer_list<std::pair<std::string_view, std::string_view>> heads);

// The strict parse of a heads line: a JSON object and nothing else (blanks and a leading byte
// order mark aside), nested at most kMaxHeadsDepth deep. Answers what GetSuperObjectStrictObject
// answers, without its per-character cost: every packet read goes through it.
inline constexpr int kMaxHeadsDepth = 512;
std::optional<TJson> ParseHeadsText(std::string_view text);
// The same checks, nothing built: whether ParseHeadsText would give an object.
bool CheckHeadsText(std::string_view text);

// Every member of a checked heads text, in written order, as its name and raw value (FindRawHead);
// false when only the object can tell (a name written with escapes).
bool ForEachRawHead(std::string_view text, const std::function<void(std::string_view Name, std::string_view Value)>& Fn);
// The raw values of Keys in one walk (the last one of a repeated name; empty when absent); false
// as ForEachRawHead.
bool FindRawHeads(std::string_view text, std::span<const std::string_view> keys, std::span<std::string_view> values);

// A raw head value (FindRawHead) that is a JSON integer written plainly and fits 64 bits.
bool RawHeadInteger(std::string_view value, int64_t& out);
// A raw head value that is an array of at most Max strings written without escapes: fills Items
// with them (as written, without quotes) and Count. False for anything else.
bool RawHeadPlainStrings(std::string_view value, std::string_view* Items, size_t Max, size_t& Count);
// A raw head value that is a string written without escapes: text is what it holds.
bool RawHeadPlainString(std::string_view value, std::string_view& text);

// Reads the body length of a command line: decimal digits only, 0 .. INT32_MAX. Anything
// else (negative, signs, blanks, overflow) answers false.
bool ParseFrameLength(std::string_view text, int32_t& length);
// Splits a command line into the command word and the length text at the first blank.
void SplitCommandLine(std::string_view line, std::string_view& cmd, std::string_view& rest);
