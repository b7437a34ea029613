// The risk rules alone: every finding a command draws, walked as a nested
// text so the clearly-safe test stays out of the way.
#include <gtest/gtest.h>

#include <memory>

#include "agents/guard/fake_env.h"
#include "agents/guard/rules.h"

namespace quillmere::agents::guard {
namespace {

std::string Findings(Rules& r) {
  std::string out;
  for (const Finding& f : r.found) {
    if (!out.empty()) out += "; ";
    out += f.risk + " " + f.what;
  }
  return out;
}

struct Case {
  const char* command;
  const char* findings;
};

void Check(const std::vector<Case>& cases, const Env& env) {
  for (const Case& c : cases) {
    Rules r(env);
    r.List(c.command, 1);
    r.Sql(c.command);
    EXPECT_EQ(Findings(r), c.findings) << c.command;
  }
}

class Risk : public ::testing::Test {
 protected:
  std::shared_ptr<FakeFs> fs = std::make_shared<FakeFs>();
  Env env;
  void SetUp() override {
    fs->File("/home/u/proj/src/a.go");
    env = FakeLinuxEnv(fs);
  }
};

TEST_F(Risk, ProgramRules) {
  Check({
            {"rm -rf", ""},
            {"rm -- -r x", ""},
            {"rm --force dir", ""},
            {"rm -Rf dir", "delete dir"},
            {"rmdir dir", ""},
            {"rmdir /s /q dir", "delete dir"},
            {"mv a", ""},
            {"mv a /etc/b", "outside /etc/b"},
            {"cp a host:dir/", ""},
            {"cp a /etc/", "outside /etc"},
            {"dd if=disk.img of=/dev/null", ""},
            {"dd of=out.bin", ""},
            {"dd of=/etc/x", "outside /etc/x"},
            {"newfs_hfs /dev/disk3", "delete /dev/disk3"},
            {"diskutil eraseDisk JHFS+ Untitled disk2", "delete disk2"},
            {"find -delete", "delete ."},
            {"find . -exec chmod 777 {} \\;", ""},
            {"find src -exec rm {} +", "delete src"},
            {"python <<EOF\nx\nEOF", "code python"},
            {"python script.py <<EOF\nx\nEOF", ""},
            {"perl -pi -e 's/a/b/' f.txt", ""},
            {"perl -e 'unlink 1'", "code perl"},
            {"awk '{print $1}' f", ""},
            {"awk '{print > \"x\"}' f", "code awk"},
            {"npm publish --dry-run", ""},
            {"npm run publish", ""},
            {"source ./env.sh", ""},
            {"chmod 755 /usr/local/bin/x", "outside /usr/local/bin/x"},
            {"chmod +x ./build.sh", ""},
            {"chmod -R 700 ~", "permissions ~"},
            {"./db-reset.sh", "delete db-reset.sh"},
            {"./nuke2.sh", "delete nuke2.sh"},
            {"./releaseNotes.sh", "publish releaseNotes.sh"},
            {"./deploy-and-reset.sh", "publish deploy-and-reset.sh"},
            {"ln -s a", ""},
            {"tee -a /etc/hosts", "outside /etc/hosts"},
        },
        env);
}

TEST_F(Risk, ToolRules) {
  Check({
            {"git push origin main", ""},
            {"git push --delete origin old", "forcePush old"},
            {"git push -f", "forcePush "},
            {"git clean -f --dry-run", ""},
            {"git clean -d", ""},
            {"git reset --soft HEAD~1", ""},
            {"git branch -d x", ""},
            {"git branch -d -f x", "discard git branch -D"},
            {"git restore --staged --worktree f", "discard git restore"},
            {"git restore --staged --bogus --worktree f", "discard git restore"},
            {"git checkout .", "discard git checkout"},
            {"git checkout -b feature", ""},
            {"sed -i 's/a/b/' f.txt", ""},
            {"sed -i 's/a/b/' /etc/f.txt", "outside /etc/f.txt"},
            {"sed -n 's/a/b/p' /etc/f.txt", ""},
            {"sed -i -e 's/a/b/' /etc/a /etc/b", "outside /etc/a; outside /etc/b"},
            {"sed -i --expression=s/a/b/ /etc/passwd", "outside /etc/passwd"},
            {"perl -pi -e 's/a/b/' /etc/hosts", "outside /etc/hosts"},
            {"node --eval=1+1", "code node"},
            {"node -pe 1", "code node"},
            {"python3 -Bc pass", "code python3"},
            {"php -r 'x'", "code php"},
            {"bun -pe 1", ""},
            {"deno eval 'x'", "code deno"},
            {"python -c", ""},
            {"ssh buildbox", "remote buildbox"},
            {"ssh me@buildbox", "remote buildbox"},
            {"ssh ssh://[::1]:22", "remote [::1]:22"},
            {"ssh -v", ""},
            {"curl -sSLo out.html u", ""},
            {"curl -sSLo /etc/out.html u", "outside /etc/out.html"},
            {"curl --output=/etc/x u", "outside /etc/x"},
            {"wget -O- u", ""},
            {"wget -P /etc u", "outside /etc"},
            {"grep -r 'drop table' .", ""},
            {"mysql -e 'select 1'", ""},
            {"mysql -e 'truncate t'", "database mysql"},
        },
        env);
}

TEST_F(Risk, WalkAndPublishing) {
  Check({
            {"ls | sh -c 'echo hi'", "shell sh"},
            {"cat x | python3 -c 'print(1)'", "code python3"},
            {"cat x | python3 tool.py", ""},
            {"su root", "sudo "},
            {"su -c 'rm x' root", "sudo rm"},
            {"timeout 30 rm -rf /etc", "delete /etc"},
            {"cd - && rm x", "delete x"},
            {"cd /tmp && rm x", ""},
            {"cd x || true; rm -r y", "delete y"},
            {"echo $(cd /etc); rm -r y", "delete y"},
            {"function f { :; }", "unknown "},
            {"echo x > ~/.bashrc", "outside ~/.bashrc"},
            {"echo x 2>&1", ""},
            {"cmd /c del /etc/x", "shell cmd; delete /etc/x"},
            {"pwsh -Command Remove-Item -Recurse x", "shell pwsh; delete x"},
            {"yarn npm publish", "publish yarn publish"},
            {"cargo publish --allow-dirty", "publish cargo publish"},
            {"fastlane beta", ""},
            {"gh pr create", ""},
            {"kubectl get pods -o yaml delete", ""},
            {"helm -n prod uninstall x", ""},
            {"aws ec2 terminate-instances --instance-ids i", "infra aws"},
            {"aws s3 sync . s3://b", ""},
            {"docker compose down", ""},
            {"docker system prune -a", "database docker system prune"},
            {"docker volume prune", "database docker volume rm"},
            {"mongosh --eval 'db.dropDatabase()'", "database mongosh"},
            {"rails db:migrate", ""},
            {"bin/rails db:reset", "database rails"},
            {"./manage.py flush", "database manage.py"},
            {"python manage.py migrate", ""},
            {"prisma db push", ""},
            {"tofu destroy", "infra tofu destroy"},
            {"terraform plan -destroy", ""},
        },
        env);
}

// Each publishing, infrastructure and database rule, and the order in which a
// program's rules are tried: the first that finds something is the finding.
TEST_F(Risk, PublishingRules) {
  Check({
            {"pnpm publish", "publish pnpm publish"},
            {"yarn publish", "publish yarn publish"},
            {"gem push x.gem", "publish gem push"},
            {"nuget push x.nupkg", "publish nuget push"},
            {"dotnet nuget push x", "publish dotnet nuget push"},
            {"dotnet nuget list", ""},
            {"pod trunk push", "publish pod trunk push"},
            {"flutter pub publish", "publish flutter pub publish"},
            {"gradlew publishToMavenLocal", "publish gradlew publish"},
            {"mvnw clean deploy", "publish mvn deploy"},
            {"twine upload dist/*", "publish twine upload"},
            {"goreleaser release --clean", "publish goreleaser release"},
            {"gh repo delete x", "infra gh repo delete"},
            {"gh release create v1", "publish gh release create"},
            {"eas submit", "publish eas submit"},
            {"xcrun altool --upload-app -f a.ipa", "publish xcrun altool"},
            {"xcrun altool --list-apps", ""},
            {"fastlane pilot", "publish fastlane pilot"},
            {"firebase deploy", "publish firebase deploy"},
            {"wrangler publish", "publish wrangler deploy"},
            {"vercel --production", "publish vercel --prod"},
            {"netlify deploy", ""},
            {"netlify deploy --prod", "publish netlify deploy --prod"},
            {"flyctl deploy", "publish fly deploy"},
            {"fly apps destroy x", "infra fly destroy"},
            {"aws dynamodb delete-table --table-name t", "infra aws"},
            {"aws s3 rb s3://b", "infra aws"},
            {"aws s3 rm s3://b/x", "infra aws"},
            {"aws s3 sync . s3://b --delete-removed", "infra aws"},
            {"helm del x", "infra helm uninstall"},
            {"kubectl -n prod delete pod x", "infra kubectl delete"},
            {"pulumi update", "infra pulumi up"},
            {"pulumi destroy", "infra pulumi destroy"},
            {"gcloud compute instances delete x", "infra gcloud"},
            {"heroku pg:reset", "infra heroku"},
            {"terragrunt apply", "infra terragrunt apply"},
            {"terraform apply -destroy", "infra terraform destroy"},
            {"terraform -chdir=x destroy", "infra terraform destroy"},
            {"dropdb app", "database dropdb"},
            {"prisma migrate reset", "database prisma"},
            {"prisma db push --force-reset", "database prisma"},
            {"supabase db reset", "database supabase"},
            {"rake db:purge", "database rake"},
            {"django-admin flush", "database manage.py"},
            // Run as a tool of its own and read in python3's words: found by both
            // (the judgement counts it once).
            {"python3 src/manage.py flush", "database manage.py; database manage.py"},
            {"python manage.py migrate flush", ""},
            {"mongo --eval 'db.DropDatabase()'", "database mongo"},
            {"redis-cli flushall", "database redis-cli"},
            {"docker-compose down --volumes", "database docker compose down -v"},
            {"docker compose down -v", "database docker compose down -v"},
            {"docker volume rm x", "database docker volume rm"},
            {"docker push img", "publish docker push"},
        },
        env);
}

// The command each wrapper runs: after its options and the values they take,
// its verb, its fixed values or its settings; none when its verb is missing
// (the wrapper is then judged as itself).
TEST_F(Risk, WrappersRunTheCommandAfterThem) {
  Check({
            {"sudo -u root -- rm -r /etc/x", "sudo rm; delete /etc/x"},
            {"doas -u root rm -r /etc/x", "sudo rm; delete /etc/x"},
            {"pkexec --user root rm -r /etc/x", "sudo rm; delete /etc/x"},
            {"sudo -D /etc rm -r x", "sudo rm; delete /etc/x"},
            // Options read as sudo reads them: long forms that take a value,
            // values attached or after a cluster.
            {"sudo --chdir /etc rm -r x", "sudo rm; delete /etc/x"},
            {"sudo --chdir=/etc rm -r x", "sudo rm; delete /etc/x"},
            {"sudo -D/etc rm -r x", "sudo rm; delete /etc/x"},
            {"sudo -Eu root rm -r /etc/x", "sudo rm; delete /etc/x"},
            {"sudo --close-from 3 --role r rm -r /etc/x", "sudo rm; delete /etc/x"},
            {"env --chdir=/etc rm -r x", "delete /etc/x"},
            {"su -lc 'rm -r /etc/x' root", "sudo rm; delete /etc/x"},
            {"xargs -0n 1 rm -r /etc/x", "delete /etc/x"},
            {"env -u HOME -i X=1 rm -r /etc/x", "delete /etc/x"},
            {"env '-Srm -r /etc/x'", "delete /etc/x"},
            {"env --split-string='rm -r /etc/x'", "delete /etc/x"},
            {"npx -c 'rm -r /etc/x' tsc", "delete /etc/x"},
            {"nice -n 5 rm -r /etc/x", "delete /etc/x"},
            {"nohup rm -r /etc/x", "delete /etc/x"},
            {"exec -a name rm -r /etc/x", "delete /etc/x"},
            {"timeout -s KILL 5 rm -r /etc/x", "delete /etc/x"},
            {"timeout 5", ""},
            {"busybox rm -r /etc/x", "delete /etc/x"},
            {"uv tool run --from x twine upload d", "publish twine upload"},
            {"uv tool install twine", ""},
            {"pipx install twine", ""},
            {"microk8s kubectl delete ns x", "infra kubectl delete"},
            {"aws-vault exec prod -- rm -r /etc/x", "delete /etc/x"},
            {"aws-vault exec prod rm -r /etc/x", "delete /etc/x"},
            {"op run --env-file .env rm -r /etc/x", "delete /etc/x"},
            {"dotenv -e .env run rm -r /etc/x", "delete /etc/x"},
            {"env-cmd -f .env rm -r /etc/x", "delete /etc/x"},
            {"cross-env A=1 B=2 rm -r /etc/x", "delete /etc/x"},
            {"npm x -c 'rm -r /etc/x'", "delete /etc/x"},
            {"npm --prefix x exec -- rm -r /etc/x", "delete /etc/x"},
            {"npm run vercel --prod", ""},
            {"yarn run vercel --prod", "publish vercel --prod"},
            {"bun vercel --prod", "publish vercel --prod"},
            {"setsid rm -r /etc/x", "delete /etc/x"},
            {"ionice -c 3 rm -r /etc/x", "delete /etc/x"},
            {"chrt 5 rm -r /etc/x", "delete /etc/x"},
            {"taskset 0x1 rm -r /etc/x", "delete /etc/x"},
            {"faketime -f '+1d' 2020-01-01 rm -r /etc/x", "delete /etc/x"},
            {"strace -o log rm -r /etc/x", "delete /etc/x"},
            {"coproc job { rm -r /etc/x; }", "delete /etc/x"},
            {"poetry run rm -r /etc/x", "delete /etc/x"},
            {"poetry install", ""},
            {"bundle exec rm -r /etc/x", "delete /etc/x"},
            {"uv run --with x rm -r /etc/x", "delete /etc/x"},
            {"conda run -n base rm -r /etc/x", "delete /etc/x"},
            {"direnv exec . rm -r /etc/x", "delete /etc/x"},
            {"watch -x rm -r /etc/x", "delete /etc/x"},
            {"watch -n 1 rm -r /etc/x", "delete /etc/x"},
            {"flock -w 5 /tmp/l rm -r /etc/x", "delete /etc/x"},
            {"script -qc 'rm -r /etc/x' log", "delete /etc/x"},
            {"script log", ""},
            {"trap - EXIT", ""},
            {"alias ll", ""},
        },
        env);
}

// git's rules for work thrown away: one option of each group, none of the
// unless options (clean -n), clusters (-Df) read letter by letter, the first
// matching rule of a subcommand alone (switch's two both), and the options
// whose values git runs as commands.
TEST_F(Risk, GitRules) {
  Check({
            {"git clean -fd", "discard git clean"},
            {"git clean -fdn", ""},
            {"git branch -Df x", "discard git branch -D"},
            {"git branch --delete --force x", "discard git branch -D"},
            {"git branch -M a b", "discard git branch -M"},
            {"git branch -C a b", "discard git branch -C"},
            {"git branch -f a", "discard git branch -f"},
            {"git switch -f -C x", "discard git switch -f; discard git switch -C"},
            {"git switch --force-create=x", "discard git switch -C"},
            {"git worktree add -Bx p", "discard git worktree add -B"},
            {"git update-ref refs/heads/x y", "discard git update-ref"},
            {"git stash clear", "discard git stash clear"},
            {"git filter-repo", "discard git filter-repo"},
            {"git filter-branch --tree-filter 'rm -r /etc/x'", "discard git filter-branch; delete /etc/x"},
            {"git rebase --exec='rm -r /etc/x'", "delete /etc/x"},
            {"git difftool -x 'rm -r /etc/x'", "delete /etc/x"},
            {"git submodule foreach --recursive 'rm -r /etc/x'", "delete /etc/x"},
            {"git bisect run rm -r /etc/x", "delete /etc/x"},
            {"git fetch origin +main", "discard git fetch +main"},
            {"git pull --prune origin a:refs/heads/b", "discard git pull --prune a:refs/heads/b"},
            {"git push origin :old", "forcePush old"},
            {"git push --force-with-lease origin +refs/heads/main", "forcePush main"},
            {"git checkout -B x", "discard git checkout -B"},
            // Clusters and long forms read through git's options: -pq is
            // --prune, --move --force is -M, and a value (-e n) is no flag.
            {"git fetch -pq origin 'refs/heads/*:refs/heads/*'", "discard git fetch --prune refs/heads/*:refs/heads/*"},
            {"git pull -qp origin a:refs/heads/b", "discard git pull --prune a:refs/heads/b"},
            {"git fetch -Pp origin a:refs/heads/b", "discard git fetch --prune-tags; discard git fetch --prune a:refs/heads/b"},
            {"git fetch --prune-tags -q origin", "discard git fetch --prune-tags"},
            {"git fetch -p origin 'refs/tags/*:refs/tags/*'", "discard git fetch --prune refs/tags/*:refs/tags/*"},
            {"git fetch -qf origin main:main", "discard git fetch main:main"},
            {"git checkout -qf main", "discard git checkout"},
            {"git checkout -qB x", "discard git checkout -B"},
            {"git switch -qf x", "discard git switch -f"},
            {"git switch -qCx", "discard git switch -C"},
            {"git branch --move --force a b", "discard git branch -M"},
            {"git clean -en -f", "discard git clean"},
            {"git push -qd origin old", "forcePush old"},
            {"git push --repo=origin +main", "forcePush main"},
            {"git worktree add -fB main p", "discard git worktree add -B"},
            {"git rebase -ix 'rm -r /etc/x' main", "delete /etc/x"},
        },
        env);
}

}  // namespace
}  // namespace quillmere::agents::guard

