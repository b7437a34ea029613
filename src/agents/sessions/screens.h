#pragma once
// The choices of a waiting session's on-screen menu, read now and then for
// sessions whose page a phone has open and put into that page's question.
// The list entry's short question never carries them.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/activity/choices.h"
#include "agents/sessions/session.h"

namespace quillmere::agents::sessions {

// Whether a session's choices can be read off its screen; console: this
// platform reads console windows.
bool ReadsChoices(const Session& s, bool console);
// The session with these choices (or none) in its page question.
Session WithChoices(const std::optional<agents::activity::Choices>& got, const Session& s);
bool SameChoices(const std::optional<agents::activity::Choices>& a, const std::optional<agents::activity::Choices>& b);

// One session's screen reading.
struct ScreenRead {
  std::string ask;  // the question it belongs to
  std::optional<agents::activity::Choices> got;
  Time next{};
  bool reading = false;
};

// The readings of one sessions service; its loop task alone calls it.
class ScreenReads {
 public:
  // Starts a reading of a copy of the session (without its details) for that question.
  using Start = std::function<void(const std::string& id, std::shared_ptr<ScreenRead> record, const Session& copy,
                                   const agents::activity::Asked& asked)>;

  // Starts the readings that are due for the open sessions that qualify,
  // forgets the others, and puts the choices into the list.
  void Read(std::vector<Session>& list, const std::set<std::string>& open, Time now,
            const std::function<bool(const Session&)>& reads, const Start& start);
  // A reading came back; true when the list's choices changed.
  bool Returned(std::vector<Session>& list, const std::string& id, const std::shared_ptr<ScreenRead>& record,
                std::optional<agents::activity::Choices> got, Time now);
  void Put(std::vector<Session>& list) const;
  void Clear() { screens_.clear(); }
  size_t Size() const { return screens_.size(); }

  Duration again = std::chrono::seconds(2);  // after a reading that found nothing
  Duration hold = std::chrono::seconds(10);  // after one that found choices

 private:
  std::map<std::string, std::shared_ptr<ScreenRead>> screens_;
};

}  // namespace quillmere::agents::sessions
