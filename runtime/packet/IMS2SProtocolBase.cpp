/*
 * Writes and reads the three records of the key handshake as plain sequences of values. Order is
 * the only link between a writer and its reader, so both sides of a pair must change together.
 */
#include "runtime/packet/IMS2SProtocolBase.h"

void CMDS2SKeyQuery2Stream(TSharedMemory& stream, const TCMDS2SKeyQuery& rec) {
  StreamWriteString(stream, rec.Key);
}

TCMDS2SKeyQuery Stream2CMDS2SKeyQuery(TSharedMemory& stream, bool* intact) {
  TCMDS2SKeyQuery rec;
  rec.Key = StreamReadString(stream, intact);
  return rec;
}

// All four fields are strings, so swapping two of them here still compiles and the reader would
// silently fill the wrong members. Groups goes out as one string of text, not as a counted array,
// and is not parsed here.
void CMDS2SKeyQueryReply2Stream(TSharedMemory& stream, const TCMDS2SKeyQueryReply& rec) {
  StreamWriteString(stream, rec.KeyTicket);
  StreamWriteString(stream, rec.ClientType);
  StreamWriteString(stream, rec.ClientName);
  StreamWriteString(stream, rec.Groups);
}

TCMDS2SKeyQueryReply Stream2CMDS2SKeyQueryReply(TSharedMemory& stream, bool* intact) {
  TCMDS2SKeyQueryReply rec;
  rec.KeyTicket = StreamReadString(stream, intact);
  rec.ClientType = StreamReadString(stream, intact);
  rec.ClientName = StreamReadString(stream, intact);
  rec.Groups = StreamReadString(stream, intact);
  return rec;
}

void CMDS2SLoginResult2Stream(TSharedMemory& stream, const TCMDS2SLoginResult& rec) {
  StreamWriteBoolean(stream, rec.ret);
  StreamWriteString(stream, rec.ClientName);
  StreamWriteDateTime(stream, rec.ServerTime);
}

TCMDS2SLoginResult Stream2CMDS2SLoginResult(TSharedMemory& stream, bool* intact) {
  TCMDS2SLoginResult rec;
  rec.ret = StreamReadBoolean(stream, intact);
  rec.ClientName = StreamReadString(stream, intact);
  rec.ServerTime = StreamReadDateTime(stream, intact);
  return rec;
}
