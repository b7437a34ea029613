// The main window of the tray application: its controls, what they show of
// a State, its commands and the QR code's painting.

#include <windows.h>

#include <commctrl.h>
#include <imm.h>

#include "platform/windows/winui/app.h"
#include "platform/windows/winui/dialogs.h"

namespace quillmere::winui {

namespace {

struct Spec {
  const wchar_t* cls;
  int x, y, w, h;
  DWORD style;
  int id;
  int font;  // 0 title, 1 body, 2 heading, 3 code
};

constexpr DWORD kStatic = SS_NOPREFIX;
constexpr DWORD kCheck = WS_TABSTOP | BS_AUTOCHECKBOX;
constexpr DWORD kList = WS_BORDER | WS_VSCROLL | WS_TABSTOP | LBS_NOTIFY;

}  // namespace

base::Status App::CreateControls(HWND h) {
  const Words& w = *say_;
  const unsigned dpi = win_.dpi;
  win_.fonts = {Font(L"Segoe UI", 16, 600, dpi), Font(L"Segoe UI", 9, 400, dpi), Font(L"Segoe UI", 9, 600, dpi),
                Font(L"Consolas", 17, 600, dpi)};
  auto make = [&](const Spec& s, std::string_view text) {
    HWND c = Child(s.cls, text, s.style, Scaled(s.x, dpi), Scaled(s.y, dpi), Scaled(s.w, dpi), Scaled(s.h, dpi), h,
                   s.id);
    SendMessageW(c, WM_SETFONT, WPARAM(win_.fonts[size_t(s.font)]), TRUE);
    return c;
  };
  make({L"STATIC", 20, 12, 360, 30, kStatic, 0, 0}, "Quillmere");
  win_.status = make({L"STATIC", 20, 44, 360, 68, kStatic, 0, 1}, "");
  make({L"STATIC", 20, 114, 360, 18, kStatic, 0, 2}, w.pair_heading);
  win_.code = make({L"STATIC", 204, 140, 176, 32, kStatic, 0, 3}, "");
  win_.hint = make({L"STATIC", 204, 178, 176, 84, kStatic, 0, 1}, "");
  win_.new_code = make({L"BUTTON", 204, 274, 176, 28, WS_TABSTOP, kIdNewCode, 1}, w.new_code);
  win_.code_edit =
      make({L"EDIT", 20, 316, 268, 26, WS_BORDER | WS_TABSTOP | ES_UPPERCASE | ES_AUTOHSCROLL, kIdCodeEdit, 1}, "");
  make({L"BUTTON", 296, 315, 84, 28, WS_TABSTOP, kIdLink, 1}, w.link);
  make({L"STATIC", 20, 356, 260, 18, kStatic, 0, 2}, w.phones_heading);
  make({L"BUTTON", 296, 350, 84, 24, WS_TABSTOP, kIdForget, 1}, w.forget);
  win_.phones = make({L"LISTBOX", 20, 378, 360, 62, kList, 0, 1}, "");
  make({L"STATIC", 20, 454, 360, 18, kStatic, 0, 2}, w.settings_heading);
  const std::string_view boxes[] = {w.anywhere, w.start_at_sign_in, w.awake_plugged_in, w.awake_on_battery,
                                    w.auto_update};
  for (int i = 0; i < 5; ++i) {
    win_.checks[size_t(i)] = make({L"BUTTON", 20, 476 + 24 * i, 360, 22, kCheck, kIdAnywhere + i, 1}, boxes[i]);
  }
  win_.continues_head = make({L"STATIC", 20, 604, 260, 18, kStatic, 0, 2}, w.continues_heading);
  make({L"BUTTON", 296, 598, 84, 24, WS_TABSTOP, kIdCancel, 1}, w.cancel);
  win_.continues = make({L"LISTBOX", 20, 626, 360, 44, kList, 0, 1}, "");
  make({L"STATIC", 20, 683, 176, 18, kStatic, 0, 1}, winwords::Say(w.version, m_.version, m_.build));
  win_.pause = make({L"BUTTON", 204, 678, 84, 28, WS_TABSTOP, kIdPause, 1}, w.pause);
  make({L"BUTTON", 296, 678, 84, 28, WS_TABSTOP, kIdQuit, 1}, w.quit);
  if (win_.status == nullptr || win_.continues == nullptr) return base::Fail("CreateWindowEx STATIC: no controls");

  SendMessageW(win_.code_edit, EM_SETCUEBANNER, 1, LPARAM(Str(w.code_cue)));
  SendMessageW(win_.code_edit, EM_SETLIMITTEXT, 24, 0);
  ImmAssociateContextEx(win_.code_edit, nullptr, 0);
  return {};
}

void App::Update(const State& s) {
  const bool first = !win_.drawn;
  const View v = MakeView(*say_, m_.name, s, std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now()));
  const View& old = win_.view;
  auto text = [&](HWND c, const std::string& now, const std::string& before) {
    if (first || now != before) SetText(c, now);
  };
  text(win_.status, v.status, old.status);
  text(win_.code, v.code, old.code);
  text(win_.hint, v.hint, old.hint);
  text(win_.new_code, v.new_code_button, old.new_code_button);
  text(win_.pause, v.pause_button, old.pause_button);
  if (first || v.qr_link != win_.qr_link) {
    win_.qr_link = v.qr_link;
    win_.qr.reset();
    if (!v.qr_link.empty()) {
      if (auto qr = pairlink::EncodeQr(v.qr_link)) win_.qr = std::move(*qr);
    }
    RECT area{Scaled(kQrLeft, win_.dpi), Scaled(kQrTop, win_.dpi), Scaled(kQrRight, win_.dpi),
              Scaled(kQrBottom, win_.dpi)};
    InvalidateRect(hwnd_, &area, TRUE);
  }
  auto list = [&](HWND c, const std::vector<std::string>& now, const std::vector<std::string>& before) {
    if (!first && now == before) return;
    const LRESULT selected = SendMessageW(c, LB_GETCURSEL, 0, 0);
    SendMessageW(c, LB_RESETCONTENT, 0, 0);
    for (const std::string& line : now) SendMessageW(c, LB_ADDSTRING, 0, LPARAM(Wide(line).c_str()));
    SendMessageW(c, LB_SETCURSEL, WPARAM(selected), 0);
  };
  list(win_.phones, v.phone_lines, old.phone_lines);
  text(win_.continues_head, v.continues_head, old.continues_head);
  list(win_.continues, v.continue_lines, old.continue_lines);
  for (size_t i = 0; i < v.checks.size(); ++i) {
    if (first || v.checks[i] != old.checks[i]) {
      SendMessageW(win_.checks[i], BM_SETCHECK, v.checks[i] ? BST_CHECKED : BST_UNCHECKED, 0);
    }
  }
  win_.shown = s;
  win_.view = v;
  win_.drawn = true;
}