namespace quillmere::agents::guard {
namespace {

TEST(Paths, PlacesAndProtection) {
  auto fs = std::make_shared<FakeFs>();
  fs->Dir("/home/u/proj/dist2");
  fs->Link("/home/u/proj/dist", "/opt/elsewhere");
  fs->Link("/home/u/proj/out", "/home/u/proj/dist2");
  fs->Link("/tmp/away", "/home/u");
  Env env = FakeLinuxEnv(fs);
  Rules r(env);
  EXPECT_EQ(r.Location("/tmp"), 2);
  EXPECT_EQ(r.Location("/tmp/x"), 0);
  EXPECT_EQ(r.Location("/tmp/away/x"), 2);
  EXPECT_EQ(r.Location("/home/u/proj/src"), 1);
  EXPECT_TRUE(r.IsBuildOutput("/home/u/proj/build/x"));
  EXPECT_FALSE(r.IsBuildOutput("/home/u/proj/dist"));
  EXPECT_FALSE(r.IsBuildOutput("/home/u/proj/out"));
  EXPECT_TRUE(r.IsSystem("/usr/local"));
  EXPECT_FALSE(r.IsSystem("/usrx"));
  EXPECT_TRUE(r.IsSystem("/home/u"));
  EXPECT_EQ(r.Display("/home/u/proj"), ".");
  EXPECT_EQ(r.Display("/home/u/proj/a/b"), "a/b");
  EXPECT_EQ(r.Display("/home/u"), "~");
  EXPECT_EQ(r.Display("/home/u/x"), "~/x");
  EXPECT_EQ(r.Display("/etc/x"), "/etc/x");
  struct Case {
    const char* path;
    const char* kind;
  } cases[] = {
      {"/home/u/proj/.claude/SETTINGS.LOCAL.JSON", "settings"},
      {"/home/u/.codex/config.toml", "settings"},
      {"/home/u/proj/.claude/hooks/x.sh", "settings"},
      {"/home/u/proj/settings.json", ""},
      {"/home/u/proj/.claude/worktrees/feat/src/a.go", ""},
      {"/home/u/proj/.claude/worktrees/feat/CLAUDE.md", "steering"},
      {"/home/u/.claude/plans/p.md", ""},
      {"/home/u/.claude/todos/t.json", ""},
      {"/home/u/.claude/projects/x.jsonl", "steering"},
      {"/home/u/.claude.json", "settings"},
      {"/home/u/proj/.github/copilot-instructions.md", "steering"},
      {"/home/u/proj/.github/x/copilot-instructions.md", ""},
      {"/home/u/proj/.github/instructions/a.md", "steering"},
      {"/home/u/proj/docs/Claude.md", "steering"},
      {"/home/u/proj/.git/hooks/pre-commit", "autorun"},
      {"/home/u/proj/.vscode/tasks.json", "autorun"},
      {"/home/u/proj/sub/.envrc", "autorun"},
      {"/home/u/proj/.mcp.json", "autorun"},
  };
  for (const auto& c : cases) EXPECT_EQ(r.ProtectedKind(c.path), c.kind) << c.path;
  EXPECT_TRUE(r.IsGuardPath("/home/u/.local/share/Quillmere/guard.json"));
  EXPECT_FALSE(r.IsGuardPath("/home/u/.local/share/QuillmereX"));

  r.cwd.clear();
  EXPECT_FALSE(r.Resolve("x"));
  EXPECT_EQ(r.Resolve("~"), "/home/u");
  EXPECT_EQ(r.Resolve("/a/../b"), "/b");
  r.cwd = "/home/u/proj";
  EXPECT_EQ(r.Resolve("~root/x"), "/home/u/proj/~root/x");
  r.links = {{"/home/u/proj/l", "/etc"}, {"/home/u/proj/l", "/var"}};
  EXPECT_EQ(r.Resolve("l/x"), "/var/x");

  Env win = FakeWindowsEnv(fs);
  Rules w(win);
  EXPECT_FALSE(w.Resolve("C:x"));
  EXPECT_FALSE(w.Resolve("a:b"));
  EXPECT_FALSE(w.Resolve("C:/x:stream"));
  EXPECT_EQ(w.Resolve("c:\\users\\U\\proj\\Src"), "c:/users/U/proj/Src");
  EXPECT_EQ(w.Location("c:/users/U/PROJ/x"), 1);
  EXPECT_EQ(w.Display("c:/users/U/PROJ/Src/A.go"), "Src/A.go");
  EXPECT_TRUE(w.IsSystem("c:/program files"));
  EXPECT_FALSE(w.IsSystem("C:/ProgramDataX"));
  EXPECT_TRUE(w.IsSystem("D:/"));
}

TEST(Paths, WritesToDevices) {
  Env env = FakeLinuxEnv(std::make_shared<FakeFs>());
  Rules r(env);
  r.Outside(Word::Plain("/dev/null"));
  EXPECT_TRUE(r.found.empty());
  r.Outside(Word::Plain("/dev/stdin"));
  ASSERT_EQ(r.found.size(), 1u);
  EXPECT_EQ(r.found[0].risk, "outside");
}

}  // namespace
}  // namespace quillmere::agents::guard
