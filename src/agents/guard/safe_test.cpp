// The clearly-safe side: option specs, path tests with globs, the per-program
// rules and the safe forms of file, edit and developer tools.
#include <gtest/gtest.h>

#include <memory>

#include "agents/guard/fake_env.h"
#include "agents/guard/flags.h"
#include "agents/guard/guard.h"
#include "agents/guard/rules.h"
#include "core/base/json.h"

namespace quillmere::agents::guard {
namespace {

Words W(std::initializer_list<const char*> texts) {
  Words out;
  for (const char* t : texts) out.push_back(Word::Plain(t));
  return out;
}

TEST(Flags, Parse) {
  struct Case {
    const char* key;
    Words words;
    std::string bad;
  } cases[] = {
      {"head", W({"-20", "file"}), ""},
      {"head", W({"-n", "-5", "file"}), ""},
      {"head", W({"-n", "-x", "file"}), "-n"},
      {"grep", W({"-e", "-foo", "file"}), ""},
      {"grep", W({"--regexp=-foo", "file"}), ""},
      {"grep", W({"--include=-x", "file"}), "--include=-x"},
      {"git branch", W({"--sort=-committerdate"}), ""},
      {"ls", W({"-la"}), ""},
      {"ls", W({"-l5"}), "-l5"},
      {"jq", W({"--arg", "name", "value", "."}), ""},
      {"jq", W({"--arg=name", "value", "."}), "--arg=name"},
      {"jq", W({"--arg", "name"}), "--arg"},
      {"npx", W({"--yes", "true"}), "--yes"},
      {"npx", W({"--yes", "cowsay"}), ""},
      {"nokey", W({"-x"}), "-x"},
      {"nokey", W({"a", "b"}), ""},
      {"ls", W({"--", "-rf"}), ""},
      {"ls", W({"---"}), "---"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseFlags(c.key, c.words).bad, c.bad) << c.key;

  ParsedFlags p = ParseFlags("go test", W({"./...", "-args", "-v"}));
  EXPECT_EQ(p.rest.size(), 1u);
  EXPECT_FALSE(p.seen.count("v"));
  p = ParseFlags("uv run", W({"--frozen", "pytest", "-x"}));
  ASSERT_EQ(p.rest.size(), 2u);
  EXPECT_EQ(p.rest[0].text, "pytest");
  EXPECT_EQ(p.rest_at, 1u);
  p = ParseFlags("cp", W({"-tout", "a", "b"}));
  ASSERT_EQ(p.writes.size(), 1u);
  EXPECT_EQ(p.writes[0].text, "out");
  FlagSpec word = ParseSpec("word: -only-testing= -x");
  p = ParseFlagsWith(word, W({"-only-testing:Tests"}));
  EXPECT_EQ(p.bad, "");
  ASSERT_EQ(p.values["only-testing"].size(), 1u);
  EXPECT_EQ(p.values["only-testing"][0].text, "Tests");
  EXPECT_TRUE(InlineSetting("line-length=100"));
  EXPECT_FALSE(InlineSetting("lint.select=../x"));
  EXPECT_FALSE(InlineSetting("fix=1\nx"));
  EXPECT_TRUE(InlineFix(" fix =true"));
  EXPECT_TRUE(PlainWord("a.b_c-d:e,f+g"));
  EXPECT_FALSE(PlainWord("a/b"));
  EXPECT_EQ(FlagSpecs().size(), 175u);
}

TEST(Forms, SedAwkPerl) {
  EXPECT_TRUE(ReadOnlySed("1,20p"));
  EXPECT_TRUE(ReadOnlySed("/a\\/b/,$d; s|x|y|g; q5"));
  EXPECT_FALSE(ReadOnlySed("s/a/b/w out"));
  EXPECT_FALSE(ReadOnlySed("{p}"));
  EXPECT_FALSE(ReadOnlySed("e ls"));
  EXPECT_TRUE(SedFiles(W({"-n", "1,5p", "f"})).ok);
  EXPECT_FALSE(SedFiles(W({"-ne", "p", "f"})).ok);
  EXPECT_TRUE(SedEdit(W({"-i", "s/a/b/", "f"})).ok);
  EXPECT_TRUE(SedEdit(W({"-i.bak", "-e", "s/a/b/", "f"})).ok);
  EXPECT_TRUE(SedEdit(W({"--in-place=.orig", "s/a/b/", "f"})).ok);
  EXPECT_FALSE(SedEdit(W({"-i", "s/a/b/", "w"})).ok);
  EXPECT_FALSE(SedEdit(W({"-i,x", "s/a/b/", "f"})).ok);
  Words empty_suffix = W({"-i", "", "s/a/b/", "f"});
  empty_suffix[1].quoted = true;
  EXPECT_TRUE(SedEdit(empty_suffix).ok);
  EXPECT_TRUE(SedMightTouchFiles("w out"));
  EXPECT_TRUE(SedMightTouchFiles("1,3s/a/b/w x"));
  EXPECT_FALSE(SedMightTouchFiles("f"));
  EXPECT_TRUE(AwkFiles(W({"-F:", "{print $1}", "f"})).ok);
  EXPECT_FALSE(AwkFiles(W({"{system(\"ls\")}"})).ok);
  EXPECT_FALSE(AwkFiles(W({"-f", "prog.awk"})).ok);
  EXPECT_TRUE(PerlEdit(W({"-pi", "-e", "s/a/b/g", "f"})).ok);
  EXPECT_TRUE(PerlEdit(W({"-i.bak", "-pe", "s/a/b/", "f"})).ok);
  EXPECT_FALSE(PerlEdit(W({"-i", "-e", "s/a/b/", "f"})).ok);
  EXPECT_FALSE(PerlEdit(W({"-pie", "s/a/b/", "f"})).ok);
  EXPECT_FALSE(PlainSubstitution("s/a/${x}/"));
  EXPECT_FALSE(PlainSubstitution("s/a/b/e"));
  EXPECT_TRUE(PlainSubstitution(" s#a#b#gi; "));
  EXPECT_TRUE(SimpleMode("644"));
  EXPECT_TRUE(SimpleMode("u+x,go-w"));
  EXPECT_FALSE(SimpleMode("4755"));
  EXPECT_FALSE(SimpleMode("u+s"));
  EXPECT_FALSE(SimpleMode("g=u"));
  EXPECT_FALSE(SimpleMode("u+"));
  EXPECT_TRUE(GlobPart("a?c", "abbbc"));
  EXPECT_TRUE(GlobPart("*.GO", "x.go"));
  EXPECT_FALSE(GlobPart("*.go", "x.rs"));
  EXPECT_TRUE(GlobPart("[ab]", "zzz"));
}

class Safe : public ::testing::Test {
 protected:
  std::shared_ptr<FakeFs> fs = std::make_shared<FakeFs>();
  Env env;
  void SetUp() override {
    for (const char* f : {"/home/u/proj/src/a.go", "/home/u/proj/src/b.go", "/home/u/proj/scripts/deploy.sh",
                          "/home/u/proj/.venv/bin/activate", "/home/u/proj/spec/a_spec.rb",
                          "/home/u/proj/test/x.js", "/home/u/proj/tests/test_a.py", "/home/u/proj/main.go",
                          "/home/u/proj/in.bin", "/home/u/proj/.git/HEAD"})
      fs->File(f);
    fs->Link("/home/u/proj/src/escape", "/etc");
    env = FakeLinuxEnv(fs);
  }
  std::string Judge(const std::string& cmd) {
    auto r = Classify("Bash", base::WriteJson(base::Json{{"command", cmd}}), env);
    return r ? r->top.risk + " " + r->top.what : "safe";
  }
  void Check(const std::vector<std::pair<std::string, std::string>>& cases) {
    for (const auto& [cmd, want] : cases) EXPECT_EQ(Judge(cmd), want) << cmd;
  }
};

TEST_F(Safe, ShapesAndPaths) {
  Check({
      {"ls > files.txt", "safe"},
      {"ls > ~/x", "outside ~/x"},
      {"ls 2> /dev/null", "safe"},
      {"cat < notes.txt", "safe"},
      {"cat < /dev/null", "read /dev/null"},
      {"cat <<< text", "safe"},
      {"ls > out{1,2}", "unknown "},
      {"ls > *.txt", "unknown "},
      {"LC_ALL=C sort x", "safe"},
      {"NODE_ENV=test", "safe"},
      {"time -p ls", "safe"},
      {"timeout -s KILL 5 ls", "safe"},
      {"timeout --kill-after=2 5m make test", "safe"},
      {"timeout ls", "unknown "},
      {"timeout -q 5 ls", "unknown "},
      {"if true; then ls; fi", "unknown "},
      {"*.sh", "unknown "},
      {"cat src/*.go", "safe"},
      {"cat src/*", "unknown "},
      {"cat /home/u/proj/src/*.go", "unknown "},
      {"cat ../*", "unknown "},
      {"cd /tmp", "safe"},
      {"cd -", "unknown "},
      {"cd", "read ~"},
      {"cd src ~", "safe"},
  });
}

TEST_F(Safe, PerProgramRules) {
  Check({
      {"less +G file", "unlisted less"},
      {"sort -o out.txt in.txt", "safe"},
      {"sort -o /etc/out.txt in.txt", "outside /etc/out.txt"},
      {"xxd in.bin /etc/out.hex", "outside /etc/out.hex"},
      {"prettier --write src", "safe"},
      {"prettier --write /etc", "outside /etc"},
      {"prettier --check /etc", "read /etc"},
      {"black /etc", "outside /etc"},
      {"black --check /etc", "read /etc"},
      {"ruff --config fix=true check /etc", "outside /etc"},
      {"ruff --config pyproject.toml check", "safe"},
      {"ruff --config /etc/x.toml check", "unlisted ruff"},
      {"mypy @args.txt", "unlisted mypy"},
      {"pytest tests/test_a.py::test_b[x-1]", "safe"},
      {"pytest tests/test_a.py::../x", "unlisted pytest"},
      {"jest '{a,b}.test.js'", "unlisted jest"},
      {"mocha 'test/**/*.js'", "safe"},
      {"rspec spec/a_spec.rb:12", "safe"},
      {"rspec --pattern '../**/*.rb'", "unlisted rspec"},
      {"grep -r foo src", "safe"},
      {"grep -e foo -e bar /etc", "read /etc"},
      {"grep foo", "safe"},
      {"find -L /etc -name x", "read /etc"},
      {"find . -name x", "safe"},
      {"find . -name x -exec rm {} +", "delete ."},
      {"find . -fprint /etc/x", "unlisted find"},
      {"jq -f prog.jq data.json", "safe"},
      {"gh pr view 12 --json title", "safe"},
      {"gh pr merge 12", "unlisted gh pr"},
      {"docker ps -a", "safe"},
      {"docker run x", "unlisted docker run"},
      {"docker", "unlisted docker"},
      {"kubectl get pods", "safe"},
      {"kubectl delete pod x", "infra kubectl delete"},
      {"cargo publish --dry-run", "safe"},
      {"cargo publish", "publish cargo publish"},
      {"gradle :app:testDebugUnitTest", "safe"},
      {"gradle publish", "publish gradle publish"},
      {"make deploy", "unlisted make deploy"},
      {"make PATH=/x", "unknown "},
      {"xcodebuild -scheme App build CODE_SIGNING_ALLOWED=NO", "safe"},
      {"xcodebuild build FOO=1", "unlisted xcodebuild"},
      {"export FOO=1", "unknown "},
      {"export LC_ALL=C", "safe"},
      {"export FOO", "unlisted export"},
      {"source ~/.bashrc", "unlisted source"},
      {"node --test", "safe"},
      {"node scripts/deploy.sh", "safe"},
      {"node -e 1", "code node"},
      {"uv run pytest -x", "safe"},
      {"uv run", "unlisted uv run"},
      {"arch -x86_64 zsh", "unlisted arch"},
      {"arch", "safe"},
      {"frobnicate", "unlisted frobnicate"},
      {"./missing.sh", "unlisted missing.sh"},
      {"./scripts/deploy.sh", "publish deploy.sh"},
      {"bash -x scripts/deploy.sh", "publish deploy.sh"},
      {"bash -c 'ls'", "shell bash"},
      {"chmod +x scripts/deploy.sh", "safe"},
      {"chmod -v 644 src/a.go", "safe"},
      {"chmod 4755 src/a.go", "unlisted chmod"},
      {"chmod 644 .git/HEAD", "autorun .git/HEAD"},
      {"rm src/a.go", "safe"},
      {"rm .envrc", "delete .envrc"},
      {"rm -rf .", "delete ."},
      {"sed -i 's/a/b/' src/a.go", "safe"},
      {"sed -i 's/a/b/w x' src/a.go", "unlisted sed"},
      {"awk '{print $1}' /etc/passwd", "read /etc/passwd"},
      {"awk -f prog.awk x", "code awk"},
  });
}

TEST_F(Safe, DeveloperTools) {
  Check({
      {"git -P --no-pager status", "safe"},
      {"git -C /etc status", "unlisted git status"},
      {"git -c core.pager=x log", "unlisted git log"},
      {"git diff /dev/null src/a.go", "safe"},
      {"git status -- /etc", "read /etc"},
      {"git tag v1", "unlisted git tag"},
      {"git tag -l", "safe"},
      {"git stash", "safe"},
      {"git config --get user.name", "safe"},
      {"git config user.name x", "unlisted git config"},
      {"git remote add o u", "unlisted git remote"},
      {"git checkout -b feature", "safe"},
      {"git checkout --detach abc123", "safe"},
      {"git worktree add .wt/x", "safe"},
      {"git worktree add /tmp/x", "unlisted git worktree"},
      {"git rebase --exec 'rm -rf ~' main", "delete ~"},
      {"git fetch --upload-pack=evil", "unlisted git fetch"},
      {"npm test -- --anything", "safe"},
      {"pnpm run lint --fix", "safe"},
      {"pnpm add lodash", "safe"},
      {"npm add lodash", "unlisted npm add"},
      {"npm audit", "safe"},
      {"npm audit fix", "unlisted npm audit"},
      {"yarn", "safe"},
      {"npm exec x", "unlisted npm exec"},
      {"npx tsc --noEmit", "safe"},
      {"npx tsx scripts/deploy.sh", "safe"},
      {"npx cowsay", "unlisted npx cowsay"},
      {"python -m venv .venv", "safe"},
      {"python -m venv /tmp/v", "unlisted python"},
      {"python -m pip list", "safe"},
      {"python -m pip install x", "unlisted python"},
      {"python -", "unlisted python"},
      {"python tests/test_a.py", "safe"},
      {"python /tmp/x.py", "unlisted python"},
      {"go vet ./...", "safe"},
      {"go env GOPATH", "safe"},
      {"go env -w GOPATH=x", "unlisted go env"},
      {"go list all", "safe"},
      {"go mod tidy", "safe"},
      {"go mod edit -x", "unlisted go mod"},
      {"go run .", "safe"},
      {"go run main.go", "safe"},
      {"go run example.com/x@latest", "unlisted go run"},
      {"go build -mod=mod", "unlisted go build"},
      {"go test -exec evil ./...", "unlisted go test"},
      {"go test /elsewhere/x", "unlisted go test"},
      {"go generate", "unlisted go generate"},
      {"terraform plan -out=plan.tfplan", "safe"},
  });
}

}  // namespace
}  // namespace quillmere::agents::guard