std::pair<LRESULT, bool> App::WindowMessage(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_PAINT:
      Paint(h);
      return {0, true};
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
      SetBkMode(reinterpret_cast<HDC>(wp), TRANSPARENT);
      return {LRESULT(GetSysColorBrush(COLOR_WINDOW)), true};
    case WM_COMMAND: {
      if (HIWORD(wp) != 0) return {0, false};
      const int id = LOWORD(wp);
      const State& shown = win_.shown;
      switch (id) {
        case kIdOk:
          if (GetFocus() == win_.code_edit) LinkWithCode();
          break;
        case kIdNewCode:
          if (!shown.setup_code.empty()) {
            if (m_.use_own_code) m_.use_own_code();
          } else if (m_.new_code) {
            m_.new_code();
          }
          break;
        case kIdPause:
          if (m_.set_paused) m_.set_paused(!shown.paused);
          break;
        case kIdQuit: Quit(); return {0, true};
        case kIdAnywhere:
        case kIdStartAtSignIn:
        case kIdStayAwake:
        case kIdAwakeOnBattery:
        case kIdAutoUpdate: {
          const bool on = SendMessageW(reinterpret_cast<HWND>(lp), BM_GETCHECK, 0, 0) == BST_CHECKED;
          const std::function<void(bool)>* set[] = {&m_.set_anywhere, &m_.set_start_at_sign_in, &m_.set_stay_awake,
                                                     &m_.set_awake_on_battery, &m_.set_auto_update};
          if (*set[id - kIdAnywhere]) (*set[id - kIdAnywhere])(on);
          break;
        }
        case kIdForget: ForgetPhone(); break;
        case kIdCancel: CancelContinue(); break;
        case kIdLink: LinkWithCode(); break;
        default: return {0, false};
      }
      Refresh();
      return {0, true};
    }
    default: return {0, false};
  }
}

void App::LinkWithCode() {
  const std::string typed = GetText(win_.code_edit);
  if (typed.empty() || !m_.link_with_code) return;
  const Typed t = TypedCode(*say_, typed, win_.shown.phones.size());
  if (!t.problem.empty()) {
    Inform(hwnd_, t.problem);
    return;
  }
  if (!Confirm(hwnd_, t.question, true)) return;
  SetText(win_.code_edit, "");
  m_.link_with_code(t.code);
}

void App::ForgetPhone() {
  const int selected = int(SendMessageW(win_.phones, LB_GETCURSEL, 0, 0));
  const auto phone = ForgetTarget(win_.shown, selected);
  if (!phone || !m_.forget) return;
  if (Confirm(hwnd_, winwords::Say(say_->forget_question, phone->name), false)) m_.forget(*phone);
}

void App::CancelContinue() {
  const int selected = int(SendMessageW(win_.continues, LB_GETCURSEL, 0, 0));
  const auto c = CancelTarget(win_.shown, selected);
  if (!c || !m_.cancel_continue) return;
  if (Confirm(hwnd_, winwords::Say(say_->cancel_continue_question, c->what), false)) m_.cancel_continue(c->id);
}

void App::Paint(HWND h) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(h, &ps);
  if (win_.qr) {
    const pairlink::QrCode& qr = *win_.qr;
    const QrPlacement p = PlaceQr(qr.size, win_.dpi);
    HBRUSH black = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    for (int y = 0; y < qr.size; ++y) {
      for (int x = 0; x < qr.size;) {
        if (!qr.At(x, y)) {
          ++x;
          continue;
        }
        int end = x;
        while (end < qr.size && qr.At(end, y)) ++end;
        RECT run{p.x + x * p.module, p.y + y * p.module, p.x + end * p.module, p.y + (y + 1) * p.module};
        FillRect(dc, &run, black);
        x = end;
      }
    }
  }
  EndPaint(h, &ps);
}

}  // namespace quillmere::winui
