#pragma once
// The record kinds of the link: the byte that opens every record's
// plaintext. Each kind is named here once; the host, every feature, the
// viewer, the deck view, the worker bridge and the tests take it from here.
// All() tells each kind's name, which way it travels and whether the local
// viewer's page may send it; the page's own module of the kinds is made from
// this table when the viewer is built.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillmere::protocol {

// Host to phone: the link's own.
inline constexpr uint8_t kHello = 0x01;
inline constexpr uint8_t kPaired = 0x02;
inline constexpr uint8_t kVideoConfig = 0x03;
inline constexpr uint8_t kVideoFrame = 0x04;
inline constexpr uint8_t kPong = 0x05;
inline constexpr uint8_t kStatus = 0x09;
inline constexpr uint8_t kCursor = 0x0A;
inline constexpr uint8_t kCursorShape = 0x0D;
inline constexpr uint8_t kSystemStats = 0x0F;
inline constexpr uint8_t kDisplayList = 0x37;

// Host to phone: the features'.
inline constexpr uint8_t kClipboard = 0x06;  // text copied on the computer
inline constexpr uint8_t kSoundFormat = 0x07;
inline constexpr uint8_t kSoundChunk = 0x08;
inline constexpr uint8_t kMidiStatus = 0x18;  // MIDI_OUT: the port's status
inline constexpr uint8_t kMidiData = 0x19;    // MIDI_OUT: the bytes that came from the port
inline constexpr uint8_t kAgentDisk = 0x1E;
inline constexpr uint8_t kFilesOutFirst = 0x20;  // FILES_OUT: 0x20 plus the file-transfer message number
inline constexpr uint8_t kFilesOutLast = 0x2B;
inline constexpr uint8_t kAppsOutFirst = 0x30;  // APPS_OUT, one kind per answer
inline constexpr uint8_t kRunningApps = 0x30;
inline constexpr uint8_t kIcon = 0x31;
inline constexpr uint8_t kInstalledApps = 0x32;
inline constexpr uint8_t kFrontWindows = 0x33;
inline constexpr uint8_t kActionResult = 0x34;
inline constexpr uint8_t kWindowList = 0x35;
inline constexpr uint8_t kAppsOutLast = 0x35;
inline constexpr uint8_t kAgentContext = 0x38;
inline constexpr uint8_t kDeckEdit = 0x39;
inline constexpr uint8_t kNotice = 0x3A;
inline constexpr uint8_t kAgentSessions = 0x3B;
inline constexpr uint8_t kAgentResult = 0x3C;
inline constexpr uint8_t kAgentLimits = 0x3D;
inline constexpr uint8_t kAgentLimitAlert = 0x3E;
inline constexpr uint8_t kWorkKind = 0xB0;  // the kind of work in front

// Phone to host: the link's own.
inline constexpr uint8_t kClientInfo = 0x40;
inline constexpr uint8_t kSettings = 0x41;
inline constexpr uint8_t kPing = 0x42;
inline constexpr uint8_t kFrameAck = 0x43;
inline constexpr uint8_t kKeyFrameRequest = 0x44;
inline constexpr uint8_t kViewport = 0x45;  // the local viewer's picture area; the host ignores it
inline constexpr uint8_t kStopPicture = 0x47;
inline constexpr uint8_t kTelemetry = 0x48;
inline constexpr uint8_t kStatsWatch = 0x49;
inline constexpr uint8_t kSelectDisplay = 0x4C;
inline constexpr uint8_t kInputFirst = 0x50;  // the input records, MOUSE_ABS to RELEASE_ALL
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

// Phone to host: the features'.
inline constexpr uint8_t kMidiIn = 0x5D;
inline constexpr uint8_t kFilesFirst = 0x70;  // FILES_IN: 0x70 plus the file-transfer message number
inline constexpr uint8_t kFilesLast = 0x7F;
inline constexpr uint8_t kAppsFirst = 0x80;  // APPS_IN, one kind per request
inline constexpr uint8_t kWatchApps = 0x80;
inline constexpr uint8_t kStopApps = 0x81;
inline constexpr uint8_t kListInstalled = 0x82;
inline constexpr uint8_t kSendIcons = 0x83;
inline constexpr uint8_t kActivateApp = 0x84;
inline constexpr uint8_t kOpenApp = 0x85;
inline constexpr uint8_t kHideApp = 0x86;
inline constexpr uint8_t kQuitApp = 0x87;
inline constexpr uint8_t kNewWindow = 0x88;
inline constexpr uint8_t kRaiseApp = 0x89;
inline constexpr uint8_t kWatchWindows = 0x8A;
inline constexpr uint8_t kStopWindows = 0x8B;
inline constexpr uint8_t kGoToWindow = 0x8C;
inline constexpr uint8_t kCloseWindow = 0x8D;
inline constexpr uint8_t kAppsNone = 0x8E;
inline constexpr uint8_t kAppsLast = 0x8E;
inline constexpr uint8_t kDeckLayout = 0x90;
inline constexpr uint8_t kNoticeAck = 0x91;
inline constexpr uint8_t kAgentRequest = 0x92;
inline constexpr uint8_t kLimitsWatch = 0x93;
inline constexpr uint8_t kLimitsAck = 0x94;
inline constexpr uint8_t kContinueEdit = 0x9A;
inline constexpr uint8_t kAwaySetting = 0x9B;
inline constexpr uint8_t kAgentWatch = 0x9E;

// The direct-path upgrade.
inline constexpr uint8_t kDirectOffer = 0xA0;   // phone to host
inline constexpr uint8_t kDirectAnswer = 0xA1;  // host to phone
inline constexpr uint8_t kDirectSwitch = 0xA2;  // both ways
inline constexpr uint8_t kDirectGiveUp = 0xA3;  // both ways

enum class Way : uint8_t { kToPhone, kToHost, kBoth };

// A named kind, or a run of kinds under one name (FILES_IN, APPS_OUT, ...).
struct Kind {
  std::string_view name;
  uint8_t first = 0;
  uint8_t last = 0;
  Way way = Way::kToPhone;
  // The local viewer's page may send it, and the viewer passes it on to the
  // host: the picture's acknowledgements and the input the page makes. Every
  // other record from the page is dropped.
  bool from_page = false;
};

// Every kind of the link, by its first byte; the runs don't overlap.
std::span<const Kind> All();
// The kind or run that holds the byte; null for a byte no kind has.
const Kind* Find(uint8_t kind);
// How logs show a kind: its name and byte ("DECK_LAYOUT 0x90"), or the byte alone.
std::string Shown(uint8_t kind);

}  // namespace quillmere::protocol
