/*
 * Encodes and decodes the presence record and computes the key proof for the presence link. The
 * writer puts out the fields in tag order, while the reader accepts them in any order until the
 * end tag. The byte forms wrap the stream forms around a temporary memory stream.
 */
#include "core/presence/IMPresence.h"

#include "runtime/packet/NetParser.h"
#include "runtime/base/PubConfiger.h"
#include "runtime/base/PubFun.h"

// A Name "ab" with StateStd 1 starts as 0, 1, 2, 'a', 'b', 2, 1: format byte, name tag, length,
// two characters, state tag, state.
void IMPresenceToStream(TSharedMemory& stream, const TIMPresence& presence) {
  StreamWriteByte(stream, kPresenceFormatByte);
  StreamWriteByte(stream, kPresenceTagName);
  StreamWriteShortString(stream, presence.Name);
  StreamWriteByte(stream, kPresenceTagStateStd);
  StreamWriteByte(stream, presence.StateStd);
  StreamWriteByte(stream, kPresenceTagStateEx);
  StreamWriteShortString(stream, presence.StateEx);
  StreamWriteByte(stream, kPresenceTagFeeling);
  StreamWriteShortString(stream, presence.Feeling);
  StreamWriteByte(stream, kPresenceTagTime);
  StreamWriteDateTime(stream, presence.Time);
  StreamWriteByte(stream, kPresenceTagEnd);
}

std::string IMPresenceToBytes(const TIMPresence& presence) {
  TSharedMemoryPtr m = TSharedMemoryPtr::New();
  IMPresenceToStream(*m, presence);
  return m->AsString();
}

// Fields are stored as they are read, so after a false answer presence may already hold part of
// the record.
bool StreamToIMPresence(TSharedMemory& stream, TIMPresence& presence) {
  if (StreamRemaining(stream) <= 0) return false;
  if (StreamReadByte(stream) != kPresenceFormatByte) return false;
  // A field cut short by the end of the data reads as empty, and the record stays not valid.
  bool intact = true;
  while (intact && StreamRemaining(stream) > 0) {
    switch (StreamReadByte(stream)) {
      case kPresenceTagName:
        presence.Name = StreamReadShortString(stream, &intact);
        break;
      case kPresenceTagStateStd:
        presence.StateStd = StreamReadByte(stream, &intact);
        break;
      case kPresenceTagStateEx:
        presence.StateEx = StreamReadShortString(stream, &intact);
        break;
      case kPresenceTagFeeling:
        presence.Feeling = StreamReadShortString(stream, &intact);
        break;
      case kPresenceTagTime:
        presence.Time = StreamReadDateTime(stream, &intact);
        break;
      case kPresenceTagEnd:
        // Stops right behind the end tag and leaves whatever follows in the stream unread.
        return true;
      default:
        // Unknown tags carry nothing.
        break;
    }
  }
  // Reached when the data ends without an end tag or a field is cut short.
  return false;
}

bool BytesToIMPresence(std::string_view bytes, TIMPresence& presence) {
  TSharedMemoryPtr m = TSharedMemoryPtr::New();
  m->Assign(bytes);
  return StreamToIMPresence(*m, presence);
}

std::string PresenceKeyQueryText() {
  return SysKey(kPresenceKeyQueryTextName, kPresenceKeyQueryTextLength, TKeyChars::Hex);
}

std::string PresenceKeyProof(std::string_view Key) {
  std::string text(Key);
  text += PresenceKeyQueryText();
  return StringMd5(text);
}
