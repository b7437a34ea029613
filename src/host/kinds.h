#pragma once
// Record kinds: the byte that opens every record's plaintext.

#include <cstdint>

namespace quillmere::host {

// Host to peer.
inline constexpr uint8_t kHello = 0x01;
inline constexpr uint8_t kPaired = 0x02;
inline constexpr uint8_t kVideoConfig = 0x03;
inline constexpr uint8_t kVideoFrame = 0x04;
inline constexpr uint8_t kPong = 0x05;
inline constexpr uint8_t kSoundFormat = 0x07;
inline constexpr uint8_t kSoundChunk = 0x08;
inline constexpr uint8_t kStatus = 0x09;
// The pointer and the displays, host to peer.
inline constexpr uint8_t kCursor = 0x0A;
inline constexpr uint8_t kCursorShape = 0x0D;
inline constexpr uint8_t kDisplayList = 0x37;
inline constexpr uint8_t kSystemStats = 0x0F;
// The agent in front, host to peer.
inline constexpr uint8_t kAgentContext = 0x38;
// The computer's features, host to peer.
inline constexpr uint8_t kClipboard = 0x06;  // text copied on the computer
inline constexpr uint8_t kMidiStatus = 0x18;
inline constexpr uint8_t kMidiData = 0x19;
inline constexpr uint8_t kNotice = 0x3A;
inline constexpr uint8_t kWorkKind = 0xB0;  // WORK_KIND: the kind of work in front

// Peer to host.
inline constexpr uint8_t kClientInfo = 0x40;
inline constexpr uint8_t kSettings = 0x41;
inline constexpr uint8_t kPing = 0x42;
inline constexpr uint8_t kFrameAck = 0x43;
inline constexpr uint8_t kKeyFrameRequest = 0x44;
inline constexpr uint8_t kStopPicture = 0x47;
inline constexpr uint8_t kTelemetry = 0x48;
inline constexpr uint8_t kStatsWatch = 0x49;
inline constexpr uint8_t kSelectDisplay = 0x4C;
inline constexpr uint8_t kInputFirst = 0x50;  // MOUSE_ABS
inline constexpr uint8_t kMouseAbs = 0x50;
inline constexpr uint8_t kMouseRel = 0x51;
inline constexpr uint8_t kMouseButton = 0x52;
inline constexpr uint8_t kScroll = 0x53;
inline constexpr uint8_t kKey = 0x54;
inline constexpr uint8_t kText = 0x55;
inline constexpr uint8_t kPhoneClipboard = 0x56;
inline constexpr uint8_t kAction = 0x57;
inline constexpr uint8_t kPasteText = 0x58;
inline constexpr uint8_t kUnlock = 0x59;
inline constexpr uint8_t kReleaseAll = 0x5A;
inline constexpr uint8_t kInputLast = 0x5A;

// Agent records: the session list and action results out, session actions in.
inline constexpr uint8_t kAgentSessions = 0x3B;
inline constexpr uint8_t kAgentResult = 0x3C;
// The agents' usage limits and their alerts, host to peer.
inline constexpr uint8_t kAgentLimits = 0x3D;
inline constexpr uint8_t kAgentLimitAlert = 0x3E;
// The agents' disk use, host to peer.
inline constexpr uint8_t kAgentDisk = 0x1E;
// The computer's features, peer to host.
inline constexpr uint8_t kMidiIn = 0x5D;
inline constexpr uint8_t kFilesFirst = 0x70;  // FILES_IN
inline constexpr uint8_t kFilesLast = 0x7F;
inline constexpr uint8_t kAppsFirst = 0x80;  // APPS_IN
inline constexpr uint8_t kAppsLast = 0x8E;
inline constexpr uint8_t kDeckLayout = 0x90;
inline constexpr uint8_t kNoticeAck = 0x91;
inline constexpr uint8_t kAgentRequest = 0x92;
inline constexpr uint8_t kLimitsWatch = 0x93;
inline constexpr uint8_t kLimitsAck = 0x94;
inline constexpr uint8_t kContinueEdit = 0x9A;
inline constexpr uint8_t kAwaySetting = 0x9B;
inline constexpr uint8_t kAgentWatch = 0x9E;

// The Control Deck's queued edits, host to peer (its layout and notices are with the features above).
inline constexpr uint8_t kDeckEdit = 0x39;

// The direct-path upgrade, both ways.
inline constexpr uint8_t kDirectOffer = 0xA0;
inline constexpr uint8_t kDirectAnswer = 0xA1;
inline constexpr uint8_t kDirectSwitch = 0xA2;
inline constexpr uint8_t kDirectGiveUp = 0xA3;

}  // namespace quillmere::host
