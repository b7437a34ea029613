#include "features/apps/answers.h"

#include <gtest/gtest.h>

namespace quillmere::apps {
namespace {

TEST(Answers, AFullWindowListIsRead) {
  auto w = ReadWindows(
      R"({"windows":[{"id":18446744073709551615,"pid":42,"app":"org.gnome.Terminal.desktop","appName":"Terminal",)"
      R"("title":"~","x":-5,"y":10,"w":800,"h":600,"monitor":1,"space":2,"minimized":true,"focused":true,)"
      R"("exe":"/usr/bin/gnome-terminal"},{"id":7}],)"
      R"("monitors":[{"x":0,"y":0,"w":1920,"h":1080,"primary":true}],"spaces":4,"activeSpace":2})");
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_EQ(w->windows.size(), 2u);
  const Window& a = w->windows[0];
  EXPECT_EQ(a.id, UINT64_MAX);
  EXPECT_EQ(a.pid, 42);
  EXPECT_EQ(a.app, "org.gnome.Terminal.desktop");
  EXPECT_EQ(a.app_name, "Terminal");
  EXPECT_EQ(a.title, "~");
  EXPECT_EQ((std::vector<int64_t>{a.x, a.y, a.w, a.h, a.monitor, a.space}),
            (std::vector<int64_t>{-5, 10, 800, 600, 1, 2}));
  EXPECT_TRUE(a.minimized && a.focused);
  EXPECT_EQ(a.exe, "/usr/bin/gnome-terminal");
  // Keys left out keep their zero values.
  EXPECT_EQ(w->windows[1].id, 7u);
  EXPECT_EQ(w->windows[1].monitor, -1);
  EXPECT_TRUE(w->windows[1].title.empty());
  ASSERT_EQ(w->monitors.size(), 1u);
  EXPECT_EQ(w->monitors[0].w, 1920);
  EXPECT_TRUE(w->monitors[0].primary);
  EXPECT_EQ(w->spaces, 4);
  EXPECT_EQ(w->active_space, 2);
}

TEST(Answers, AppsFocusAndResultsAreRead) {
  auto running = ReadRunning(
      R"([{"id":"a.desktop","name":"A","path":"/usr/share/applications/a.desktop","pid":9,"active":true,)"
      R"("hidden":false,"time":4000000000,"pids":[9,12]}])");
  ASSERT_TRUE(running) << running.error().message();
  ASSERT_EQ(running->size(), 1u);
  EXPECT_EQ((*running)[0].pids, (std::vector<int64_t>{9, 12}));
  EXPECT_FALSE(ReadRunning(R"([{"id":"a","pids":[9,"x"]}])"));
  EXPECT_EQ((*running)[0].path, "/usr/share/applications/a.desktop");
  EXPECT_EQ((*running)[0].pid, 9);
  EXPECT_TRUE((*running)[0].active);
  EXPECT_EQ((*running)[0].time, 4000000000u);

  auto installed = ReadInstalled(R"([{"id":"b.desktop","name":"B","path":"/b.desktop"}])");
  ASSERT_TRUE(installed);
  EXPECT_EQ((*installed)[0].name, "B");
  EXPECT_TRUE(ReadInstalled("null")->empty());

  auto focus = ReadFocus(R"({"window":{"id":3,"title":"T"},"dialog":true,"overview":false,"screen":{"w":640}})");
  ASSERT_TRUE(focus) << focus.error().message();
  ASSERT_TRUE(focus->window);
  EXPECT_EQ(focus->window->title, "T");
  EXPECT_TRUE(focus->dialog);
  EXPECT_EQ(focus->screen.w, 640);
  auto none = ReadFocus(R"({"window":null,"dialog":false,"overview":true,"screen":null})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->window);
  EXPECT_TRUE(none->overview);

  auto result = ReadResult(R"({"ok":true,"message":"","windows":[{"n":1,"title":"x","minimized":true}],"name":"Files"})");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->ok);
  EXPECT_EQ(result->windows, (std::vector<AppWindow>{{1, "x", true}}));
  EXPECT_EQ(result->name, "Files");
}

TEST(Answers, WrongShapesAreErrors) {
  struct Case {
    const char* json;
    const char* error;  // a part of the message
  };
  const Case cases[] = {
      {"{not json", "the shell's answer: "},
      {R"([])", "the window list is not an object"},
      {R"({"windows":{}})", "the key \"windows\" is not a list"},
      {R"({"windows":[{"id":-1}]})", "the key \"id\" is not a whole number of its range"},
      {R"({"windows":[{"id":1.5}]})", "the key \"id\" is not a whole number of its range"},
      {R"({"windows":[{"title":3}]})", "the key \"title\" is not text"},
      {R"({"windows":[{"focused":"yes"}]})", "the key \"focused\" is not true or false"},
      {R"({"windows":[7]})", "a window is not an object"},
      {R"({"spaces":"2"})", "the key \"spaces\" is not a number"},
  };
  for (const auto& c : cases) {
    auto w = ReadWindows(c.json);
    ASSERT_FALSE(w) << c.json;
    EXPECT_NE(w.error().message().find(c.error), std::string::npos) << c.json << ": " << w.error().message();
  }
  EXPECT_FALSE(ReadRunning(R"({"id":"a"})"));
  EXPECT_FALSE(ReadRunning(R"([{"time":-1}])"));
  EXPECT_FALSE(ReadRunning(R"([{"time":4294967296}])"));
  EXPECT_FALSE(ReadResult(R"({"ok":1})"));
  EXPECT_FALSE(ReadFocus(R"({"window":"w"})"));
}

}  // namespace
}  // namespace quillmere::apps
