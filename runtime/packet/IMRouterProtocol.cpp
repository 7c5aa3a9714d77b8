/*
 * Turns router protocol records into a flat run of values and back, writing no field names, so a
 * value is known only by its place in the order. Each writer is matched by a reader that takes the
 * same fields in the same order; a field added, dropped or moved on one side must change on the
 * other, and in the peers too. Readers pass one `intact` pointer through all their field reads and
 * return the record by value.
 */
#include "runtime/packet/IMRouterProtocol.h"

void TCMDRouterMessage2Stream(TSharedMemory& stream, const TCMDRouterMessage& rec) {
  StreamWriteInteger(stream, rec.SysFlag);
  StreamWriteString(stream, rec.From);
  StreamWriteInteger(stream, rec.MessageType);
  StreamWriteStringArray(stream, rec.ToBodys);
  StreamWriteStringArray(stream, rec.ToGroups);
}

// Repeats by hand the layout that Stream2TCMDRouterMessage reads, so it must change together with
// TCMDRouterMessage2Stream. For bodies "a" and "b" it writes SysFlag, From, MessageType, 2, "a",
// "b", 0: a count and its strings, then the group count.
void RouterMessageToBodies2Stream(TSharedMemory& stream, int32_t SysFlag, std::string_view From, int32_t MessageType,
                                  std::span<const std::string_view> ToBodys) {
  StreamWriteInteger(stream, SysFlag);
  StreamWriteString(stream, From);
  StreamWriteInteger(stream, MessageType);
  StreamWriteInteger(stream, static_cast<int32_t>(ToBodys.size()));
  for (std::string_view body : ToBodys) StreamWriteString(stream, body);
  // The zero can't be left out: the reader reads ToGroups unconditionally and would take whatever
  // follows as its count.
  StreamWriteInteger(stream, 0);  // no group
}

// One statement per field keeps the reads in stream order. As arguments of a single function call
// they would run in an unspecified order and mix up the fields.
TCMDRouterMessage Stream2TCMDRouterMessage(TSharedMemory& stream, bool* intact) {
  TCMDRouterMessage rec;
  rec.SysFlag = StreamReadInteger(stream, intact);
  rec.From = StreamReadString(stream, intact);
  rec.MessageType = StreamReadInteger(stream, intact);
  StreamReadStringArray(stream, rec.ToBodys, intact);
  StreamReadStringArray(stream, rec.ToGroups, intact);
  return rec;
}

void TCMDRouterInit2Stream(TSharedMemory& stream, const TCMDRouterInit& rec) {
  StreamWriteRouterInfoArray(stream, rec.Bodys);
  StreamWriteStringArray(stream, rec.Groups);
}

TCMDRouterInit Stream2TCMDRouterInit(TSharedMemory& stream, bool* intact) {
  TCMDRouterInit rec;
  rec.Bodys = StreamReadRouterInfoArray(stream, intact);
  StreamReadStringArray(stream, rec.Groups, intact);
  return rec;
}

void TCMDBodyRegister2Stream(TSharedMemory& stream, const TCMDBodyRegister& rec) {
  StreamWriteString(stream, rec.Name);
  StreamWriteString(stream, rec.Guid);
  StreamWriteString(stream, rec.IP);
  StreamWriteString(stream, rec.version);
}

TCMDBodyRegister Stream2TCMDBodyRegister(TSharedMemory& stream, bool* intact) {
  TCMDBodyRegister rec;
  rec.Name = StreamReadString(stream, intact);
  rec.Guid = StreamReadString(stream, intact);
  rec.IP = StreamReadString(stream, intact);
  rec.version = StreamReadString(stream, intact);
  return rec;
}

// Begins with the same four strings as TCMDBodyRegister2Stream but shares no code with it, so a
// change to the common part has to be made in both pairs.
void TCMDBodyRegisterReply2Stream(TSharedMemory& stream, const TCMDBodyRegisterReply& rec) {
  StreamWriteString(stream, rec.Name);
  StreamWriteString(stream, rec.Guid);
  StreamWriteString(stream, rec.IP);
  StreamWriteString(stream, rec.version);
  StreamWriteDateTime(stream, rec.time);
  StreamWriteInteger(stream, rec.wait);
  StreamWriteBoolean(stream, rec.ok);
}

TCMDBodyRegisterReply Stream2TCMDBodyRegisterReply(TSharedMemory& stream, bool* intact) {
  TCMDBodyRegisterReply rec;
  rec.Name = StreamReadString(stream, intact);
  rec.Guid = StreamReadString(stream, intact);
  rec.IP = StreamReadString(stream, intact);
  rec.version = StreamReadString(stream, intact);
  rec.time = StreamReadDateTime(stream, intact);
  rec.wait = StreamReadInteger(stream, intact);
  rec.ok = StreamReadBoolean(stream, intact);
  return rec;
}

void TCMDBodyForceOffLine2Stream(TSharedMemory& stream, const TCMDBodyForceOffLine& rec) {
  StreamWriteString(stream, rec.Name);
  StreamWriteString(stream, rec.ForceLoginBodyIP);
}

TCMDBodyForceOffLine Stream2TCMDBodyForceOffLine(TSharedMemory& stream, bool* intact) {
  TCMDBodyForceOffLine rec;
  rec.Name = StreamReadString(stream, intact);
  rec.ForceLoginBodyIP = StreamReadString(stream, intact);
  return rec;
}

void TCMDGroupRegister2Stream(TSharedMemory& stream, const TCMDGroupRegister& rec) {
  StreamWriteString(stream, rec.GroupName);
}

TCMDGroupRegister Stream2TCMDGroupRegister(TSharedMemory& stream, bool* intact) {
  TCMDGroupRegister rec;
  rec.GroupName = StreamReadString(stream, intact);
  return rec;
}
