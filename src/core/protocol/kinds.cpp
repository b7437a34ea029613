#include "core/protocol/kinds.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace quillmere::protocol {

namespace {

constexpr auto kPhone = Way::kToPhone;
constexpr auto kHost = Way::kToHost;
constexpr bool kFromPage = true;

constexpr std::array kAll = std::to_array<Kind>({
    {"HELLO", kHello, kHello, kPhone},
    {"PAIRED", kPaired, kPaired, kPhone},
    {"VIDEO_CONFIG", kVideoConfig, kVideoConfig, kPhone},
    {"VIDEO_FRAME", kVideoFrame, kVideoFrame, kPhone},
    {"PONG", kPong, kPong, kPhone},
    {"CLIPBOARD", kClipboard, kClipboard, kPhone},
    {"SOUND_FORMAT", kSoundFormat, kSoundFormat, kPhone},
    {"SOUND_CHUNK", kSoundChunk, kSoundChunk, kPhone},
    {"STATUS", kStatus, kStatus, kPhone},
    {"CURSOR", kCursor, kCursor, kPhone},
    {"CURSOR_SHAPE", kCursorShape, kCursorShape, kPhone},
    {"SYSTEM_STATS", kSystemStats, kSystemStats, kPhone},
    {"MIDI_OUT", kMidiStatus, kMidiData, kPhone},
    {"AGENT_DISK", kAgentDisk, kAgentDisk, kPhone},
    {"FILES_OUT", kFilesOutFirst, kFilesOutLast, kPhone},
    {"APPS_OUT", kAppsOutFirst, kAppsOutLast, kPhone},
    {"DISPLAY_LIST", kDisplayList, kDisplayList, kPhone},
    {"AGENT_CONTEXT", kAgentContext, kAgentContext, kPhone},
    {"DECK_EDIT", kDeckEdit, kDeckEdit, kPhone},
    {"NOTICE", kNotice, kNotice, kPhone},
    {"AGENT_SESSIONS", kAgentSessions, kAgentSessions, kPhone},
    {"AGENT_RESULT", kAgentResult, kAgentResult, kPhone},
    {"AGENT_LIMITS", kAgentLimits, kAgentLimits, kPhone},
    {"AGENT_LIMIT_ALERT", kAgentLimitAlert, kAgentLimitAlert, kPhone},
    {"CLIENT_INFO", kClientInfo, kClientInfo, kHost},
    {"SETTINGS", kSettings, kSettings, kHost},
    {"PING", kPing, kPing, kHost},
    {"FRAME_ACK", kFrameAck, kFrameAck, kHost, kFromPage},
    {"KEY_FRAME_REQUEST", kKeyFrameRequest, kKeyFrameRequest, kHost, kFromPage},
    {"VIEWPORT", kViewport, kViewport, kHost},
    {"STOP_PICTURE", kStopPicture, kStopPicture, kHost},
    {"TELEMETRY", kTelemetry, kTelemetry, kHost},
    {"STATS_WATCH", kStatsWatch, kStatsWatch, kHost},
    {"SELECT_DISPLAY", kSelectDisplay, kSelectDisplay, kHost},
    {"MOUSE_ABS", kMouseAbs, kMouseAbs, kHost, kFromPage},
    {"MOUSE_REL", kMouseRel, kMouseRel, kHost, kFromPage},
    {"MOUSE_BUTTON", kMouseButton, kMouseButton, kHost, kFromPage},
    {"SCROLL", kScroll, kScroll, kHost, kFromPage},
    {"KEY", kKey, kKey, kHost, kFromPage},
    {"TEXT", kText, kText, kHost, kFromPage},
    {"PHONE_CLIPBOARD", kPhoneClipboard, kPhoneClipboard, kHost, kFromPage},
    {"ACTION", kAction, kAction, kHost, kFromPage},
    {"PASTE_TEXT", kPasteText, kPasteText, kHost},
    {"UNLOCK", kUnlock, kUnlock, kHost},
    {"RELEASE_ALL", kReleaseAll, kReleaseAll, kHost, kFromPage},
    {"MIDI_IN", kMidiIn, kMidiIn, kHost},
    {"FILES_IN", kFilesFirst, kFilesLast, kHost},
    {"APPS_IN", kAppsFirst, kAppsLast, kHost},
    {"DECK_LAYOUT", kDeckLayout, kDeckLayout, kHost},
    {"NOTICE_ACK", kNoticeAck, kNoticeAck, kHost},
    {"AGENT_REQUEST", kAgentRequest, kAgentRequest, kHost},
    {"LIMITS_WATCH", kLimitsWatch, kLimitsWatch, kHost},
    {"LIMITS_ACK", kLimitsAck, kLimitsAck, kHost},
    {"CONTINUE_EDIT", kContinueEdit, kContinueEdit, kHost},
    {"AWAY_SETTING", kAwaySetting, kAwaySetting, kHost},
    {"AGENT_WATCH", kAgentWatch, kAgentWatch, kHost},
    {"DIRECT_OFFER", kDirectOffer, kDirectOffer, kHost},
    {"DIRECT_ANSWER", kDirectAnswer, kDirectAnswer, kPhone},
    {"DIRECT_SWITCH", kDirectSwitch, kDirectSwitch, Way::kBoth},
    {"DIRECT_GIVE_UP", kDirectGiveUp, kDirectGiveUp, Way::kBoth},
    {"WORK_KIND", kWorkKind, kWorkKind, kPhone},
});

constexpr bool InOrder() {
  for (size_t i = 0; i < kAll.size(); ++i) {
    if (kAll[i].first > kAll[i].last) return false;
    if (i > 0 && kAll[i].first <= kAll[i - 1].last) return false;
  }
  return true;
}
static_assert(InOrder(), "the kinds go by their first byte and their runs don't overlap");

// What the page may send is one kind each, going to the host.
constexpr bool PageSendsSingleKindsToTheHost() {
  for (const Kind& k : kAll)
    if (k.from_page && (k.first != k.last || k.way != Way::kToHost)) return false;
  return true;
}
static_assert(PageSendsSingleKindsToTheHost(), "a page sends single kinds, to the host");

}  // namespace

std::span<const Kind> All() { return kAll; }

const Kind* Find(uint8_t kind) {
  const auto it = std::find_if(kAll.begin(), kAll.end(), [kind](const Kind& k) { return kind <= k.last; });
  return it != kAll.end() && kind >= it->first ? &*it : nullptr;
}

std::string Shown(uint8_t kind) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", kind);
  const Kind* k = Find(kind);
  return k != nullptr ? std::string(k->name) + " " + hex : std::string(hex);
}

}  // namespace quillmere::protocol
